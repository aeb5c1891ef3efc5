#include <string.h>

#include "elf_reader.h"

dword ELFGetSectionIndex(const char *name) {
  if (name == NULL || shstrtab == NULL) return 0;
  dword count = ELFSectionCount();
  for (dword i = 1; i < count; ++i) {
    dword at = ELFSectionWord(i, ELF_SH_NAME);
    // A name outside the table, or one that runs off its end, names nothing.
    if (at >= shstrtabSize) continue;
    if (memchr(shstrtab + at, '\0', shstrtabSize - at) == NULL) continue;
    if (strcmp(shstrtab + at, name) == 0) return i;
  }
  return 0;
}
