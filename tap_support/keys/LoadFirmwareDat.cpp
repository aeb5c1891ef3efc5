#include <string.h>

#include "tap_support.h"

static dword ImageWord(const void *image, dword offset) {
  dword w;
  memcpy(&w, static_cast<const byte *>(image) + offset, sizeof w);
  return w;
}

// The image is read once and kept: later callers get it without touching
// the disk or the working directory.
int LoadFirmwareDat(void **image, void **records, void **end) {
  int pushed = 0;
  int failed = 0;
  if (FWDATBin == NULL) {
    if (!HDD_TAP_PushDir()) return 0;
    pushed = 1;
    if (INILocateFile(FWDAT_NAME, NULL) == INILOCATION_NotFound) {
      HDD_TAP_PopDir();
      return 0;
    }
    TYPE_File *file = TAP_Hdd_Fopen(FWDAT_NAME);
    if (file == NULL) {
      HDD_TAP_PopDir();
      return 0;
    }
    dword size = TAP_Hdd_Flen(file);
    FWDATBin = TAP_MemAlloc_Chk("LoadFirmwareDat", size);
    if (FWDATBin == NULL) {
      TAP_Hdd_Fclose(file);
      HDD_TAP_PopDir();
      return 0;
    }
    // The block holds `size` bytes whatever the file claims the second time.
    dword length = TAP_Hdd_Flen(file);
    if (length > size) length = size;
    failed = TAP_Hdd_Fread(FWDATBin, length, 1, file) == 0;
    TAP_Hdd_Fclose(file);
    // A file cut short is no firmware table: every record must lie inside
    // what was read, so nobody reads past the image later.
    if (!failed) {
      failed = length < FWDAT_HEADER_SIZE ||
               !FWDAT_RecordsFit(length, ImageWord(FWDATBin, FWDAT_HEADER_COUNT));
    }
  }

  if (failed || ImageWord(FWDATBin, FWDAT_HEADER_SIGNATURE) != FWDAT_SIGNATURE ||
      ImageWord(FWDATBin, FWDAT_HEADER_ZERO) != 0) {
    TAP_MemFree(FWDATBin);
    FWDATBin = NULL;
    if (pushed) HDD_TAP_PopDir();
    return 0;
  }

  byte *base = static_cast<byte *>(FWDATBin);
  dword count = ImageWord(FWDATBin, FWDAT_HEADER_COUNT);
  if (image) *image = base;
  if (records) *records = base + FWDAT_HEADER_SIZE;
  if (end) *end = base + FWDAT_HEADER_SIZE + count * FWDAT_RECORD_SIZE;
  if (pushed) HDD_TAP_PopDir();
  return 1;
}
