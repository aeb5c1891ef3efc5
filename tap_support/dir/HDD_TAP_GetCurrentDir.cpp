#include "task_table.h"

// Every caller hands in at least TAPDIR_ENTRY_SIZE bytes; a deeper directory
// is cut there rather than run over the caller's buffer.
int HDD_TAP_GetCurrentDir(char *dest) {
  dword *table = FIS_vTAPTable();
  dword *cur = FIS_vCurTapTask();
  if (table == NULL || cur == NULL || *cur >= TAP_MAX) {
    if (dest) dest[0] = '\0';
    return -3;
  }
  dword curDir = *TAPRowWord(table, *cur, TAP_ROW_CURDIR);
  if (dest == NULL) return 0;
  if (curDir == 0) return 0;
  dword pathWord = TAPRecordWord(TAPAddress(curDir), CURDIR_RECORD_PATH);
  if (pathWord == 0) return 0;

  const char *path = static_cast<const char *>(TAPAddress(pathWord));
  // The firmware's paths start with the mount point; one that ends inside
  // it can only be the disk's root.
  if (memchr(path, '\0', MOUNT_POINT_LEN) != NULL) {
    dest[0] = '\0';
    return 0;
  }
  const char *tapPath = path + MOUNT_POINT_LEN;
  const char *end = static_cast<const char *>(memchr(tapPath, '\0', TAPDIR_ENTRY_SIZE - 1));
  size_t n = end ? static_cast<size_t>(end - tapPath) : TAPDIR_ENTRY_SIZE - 1;
  memcpy(dest, tapPath, n);
  dest[n] = '\0';
  return 0;
}
