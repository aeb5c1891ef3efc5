// The TAP interface library: every routine is a pointer object that the
// receiver fills before it loads a plug-in.
#include "platform/tap.h"

extern "C" {
#define TAP_DEFINE_POINTER(ret, name, args) \
  __attribute__((visibility("default"))) ret(*name) args = nullptr;
TAP_API_LIST(TAP_DEFINE_POINTER)
#undef TAP_DEFINE_POINTER
}
