#include <string.h>

#include "tap_support.h"

// A key is looked for as "key=", cut to its first 78 characters.
dword INIFormSearch(const char *key, char search[INI_SEARCH_SIZE]) {
  strncpy(search, key, INI_KEY_MAX);
  search[INI_KEY_MAX] = '\0';
  strcat(search, "=");
  return static_cast<dword>(strlen(search));
}
