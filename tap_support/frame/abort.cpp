#include "tap_support.h"

// The firmware has no process to end: a plug-in that aborts parks itself.
extern "C" TAPLIB_EXPORT __attribute__((noreturn)) void abort(void) {
  for (;;) TAP_Sleep(1000);
}
