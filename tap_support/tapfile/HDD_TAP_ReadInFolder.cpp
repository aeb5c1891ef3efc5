#include <string.h>

#include "tap_support.h"

int HDD_TAP_ReadInFolder(char *absPath, TapFileInfo *info, TapFileReader reader) {
  if (absPath == NULL || info == NULL || absPath[0] == '\0') return 0;
  char *slash = absPath;
  for (char *next; (next = strchr(slash + 1, '/')) != NULL;) slash = next;
  // The folder is entered as a TAP path, without the mount point; a path
  // whose folder part is shorter than the mount point is none of ours.
  if (slash - absPath < MOUNT_POINT_LEN) return 0;
  *slash = '\0';
  const char *fileName = slash + 1;

  // Without a task table there is no directory to save and the read goes
  // ahead; with a full stack there is no way back to the caller's folder.
  const int pushed = HDD_TAP_PushDir();
  if (!pushed && TAPDirStackDepth >= TAPDIR_STACK_ENTRIES - 1) return 0;
  if (!HDD_ChangeDir(absPath + MOUNT_POINT_LEN)) {
    if (pushed) HDD_TAP_PopDir();
    return 0;
  }
  int result = reader(fileName, info);
  if (pushed) HDD_TAP_PopDir();
  return result;
}
