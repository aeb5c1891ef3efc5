#include <string.h>

#include "tap_support.h"

// Firmware versions disagree on what TAP_Hdd_ChangeDir returns for success,
// so the first call learns it from a folder that is always there.
static dword ReturnTypeToBeChecked = 1;
static dword ChDirSuccessful;

enum { UTF8_RETRY_SIZE = 256 };

// Bytes StrToUTF8 writes for `path`, terminator included.
static size_t Utf8Size(const char *path) {
  size_t n = 1;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; ++p)
    n += *p < 0x80 ? 1 : 2;
  return n;
}

int HDD_ChangeDir(const char *path) {
  if (path == NULL) return 0;
  if (ReturnTypeToBeChecked) {
    ChDirSuccessful = TAP_Hdd_ChangeDir("/ProgramFiles");
    ReturnTypeToBeChecked = 0;
  }
  if (TAP_Hdd_ChangeDir(path) == ChDirSuccessful) return 1;

  // Newer firmware keeps folder names in UTF-8 while our texts are Latin-1.
  // A name too long for the retry buffer cannot be entered that way.
  if (Utf8Size(path) > UTF8_RETRY_SIZE) return 0;
  char utf8[UTF8_RETRY_SIZE];
  StrToUTF8(path, utf8);
  return TAP_Hdd_ChangeDir(utf8) == ChDirSuccessful ? 1 : 0;
}
