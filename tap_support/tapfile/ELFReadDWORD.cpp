/*
 * Reads a section that is exactly one dword long; a NULL value only checks index and size.
 */
#include "elf_reader.h"

int ELFReadDWORD(dword index, dword *value) {
  if (index >= ELFSectionCount()) return 0;
  if (ELFSectionWord(index, ELF_SH_SIZE) != sizeof(dword)) return 0;
  if (value == NULL) return 1;
  return ELFReadAt(ELFSectionWord(index, ELF_SH_OFFSET), value, sizeof(dword));
}
