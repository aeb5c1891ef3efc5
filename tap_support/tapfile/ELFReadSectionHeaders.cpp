#include "elf_reader.h"

int ELFReadSectionHeaders(void) {
  if (ELFHeader == NULL) return 0;
  // e_shnum is 16 bits wide, so the table size cannot overflow a dword.
  dword count = ELFHeaderHalf(ELF_E_SHNUM);
  if (count == 0) return 0;
  dword size = count * ELF_SHDR_SIZE;
  if (SectionHeaders) TAP_MemFree(SectionHeaders);
  SectionHeaders = static_cast<byte *>(TAP_MemAlloc(size));
  if (SectionHeaders == NULL) return 0;
  return ELFReadAt(ELFHeaderWord(ELF_E_SHOFF), SectionHeaders, size);
}
