#include "tap_support.h"

int HDD_TAP_PopDir(void) {
  int d = TAPDirStackDepth;
  if (d < 0 || d >= TAPDIR_STACK_ENTRIES) return 0;
  // The entry is gone even if its folder has gone too: pushes and pops must
  // keep pairing up for everyone who shares the stack.
  TAPDirStackDepth = d - 1;
  return HDD_ChangeDir(TAPDirStack[d]);
}
