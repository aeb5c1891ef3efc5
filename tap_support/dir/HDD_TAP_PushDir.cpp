/*
 * Saves the current directory on the stack, raising the depth only once that has worked.
 */
#include "tap_support.h"

int HDD_TAP_PushDir(void) {
  int n = TAPDirStackDepth + 1;
  if (n < 0 || n >= TAPDIR_STACK_ENTRIES) return 0;
  if (HDD_TAP_GetCurrentDir(TAPDirStack[n]) != 0) return 0;
  TAPDirStackDepth = n;
  return 1;
}
