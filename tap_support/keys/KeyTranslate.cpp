/*
 * Puts KeyTranslateHook in front of the current task's event handler, or takes it out again, by
 * rewriting the handler word in the task table. Either way it first looks for this receiver's
 * system ID in the firmware data to set RemoteType, which keeps its value when nothing matches.
 */
#include <string.h>

#include "task_table.h"

int KeyTranslate(int install, TAP_EventHandlerFn handler) {
  void *image = NULL;
  void *records = NULL;
  if (LoadFirmwareDat(&image, &records, NULL) == 1) {
    dword count = TAPRecordWord(image, FWDAT_HEADER_COUNT);
    const byte *record = static_cast<const byte *>(records);
    for (dword i = 0; i < count; ++i, record += FWDAT_RECORD_SIZE) {
      word sysID;
      memcpy(&sysID, record, sizeof sysID);
      if (static_cast<word>(TAP_GetSystemId()) == sysID) {
        RemoteType = static_cast<int>(TAPRecordWord(record, FWDAT_RECORD_REMOTE_TYPE));
        break;
      }
    }
  }

  dword *table = FIS_vTAPTable();
  dword *cur = FIS_vCurTapTask();
  if (table == NULL || cur == NULL || *cur >= TAP_MAX) return 0;
  dword *slot = TAPRowWord(table, *cur, TAP_ROW_HANDLER);
  dword hook = static_cast<dword>(reinterpret_cast<uintptr_t>(&KeyTranslateHook));

  if (install) {
    // Only in front of the handler the caller expects: another hook or the
    // firmware may have put something else there that we must not wrap.
    if (handler == NULL || *slot != static_cast<dword>(reinterpret_cast<uintptr_t>(handler)))
      return 0;
    // Saved before the slot changes, so the hook has a handler to pass events to from its first
    // call.
    Original_TAP_EventHandler = handler;
    *slot = hook;
    return 1;
  }
  // If something else has replaced our hook, restoring the old handler would cut it off.
  if (*slot != hook) return 0;
  *slot = static_cast<dword>(reinterpret_cast<uintptr_t>(Original_TAP_EventHandler));
  Original_TAP_EventHandler = NULL;
  return 1;
}
