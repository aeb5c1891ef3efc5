#include <fcntl.h>

#include "elf_reader.h"

int ELFOpenAbsFile(const char *path) {
  // One file at a time: a file still held would be lost.
  if (fTAP != 0) close(fTAP);
  fTAP = 0;
  if (path == NULL) return 0;
  int fd = open(path, O_RDONLY);
  // 0 means "no file" in fTAP, so a descriptor 0 cannot be held.
  if (fd == 0) close(fd);
  if (fd <= 0) return 0;
  fTAP = fd;
  return 1;
}
