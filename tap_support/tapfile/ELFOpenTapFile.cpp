#include "elf_reader.h"

// Everything both readers of a plug-in file need: its headers and its TAP ID.
// On success the file stays open for whatever the caller reads next; on
// failure nothing of the reader is left.
int ELFOpenTapFile(const char *fileName, dword *tapID) {
  if (ELFOpenFile(fileName) && ELFReadELFHeader() && ELFReadSectionHeaders() &&
      ELFReadShstrtabSection()) {
    dword index = ELFGetSectionIndex("._tap_id");
    if (index != 0 && ELFReadDWORD(index, tapID)) return 1;
  }
  ELFCleanup();
  return 0;
}
