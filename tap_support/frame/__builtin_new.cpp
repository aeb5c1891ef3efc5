#include "tap_support.h"

// The allocation entry of old C++ run-times, kept for objects made with new.
extern "C" TAPLIB_EXPORT void *tap_builtin_new(dword size) __asm__("__builtin_new");

extern "C" void *tap_builtin_new(dword size) {
  TAP_Print("__builtin_new. size=%d\n", size);
  return TAP_MemAlloc(size);
}
