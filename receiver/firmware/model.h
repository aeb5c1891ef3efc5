// The firmware model's own parts, as its files share them: the objects the
// plug-ins find by name (symbols.cpp), the host loader's and C library's own
// routines behind the ones the plug-ins reach (libc.cpp), the TAP routines
// (tap_routines.cpp); model.cpp puts them together as the core's FirmwareModel.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "model/firmware_model.h"

namespace tapsim {

// The receiver that the model acts for: the context it was made with, null
// before and after. The TAP routines and the plug-ins' C library are plain
// functions that the plug-ins call, so this is where they find it.
ModelContext *context();

// The firmware objects live in small libraries of their own (fwsym.c); the
// model reaches them through these pointers.
extern uint32_t *fw_tapTask;
extern uint32_t *fw_curTapTask;
extern uint32_t *fw_svcStatus;
extern int8_t *fw_currentSelectedCam;
// Loads the libraries of FIRMWARE_SYMBOL_LIST into the receiver's own view;
// publishing puts every one not in `hidden` into the plug-ins' view too.
void load_firmware_symbols(const std::string &bin_dir);
void publish_firmware_symbols(const std::string &bin_dir, const std::set<std::string> &hidden);
void unload_firmware_symbols();

void install_tap_routines(void *libtap);
void close_files_of(Plugin &p);

void *real_dlopen(const char *file, int mode);
void *real_dlsym(void *handle, const char *name);
int real_dlclose(void *handle);
int real_close(int fd);
}  // namespace tapsim
