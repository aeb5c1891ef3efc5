// The firmware model as the core asks for it: one per receiver, acting in the
// context that the receiver hands it.
#include "model.h"

namespace tapsim {

namespace {
// Not owned; while it is null, the wrapped calls in libc.cpp go straight to the host.
ModelContext *g_context = nullptr;

class Firmware final : public FirmwareModel {
 public:
  explicit Firmware(ModelContext &context) { g_context = &context; }
  ~Firmware() override { g_context = nullptr; }
  FirmwareObjects load_symbols(const std::string &bin_dir) override {
    load_firmware_symbols(bin_dir);
    // Read after the load, which sets these pointers; unload_symbols closes the libraries behind
    // them.
    return {fw_tapTask, fw_curTapTask, fw_svcStatus, fw_currentSelectedCam};
  }
  // Reopens with RTLD_NOLOAD, so a library that load_symbols has not loaded is silently skipped.
  void publish_symbols(const std::string &bin_dir, const std::set<std::string> &hidden) override {
    publish_firmware_symbols(bin_dir, hidden);
  }
  void unload_symbols() override { unload_firmware_symbols(); }
  void install_routines(void *libtap) override { install_tap_routines(libtap); }
  // Without the qualifier this would call itself without end.
  void close_files_of(Plugin &p) override { tapsim::close_files_of(p); }
  void *open_library(const char *file, int mode) override { return real_dlopen(file, mode); }
  void *library_symbol(void *handle, const char *name) override { return real_dlsym(handle, name); }
  int close_library(void *handle) override { return real_dlclose(handle); }
  // Unlike the wrapped close, leaves the descriptor's entries in plugin_fds and pts_fds.
  int close_descriptor(int fd) override { return real_close(fd); }
};
}  // namespace

ModelContext *context() { return g_context; }

// One at a time: the core makes its model once per receiver, and keeps to
// one receiver per process.
std::unique_ptr<FirmwareModel> make_firmware_model(ModelContext &context) {
  return std::make_unique<Firmware>(context);
}

}  // namespace tapsim
