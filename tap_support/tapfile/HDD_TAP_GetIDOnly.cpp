#include "tap_support.h"

// Identification looks at the TAP ID and nothing else, so it reads no more
// of the file than that: a TAPCOM request reads up to 32 plug-in files.
int HDD_TAP_GetIDOnly(const char *fileName, TapFileInfo *info) {
  int ok = ELFOpenTapFile(fileName, &info->TAPID);
  if (ok) ELFCleanup();
  return ok;
}
