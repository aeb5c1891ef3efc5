// TestQuorvel_TAPCOM: sends Quorvel five reset requests on a fixed timetable,
// measured from its own start, and then ends itself. The answers are not
// read; what the watchdog did shows in its own log.
#include <stdint.h>

#include "platform/reset_service.h"
#include "platform/tap.h"
#include "tap_support/tap_support.h"

namespace {

constexpr dword SERVICE_SLOT0 = RESET_SERVICE_SLOT0;
constexpr dword SERVICE_SLOT1 = RESET_SERVICE_SLOT1;
constexpr dword SERVICE_BOTH = RESET_SERVICE_BOTH;
constexpr dword SERVICE_SELECTED = RESET_SERVICE_SELECTED;

}  // namespace

static dword tick;  // TAP_GetTick() when TAP_Main ran
static byte doit;  // the request due next: 1 to 5; 0 before TAP_Main

// The watchdog answers inside the open, so the channel can be closed at once.
static void ResetSlot(dword serviceID) {
  TAPCOM_CloseChannel(TAPCOM_OpenChannel(QUORVEL_TAP_ID, serviceID, 0, 0));
}

static dword Elapsed(void) { return TAP_DiffTick(tick, TAP_GetTick()); }

int TAP_Main(void) {
  tick = TAP_GetTick();
  doit = 1;
  return 1;
}

// One request per idle event at most: after a long gap the steps still go
// out one by one, each on its own idle event, never skipped.
dword TAP_EventHandler(word event, dword param1, dword param2) {
  if (event != EVT_IDLE) return param1;
  if (Elapsed() > 6500 && doit == 5) {
    ResetSlot(SERVICE_SLOT1);
    TAP_Exit();
  } else if (Elapsed() > 6000 && doit == 4) {
    ResetSlot(SERVICE_SLOT1);
    doit = 5;
  } else if (Elapsed() > 4000 && doit == 3) {
    ResetSlot(SERVICE_SLOT0);
    doit = 4;
  } else if (Elapsed() > 2000 && doit == 2) {
    ResetSlot(SERVICE_BOTH);
    doit = 3;
  } else if (Elapsed() > 0 && doit == 1) {
    ResetSlot(SERVICE_SELECTED);
    doit = 2;
  }
  return param1;
}
