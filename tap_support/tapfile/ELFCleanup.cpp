/*
 * Closes the plug-in file and frees the reader's buffers; the reset state lets a second call do
 * nothing.
 */
#include "elf_reader.h"

void ELFCleanup(void) {
  if (fTAP != 0) {
    close(fTAP);
    fTAP = 0;
  }
  if (ELFHeader) TAP_MemFree(ELFHeader);
  if (SectionHeaders) TAP_MemFree(SectionHeaders);
  if (shstrtab) TAP_MemFree(shstrtab);
  ELFHeader = NULL;
  SectionHeaders = NULL;
  shstrtab = NULL;
  shstrtabSize = 0;
}
