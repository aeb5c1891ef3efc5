/*
 * Sets the library up on first use, then returns the system ID cut to a word.
 */
#include "tap_support.h"

word GetSysID(void) {
  if (!LibInitialized) InitTAPex();
  return static_cast<word>(TAP_GetSystemId());
}
