/*
 * Needs an open file; after a failed read the buffer waits for ELFCleanup.
 */
#include "elf_reader.h"

int ELFReadELFHeader(void) {
  if (fTAP <= 0) return 0;
  if (ELFHeader) TAP_MemFree(ELFHeader);
  ELFHeader = static_cast<byte *>(TAP_MemAlloc(ELF_HEADER_SIZE));
  if (ELFHeader == NULL) return 0;
  return ELFReadFully(ELFHeader, ELF_HEADER_SIZE);
}
