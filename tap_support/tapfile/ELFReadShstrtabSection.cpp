/*
 * Loads the section names ELFGetSectionIndex searches; the ELF and section headers must be read
 * first.
 */
#include "elf_reader.h"

int ELFReadShstrtabSection(void) {
  dword index = ELFHeader ? ELFHeaderHalf(ELF_E_SHSTRNDX) : 0;
  if (index >= ELFSectionCount()) return 0;
  if (ELFSectionWord(index, ELF_SH_TYPE) != ELF_SHT_STRTAB) return 0;
  dword size = ELFSectionWord(index, ELF_SH_SIZE);
  if (shstrtab) TAP_MemFree(shstrtab);
  // The size stays 0 until the read succeeds, so a half-read table matches no name.
  shstrtabSize = 0;
  shstrtab = static_cast<char *>(TAP_MemAlloc(size));
  if (shstrtab == NULL) return 0;
  if (!ELFReadAt(ELFSectionWord(index, ELF_SH_OFFSET), shstrtab, size)) return 0;
  shstrtabSize = size;
  return 1;
}
