// Private to the plug-in file reader: the one file it holds open and the
// copies of that file's headers, valid between ELFOpenFile and ELFCleanup.
#ifndef QUORVEL_TAP_SUPPORT_ELF_READER_H
#define QUORVEL_TAP_SUPPORT_ELF_READER_H

#include <string.h>
#include <unistd.h>

#include "tap_support.h"

#define ELF_HIDDEN __attribute__((visibility("hidden")))

enum {
  ELF_HEADER_SIZE = 52,
  ELF_E_SHOFF = 32,
  ELF_E_SHNUM = 48,
  ELF_E_SHSTRNDX = 50,
  ELF_SHDR_SIZE = 40,
  ELF_SH_NAME = 0,
  ELF_SH_TYPE = 4,
  ELF_SH_OFFSET = 16,
  ELF_SH_SIZE = 20,
  ELF_SHT_STRTAB = 3,
};

extern "C" {
extern ELF_HIDDEN int fTAP;
extern ELF_HIDDEN byte *ELFHeader;
extern ELF_HIDDEN byte *SectionHeaders;
extern ELF_HIDDEN char *shstrtab;
extern ELF_HIDDEN dword shstrtabSize;
}

// Header fields in the receiver's byte order, which is the host's.
static inline word ELFHeaderHalf(dword offset) {
  word h;
  memcpy(&h, ELFHeader + offset, sizeof h);
  return h;
}

static inline dword ELFHeaderWord(dword offset) {
  dword w;
  memcpy(&w, ELFHeader + offset, sizeof w);
  return w;
}

static inline dword ELFSectionCount(void) {
  return ELFHeader && SectionHeaders ? ELFHeaderHalf(ELF_E_SHNUM) : 0;
}

static inline byte *ELFSection(dword index) { return SectionHeaders + index * ELF_SHDR_SIZE; }

static inline dword ELFSectionWord(dword index, dword offset) {
  dword w;
  memcpy(&w, ELFSection(index) + offset, sizeof w);
  return w;
}

// Reads exactly `size` bytes from where the file stands.
static inline int ELFReadFully(void *buffer, dword size) {
  if (fTAP <= 0 || size > 0x7FFFFFFFu) return 0;
  byte *p = static_cast<byte *>(buffer);
  while (size > 0) {
    ssize_t n = read(fTAP, p, size);
    if (n <= 0) return 0;
    p += n;
    size -= static_cast<dword>(n);
  }
  return 1;
}

// Positions the file at `offset` and reads exactly `size` bytes; offsets that
// the 32-bit off_t cannot reach count as beyond the file.
static inline int ELFReadAt(dword offset, void *buffer, dword size) {
  if (fTAP <= 0 || offset > 0x7FFFFFFFu) return 0;
  if (lseek(fTAP, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) return 0;
  return ELFReadFully(buffer, size);
}

#endif
