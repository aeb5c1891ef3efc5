/*
 * Follows a table row to its file's path and reads the ID from that file; 0 stands for every
 * failure.
 */
#include "task_table.h"

dword HDD_TAP_GetIDByIndex(dword index) {
  // The index is unsigned, so a -1 is refused here too.
  if (index >= TAP_MAX) return 0;
  dword *table = FIS_vTAPTable();
  if (table == NULL) return 0;
  char path[TAP_PATH_SIZE];
  dword fileRecord = *TAPRowWord(table, index, TAP_ROW_FILE_RECORD);
  if (!HDD_GetAbsolutePathByTypeFile(TAPAddress(fileRecord), path)) return 0;
  TapFileInfo info;
  // info is filled by the reader alone, so it counts only after success.
  return HDD_TAP_ReadInFolder(path, &info, HDD_TAP_GetIDOnly) ? info.TAPID : 0;
}
