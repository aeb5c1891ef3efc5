// A plug-in that carries the whole support library with its routines
// exported, so that the tests can call them inside the receiver as the
// plug-ins do. Its handler records what it receives and answers as told.
// Our own calls into the library must not mark its routines hidden, or the
// link hides them from the tests too: the build defines TAP_SUPPORT_VISIBLE.
#include "tap_support/tap_metadata.h"

TAP_METADATA(0x8E0A0001, "TapProbe", "The Quorvel team", "Runs the support library for the tests")

extern "C" {
struct ProbeEvent {
  dword event, param1, param2, curTapTask;
};
TAPLIB_EXPORT ProbeEvent probe_events[64];
TAPLIB_EXPORT int probe_event_count;
// 0xFFFFFFFF: answer param1; anything else is returned as it is.
TAPLIB_EXPORT dword probe_answer = 0xFFFFFFFF;
// Called from the handler when set, for nested deliveries.
TAPLIB_EXPORT void (*probe_hook)(word event, dword param1, dword param2);
TAPLIB_EXPORT int probe_main_result = 1;
}

int TAP_Main(void) { return probe_main_result; }

dword TAP_EventHandler(word event, dword param1, dword param2) {
  dword *cur = FIS_vCurTapTask();
  if (probe_event_count < 64)
    probe_events[probe_event_count++] = {event, param1, param2, cur ? *cur : 0xFFFFFFFF};
  if (probe_hook) probe_hook(event, param1, param2);
  return probe_answer == 0xFFFFFFFF ? param1 : probe_answer;
}
