#include "tap_support.h"

// The firmware never moves its index word: once found, it is found for good.
static dword *vcurTapTask;

dword *FIS_vCurTapTask(void) {
  if (vcurTapTask == NULL) vcurTapTask = static_cast<dword *>(TryResolve(FW_SYM_CUR_TAP_TASK));
  return vcurTapTask;
}
