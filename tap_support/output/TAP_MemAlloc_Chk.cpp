#include "tap_support.h"

void *TAP_MemAlloc_Chk(const char *name, dword size) {
  void *block = TAP_MemAlloc(size);
  if (block == NULL) {
    // The name is cut so that the warning always fits the shared buffer.
    TAP_SPrint(puffer,
               "TAP_MemAlloc_Chk Warning: TAP_MemAlloc(%d) returned NULL "
               "pointer @ %.900s\n",
               static_cast<int>(size), name ? name : "");
    PrintNet(puffer);
  }
  return block;
}
