#include <dlfcn.h>

#include "tap_support.h"

void *TryResolve(const char *name) {
  void *self = dlopen(NULL, FW_DLOPEN_MODE);
  if (self == NULL) return NULL;
  // A symbol may legitimately sit at address 0, so only dlerror tells a
  // miss; drop any error left over from earlier calls before asking.
  dlerror();
  void *address = dlsym(self, name);
  if (dlerror() != NULL) address = NULL;
  dlclose(self);
  return address;
}
