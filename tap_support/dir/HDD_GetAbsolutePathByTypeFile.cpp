#include <string.h>

#include "task_table.h"

// `out` holds TAP_PATH_SIZE bytes; a longer path could not be opened by
// the file reader anyway, so it counts as no path rather than a cut one.
int HDD_GetAbsolutePathByTypeFile(const void *fileRecord, char *out) {
  if (out) out[0] = '\0';
  if (fileRecord == NULL || out == NULL) return 0;
  dword pathRecord = TAPRecordWord(fileRecord, FILE_RECORD_PATH_RECORD);
  if (pathRecord == 0) return 0;
  dword pathWord = TAPRecordWord(TAPAddress(pathRecord), PATH_RECORD_PATH);
  if (pathWord == 0) return 0;
  const char *path = static_cast<const char *>(TAPAddress(pathWord));
  const char *end = static_cast<const char *>(memchr(path, '\0', TAP_PATH_SIZE));
  if (end == NULL) return 0;
  memcpy(out, path, static_cast<size_t>(end - path) + 1);
  return 1;
}
