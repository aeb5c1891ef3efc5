// What the core asks of a firmware model, and the one context it hands the
// model: the firmware model (receiver/firmware) implements FirmwareModel and
// touches the receiver only through ModelContext. The core names no file of
// the model; the model is found at link time (make_firmware_model).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/plugin.h"
#include "observe/events.h"

namespace tapsim {

// The firmware's state: what the harness sets and the TAP routines report.
struct FirmwareState {
#define TAPSIM_SETTING_FIELD(name, type, ...) type name = Defaults::name;
#define TAPSIM_SETTING_ELSEWHERE(...)
  RECEIVER_SETTING_LIST(TAPSIM_SETTING_FIELD, TAPSIM_SETTING_ELSEWHERE)
#undef TAPSIM_SETTING_FIELD
#undef TAPSIM_SETTING_ELSEWHERE
  int channel_type = Defaults::channel_type, channel_num = Defaults::channel_num;
  std::map<std::pair<int, int>, std::optional<uint16_t>> channel_info;  // nullopt: no record
  uint32_t state = Defaults::state, substate = Defaults::substate;
  Playback playback = Playback::Off;
  std::set<int> pts;  // the /dev/pts/N that exist
  bool firmware_unavailable = false;
};

// The host's side of the plug-ins' own C library calls.
struct HostFiles {
  std::map<int, std::string> pts_files;  // terminal -> host file of what was written to it
  std::map<int, int> pts_fds;  // fd -> terminal number
  std::map<int, int> plugin_fds;  // fd -> row that opened it
  std::set<void *> firmware_handle_set;  // the dlopen(NULL) handles given out
  uint64_t bytes_read = 0, syscalls = 0;
};

// The firmware objects that the plug-ins find by name and the core keeps.
struct FirmwareObjects {
  uint32_t *task_table = nullptr;  // _tapTask: TAP_MAX rows of TAP_ROW_SIZE bytes
  uint32_t *current_task = nullptr;  // _curTapTask
  uint32_t *svc_status = nullptr;  // _svcStatus
  int8_t *selected_cam = nullptr;  // _currentSelectedCam
};

// What a firmware model may touch, for the plug-in whose code runs.
class ModelContext {
 public:
  // The plug-in that _curTapTask names, or null; whether plug-in code runs.
  virtual Plugin *current_plugin() const = 0;
  virtual bool in_plugin_code() const = 0;
  // The clock.
  virtual uint32_t tick() const = 0;
  virtual void set_tick(uint32_t t) = 0;
  virtual int64_t clock_seconds() const = 0;
  virtual uint32_t &sleeps() = 0;  // TAP_Sleep calls in this delivery
  // The disk (TAP paths: "/" is the disk's root).
  virtual const std::string &disk_dir() const = 0;
  virtual const std::string &work_dir() const = 0;
  virtual std::optional<std::string> resolve(const std::string &tap_path,
                                             const std::string &cwd) const = 0;
  virtual std::optional<std::string> host_path(const std::string &tap_path) const = 0;
  virtual uint64_t disk_size() const = 0;
  virtual uint64_t disk_used() const = 0;
  // The fault plan: counts the call of kind k; true when it is to fail.
  virtual bool should_fail(FaultKind k) = 0;
  // The firmware's state, the host's side of the plug-ins' C library.
  virtual FirmwareState &firmware() = 0;
  virtual HostFiles &host() = 0;
  // What the receiver reports: a rule that `plugin` broke, its text naming
  // the plug-in first.
  virtual void violation(const std::string &plugin, const std::string &text) = 0;
  virtual bool watched() const = 0;
  virtual void publish(const EventBody &e) = 0;
  // Stops the plug-in code that runs (a guarded call of the core), saying why
  // and where it was: the return address of the routine's call and the
  // caller's stack pointer at it (the routine's __builtin_dwarf_cfa()); returns
  // only where no such call can be stopped.
  virtual void stop_plugin(const char *why, const void *return_address, const void *stack) = 0;
  // The plug-ins' memory, guarded by the core: a block for the current
  // plug-in (null when there is none, or no room); the size of a block it
  // holds; its free, which stops the plug-in's call on a misuse (a second
  // free, a block not its own, guard bytes written), told with where it
  // called from, and outside such a call tells it as a violation.
  virtual void *allocate_block(size_t size) = 0;
  virtual std::optional<size_t> held_block(const void *block) const = 0;
  virtual void free_block(void *block, const void *return_address) = 0;

 protected:
  ~ModelContext() = default;
};

// What the core asks of a firmware model.
class FirmwareModel {
 public:
  virtual ~FirmwareModel() = default;
  // The firmware objects, in the receiver's own view; then, at the first
  // load, in the plug-ins' view too, except the hidden ones; gone for good.
  virtual FirmwareObjects load_symbols(const std::string &bin_dir) = 0;
  virtual void publish_symbols(const std::string &bin_dir, const std::set<std::string> &hidden) = 0;
  virtual void unload_symbols() = 0;
  // Fills libtap's pointers with the model's TAP routines.
  virtual void install_routines(void *libtap) = 0;
  // Closes the disk files that a plug-in left open as it ends.
  virtual void close_files_of(Plugin &p) = 0;
  // The host's loader and C library behind the ones the plug-ins reach.
  virtual void *open_library(const char *file, int mode) = 0;
  virtual void *library_symbol(void *handle, const char *name) = 0;
  virtual int close_library(void *handle) = 0;
  virtual int close_descriptor(int fd) = 0;
};

// The firmware model of this program, acting in `context` until it is gone.
std::unique_ptr<FirmwareModel> make_firmware_model(ModelContext &context);

}  // namespace tapsim
