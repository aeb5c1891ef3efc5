// The firmware model's objects found by name: one small library each (the
// list in platform/firmware.h), loaded for the receiver and shown to the
// plug-ins unless a scenario hides them; the reset routines report here.
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "model.h"
#include "platform/firmware.h"
#include "platform/tap.h"
#include "platform/tapcom.h"

namespace tapsim {

namespace {
ModelContext *rx() { return context(); }

void record_reset(const char *routine, int slot) {
  ModelContext *r = rx();
  if (!r) return;
  Plugin *p = r->current_plugin();
  r->publish(event::Reset{routine, slot, *fw_curTapTask,
                          p ? std::string_view(p->name) : std::string_view()});
}

}  // namespace

uint32_t *fw_tapTask;
uint32_t *fw_curTapTask;
uint32_t *fw_svcStatus;
int8_t *fw_currentSelectedCam;

namespace {
#define FW_SYMBOL_TEXT(name, kind) #name,
const char *const kFirmwareSymbols[] = {FIRMWARE_SYMBOL_LIST(FW_SYMBOL_TEXT)};
#undef FW_SYMBOL_TEXT
std::vector<void *> g_fw_handles;

std::string fw_lib(const std::string &bin_dir, const char *sym) {
  return bin_dir + "/libfw" + sym + ".so";
}
}  // namespace

void load_firmware_symbols(const std::string &bin_dir) {
  for (const char *sym : kFirmwareSymbols) {
    std::string p = fw_lib(bin_dir, sym);
    void *h = real_dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) throw std::runtime_error("cannot load " + p + ": " + dlerror());
    g_fw_handles.push_back(h);
    void *a = real_dlsym(h, sym);
    if (std::strcmp(sym, FW_SYM_TAP_TASK) == 0) fw_tapTask = static_cast<uint32_t *>(a);
    if (std::strcmp(sym, FW_SYM_CUR_TAP_TASK) == 0) fw_curTapTask = static_cast<uint32_t *>(a);
    if (std::strcmp(sym, FW_SYM_SVC_STATUS) == 0) fw_svcStatus = static_cast<uint32_t *>(a);
    if (std::strcmp(sym, FW_SYM_SELECTED_CAM) == 0)
      fw_currentSelectedCam = static_cast<int8_t *>(a);
  }
}

void publish_firmware_symbols(const std::string &bin_dir, const std::set<std::string> &hidden) {
  for (const char *sym : kFirmwareSymbols) {
    if (hidden.count(sym)) continue;
    std::string p = fw_lib(bin_dir, sym);
    if (void *h = real_dlopen(p.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL))
      g_fw_handles.push_back(h);
  }
}

// Unloaded for good, so that the next receiver in this process starts with
// none of them in the plug-ins' view.
void unload_firmware_symbols() {
  for (void *h : g_fw_handles) real_dlclose(h);
  g_fw_handles.clear();
  fw_tapTask = fw_curTapTask = fw_svcStatus = nullptr;
  fw_currentSelectedCam = nullptr;
}
}  // namespace tapsim

extern "C" __attribute__((visibility("default"))) void tapsim_cam_reset(const char *routine,
                                                                        int slot) {
  tapsim::record_reset(routine, slot);
}
