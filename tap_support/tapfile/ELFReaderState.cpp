/*
 * State of the one plug-in file being read; ELFCleanup resets it.
 */
#include "elf_reader.h"

int fTAP;
byte *ELFHeader;
byte *SectionHeaders;
char *shstrtab;
dword shstrtabSize;
