#include <string.h>

#include "elf_reader.h"

enum { ELF_PATH_SIZE = 512 };

// The firmware opens plug-in files relative to the working directory; we
// read them with plain open, which needs the absolute path.
int ELFOpenFile(const char *fileName) {
  if (fileName == NULL) return 0;
  char path[ELF_PATH_SIZE];
  TAP_MemSet(path, 0, sizeof path);
  TAP_SPrint(path, "%s", TAP_MOUNT_POINT);
  // The directory is cut to a stack entry's size, so it always fits here.
  HDD_TAP_GetCurrentDir(path + strlen(path));
  size_t used = strlen(path);
  if (used + 1 + strlen(fileName) > ELF_PATH_SIZE - 1) return 0;
  TAP_SPrint(path + used, "/%s", fileName);
  return ELFOpenAbsFile(path);
}
