#include <string.h>

#include "tap_support.h"

enum { INI_BLOCK = 512 };

int INIOpenFile(const char *fileName, const char *appName) {
  // A text still held from an earlier open would be lost: let it go first.
  INICloseFile();

  // The search changes the working directory. Without a task table there is
  // no directory to save and the search goes ahead; with a full stack there
  // is no way back, and the caller would be left in the settings folder.
  const int pushed = HDD_TAP_PushDir();
  if (!pushed && TAPDirStackDepth >= TAPDIR_STACK_ENTRIES - 1) return 0;
  int location = INILocateFile(fileName, appName);
  if (location == INILOCATION_NotFound) {
    if (pushed) HDD_TAP_PopDir();
    // No file: an empty text, so every lookup gives its default.
    INIBuffer = static_cast<char *>(TAP_MemAlloc(INI_BLOCK));
    if (INIBuffer == NULL) return 0;
    BufferSize = INI_BLOCK;
    TAP_MemSet(INIBuffer, 0, INI_BLOCK);
    return INILOCATION_NewFile;
  }

  TYPE_File *file = TAP_Hdd_Fopen(fileName);
  if (file == NULL) {
    if (pushed) HDD_TAP_PopDir();
    return 0;
  }

  // At least one spare block behind the text keeps room for the line end
  // we append and for the terminator.
  dword length = TAP_Hdd_Flen(file);
  dword size = 0;
  if (length / INI_BLOCK <= 0xFFFFFFFFu / INI_BLOCK - 2)
    size = (length / INI_BLOCK + 2) * INI_BLOCK;
  INIBuffer = size ? static_cast<char *>(TAP_MemAlloc(size)) : NULL;
  BufferSize = INIBuffer ? size : 0;

  dword readOk = 0;
  size_t n = 0;
  if (INIBuffer != NULL) {
    TAP_MemSet(INIBuffer, 0, size);
    readOk = TAP_Hdd_Fread(INIBuffer, length, 1, file);
    n = strlen(INIBuffer);
    // A last line without its line end would otherwise run into the zeros.
    if (n != 0 && INIBuffer[n - 1] != '\r' && INIBuffer[n - 1] != '\n') strcat(INIBuffer, "\r\n");
  }
  TAP_Hdd_Fclose(file);

  if (INIBuffer != NULL && n == 0) {
    strcat(INIBuffer, "\r\n");
    readOk = 1;
  }
  if (pushed) HDD_TAP_PopDir();
  return INIBuffer != NULL && readOk ? location : 0;
}
