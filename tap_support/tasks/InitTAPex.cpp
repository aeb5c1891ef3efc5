#include "tap_support.h"

int InitTAPex(void) {
  if (LibInitialized) return 1;
  ApplID = static_cast<word>(TAP_GetVersion());
  // Called from the plug-in's own code, so the index names its own row.
  dword *cur = FIS_vCurTapTask();
  if (cur != NULL) TAP_TableIndex = static_cast<int>(*cur);
  LibInitialized = 1;
  return 1;
}
