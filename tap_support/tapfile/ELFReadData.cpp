#include "elf_reader.h"

// The buffer must hold the whole section (sh_size bytes).
int ELFReadData(dword index, void *buffer) {
  if (buffer == NULL) return 1;
  if (index >= ELFSectionCount()) return 0;
  return ELFReadAt(ELFSectionWord(index, ELF_SH_OFFSET), buffer,
                   ELFSectionWord(index, ELF_SH_SIZE));
}
