#include "task_table.h"

// Calls a row's handler as the firmware would: with the current index
// naming that row, so the TAP calls it makes act for that plug-in.
static dword Deliver(dword *cur, TAP_EventHandlerFn handler, dword row, word event, dword param1,
                     dword param2) {
  dword saved = *cur;
  *cur = row;
  dword result = handler(event, param1, param2);
  *cur = saved;
  return result;
}

static TAP_EventHandlerFn HandlerOf(dword *table, dword row) {
  return reinterpret_cast<TAP_EventHandlerFn>(TAPAddress(*TAPRowWord(table, row, TAP_ROW_HANDLER)));
}

dword HDD_TAP_SendEvent(dword tapID, int stopAtZero, word event, dword param1, dword param2) {
  dword *cur = FIS_vCurTapTask();
  if (cur == NULL) return 0;
  dword *table = FIS_vTAPTable();
  if (table == NULL) return 0;

  if (tapID != 0) {
    dword row = static_cast<dword>(HDD_TAP_GetIndexByID(tapID));
    if (row >= TAP_MAX) return 0;
    TAP_EventHandlerFn handler = HandlerOf(table, row);
    if (handler == NULL) return 0;
    return Deliver(cur, handler, row, event, param1, param2);
  }

  dword result = 0;
  for (dword row = 0; row < TAP_MAX; ++row) {
    TAP_EventHandlerFn handler = HandlerOf(table, row);
    if (handler == NULL) continue;
    result = Deliver(cur, handler, row, event, param1, param2);
    if (result == 0 && stopAtZero) return 0;
  }
  return result;
}
