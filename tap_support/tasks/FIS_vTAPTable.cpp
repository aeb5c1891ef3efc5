#include "tap_support.h"

// The firmware never moves its table: once found, it is found for good.
static dword *vTAP_TableAddress;

dword *FIS_vTAPTable(void) {
  if (vTAP_TableAddress == NULL)
    vTAP_TableAddress = static_cast<dword *>(TryResolve(FW_SYM_TAP_TASK));
  return vTAP_TableAddress;
}
