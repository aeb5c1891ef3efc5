// The floor of every cost figure: a plug-in that does nothing with an event
// but let it pass. What the watchdog costs is read against what this costs.
#include "tap_support/tap_metadata.h"

TAP_METADATA(0x8E0A0F10, "Floor", "The Quorvel team", "Returns param1, nothing else")

int TAP_Main(void) { return 1; }

dword TAP_EventHandler(word event, dword param1, dword param2) { return param1; }
