// The watchdog's reset service over TAPCOM: the TAP ID that carries it and the
// service IDs a client sends, as 32-bit words. One list for the watchdog, its
// clients, the stand-in receiver's wording and the tests.
#ifndef QUORVEL_PLATFORM_RESET_SERVICE_H
#define QUORVEL_PLATFORM_RESET_SERVICE_H

#include "tap.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QUORVEL_TAP_ID = 0x8E0AFFFFu,
};

// Service IDs.
#define RESET_SERVICE_SLOT0 ((dword)0)
#define RESET_SERVICE_SLOT1 ((dword)1)
#define RESET_SERVICE_BOTH ((dword)0xFFFFFFFFu)
#define RESET_SERVICE_SELECTED ((dword)0xFFFFFFFEu)  // the firmware's selected slot

// ReturnValue of a finished request: the reset was made, or refused.
enum {
  RESET_SERVICE_DONE = 1,
  RESET_SERVICE_REFUSED = 0,
};

#ifdef __cplusplus
}
#endif

#endif
