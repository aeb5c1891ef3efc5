// The firmware model as the receiver core sees it: the objects the plug-ins
// find by name (symbols.cpp), the host loader's and C library's own routines
// behind the ones the plug-ins reach (libc.cpp); the TAP routines
// (tap_routines.cpp) go into libtap through Receiver::install_firmware_routines.
#pragma once

#include <cstdint>
#include <set>
#include <string>

// The firmware objects live in small libraries of their own (fwsym.c); the
// receiver reaches them through these pointers.
namespace tapsim {
extern uint32_t *fw_tapTask;
extern uint32_t *fw_curTapTask;
extern uint32_t *fw_svcStatus;
extern int8_t *fw_currentSelectedCam;
// Loads the six libraries into the receiver's own view; with global set,
// puts every one not in hidden into the plug-ins' view too.
void load_firmware_symbols(const std::string &bin_dir);
void publish_firmware_symbols(const std::string &bin_dir, const std::set<std::string> &hidden);
void unload_firmware_symbols();
// One of the objects of FIRMWARE_SYMBOL_LIST (platform/firmware.h).
bool is_firmware_symbol(const std::string &name);
}  // namespace tapsim

#define _tapTask (tapsim::fw_tapTask)
#define _curTapTask (*tapsim::fw_curTapTask)
#define _svcStatus (*tapsim::fw_svcStatus)
#define _currentSelectedCam (*tapsim::fw_currentSelectedCam)

namespace tapsim {
struct Plugin;
void *real_dlopen(const char *file, int mode);
void *real_dlsym(void *handle, const char *name);
int real_dlclose(void *handle);
int real_close(int fd);
void close_files_of(Plugin &p);
}  // namespace tapsim
