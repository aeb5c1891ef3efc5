// A client as impatient as they come: it asks the watchdog for a reset of
// slot 0 on every idle event, for as long as it is loaded, and never reads
// the answer. The scenarios load it to show that the watchdog's 15 seconds
// after a reset hold against it.
#include "platform/reset_service.h"
#include "platform/tap.h"
#include "tap_support/tap_metadata.h"
#include "tap_support/tap_support.h"

TAP_METADATA(0x8E0A4712, "Insistent", "The Quorvel team",
             "Asks Quorvel for a reset on every idle event")

int TAP_Main(void) { return 1; }

dword TAP_EventHandler(word event, dword param1, dword param2) {
  if (event == EVT_IDLE)
    TAPCOM_CloseChannel(TAPCOM_OpenChannel(QUORVEL_TAP_ID, RESET_SERVICE_SLOT0, 0, 0));
  return param1;
}
