/*
 * Passes HDD_TAP_GetInfo to the folder reader, which cuts absPath at its last slash, so the buffer
 * must be writable.
 */
#include "tap_support.h"

int HDD_TAP_GetInfoByAbsPath(char *absPath, TapFileInfo *info) {
  return HDD_TAP_ReadInFolder(absPath, info, HDD_TAP_GetInfo);
}
