// What the stand-in firmware exports to the plug-ins by name, and the host
// loader's own routines behind the ones it puts in their way.
#pragma once

#include <cstdint>

extern "C" {
extern uint32_t _tapTask[16 * 11];
extern uint32_t _curTapTask;
extern uint32_t _svcStatus;
extern int8_t _currentSelectedCam;
void Cam_ForcedReset(int slot);
void Cam_Init(int slot);
}

namespace tapsim {
struct Plugin;
void *real_dlopen(const char *file, int mode);
void *real_dlsym(void *handle, const char *name);
int real_dlclose(void *handle);
int real_close(int fd);
void close_files_of(Plugin &p);
}  // namespace tapsim
