// A plug-in that runs once at a time, as many do: at its start it asks the
// task table for the first row that carries its TAP ID, and a start in any
// later row ends at once. As a TAPCOM server it answers with its row, so a
// scenario sees which of two rows of one TAP ID a request reached.
#include "platform/tap.h"
#include "tap_support/tap_metadata.h"
#include "tap_support/tap_support.h"

TAP_METADATA(0x8E0A4713, "Once", "The Quorvel team", "Runs once at a time")

static int RowOfMine(void) {
  const dword *cur = FIS_vCurTapTask();
  return cur ? static_cast<int>(*cur) : -1;
}

int TAP_Main(void) {
  const int first = HDD_TAP_GetIndexByID(__tap_ud__);
  if (first != RowOfMine()) {
    TAP_Print("Once: already running in row %d\n", first);
    return 0;
  }
  return 1;
}

dword TAP_EventHandler(word event, dword param1, dword param2) {
  if (event != EVT_TAPCOM) return param1;
  dword caller, service, p1, p2;
  TAPCOM_Channel channel = TAPCOM_GetChannel(param1, &caller, &service, &p1, &p2);
  if (channel) TAPCOM_Finish(channel, static_cast<dword>(RowOfMine()));
  return 0;
}
