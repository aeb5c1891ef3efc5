#include <string.h>

#include "tap_support.h"

// The deepest folder that holds the file wins; the working directory is
// left in that folder so the caller can open the file by its bare name.
int INILocateFile(const char *fileName, const char *appName) {
  char back[TAPDIR_ENTRY_SIZE];
  back[0] = '\0';
  if (fileName == NULL) return INILOCATION_NotFound;
  if (TAP_Hdd_Exist(fileName)) return INILOCATION_AtCurrentDir;

  HDD_TAP_GetCurrentDir(back);
  int location = INILOCATION_NotFound;
  if (HDD_ChangeDir("/ProgramFiles")) {
    if (TAP_Hdd_Exist(fileName)) {
      location = INILOCATION_AtProgramFilesDir;
      strcpy(back, "/ProgramFiles");
    }
    if (HDD_ChangeDir("Settings")) {
      if (TAP_Hdd_Exist(fileName)) {
        location = INILOCATION_AtSettingsDir;
        strcpy(back, "/ProgramFiles/Settings");
      }
      if (appName != NULL && appName[0] != '\0' && appName[0] != '/' && HDD_ChangeDir(appName) &&
          TAP_Hdd_Exist(fileName))
        return INILOCATION_AtAppDir;
    }
  }
  if (back[0] != '\0') HDD_ChangeDir(back);
  return location;
}
