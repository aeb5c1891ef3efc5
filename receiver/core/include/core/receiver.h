// tapsim: the stand-in receiver firmware. It loads plug-in files as the
// firmware does, fills libtap's pointers with its own routines, keeps the task
// table, a simulated disk in a host folder, pseudo terminals and a virtual
// clock, and records what the plug-ins did to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/disk.h"
#include "core/fault_plan.h"
#include "core/recorder.h"
#include "model/firmware_model.h"
#include "observe/calendar.h"
#include "observe/events.h"

namespace tapsim {

class Receiver {
 public:
  struct Options {
    std::string disk_dir;  // empty: a fresh temporary folder, removed at the end
    std::string
        bin_dir;  // where libtap.so and the built plug-ins are; empty: beside the executable
  };

  explicit Receiver(Options options);
  Receiver();
  ~Receiver();
  Receiver(const Receiver &) = delete;
  Receiver &operator=(const Receiver &) = delete;

  // Ends every plug-in as the firmware does when it shuts down.
  void shutdown();

  // ---- firmware settings ----
  void set_tick(uint32_t t);
  uint32_t tick() const { return tick_; }
  bool set_clock(const std::string &date, const std::string &time);  // YYYY-MM-DD HH:MM:SS
  int64_t clock_seconds() const;  // local time now, seconds since 1970 (as if UTC)
  std::string clock_text() const;  // "YYYY-MM-DD HH:MM:SS"
  const FirmwareState &firmware() const { return fw_; }
  void set_sysid(uint32_t v) { fw_.sysid = v; }
  void set_signal(int v);
  void set_channel(int type, int num, std::optional<uint16_t> flags);  // nullopt: no info
  void set_state(uint32_t state, uint32_t sub);
  using Playback = tapsim::Playback;
  void set_playback(Playback p);
  void set_svcstatus(uint32_t w);
  void set_selectedcam(int8_t v);
  void set_pts(const std::set<int> &present);
  void set_chdir_ok(uint32_t v) { fw_.chdir_ok = v; }
  void memfail(int n) { fw_.memfail = n; }
  // One of the objects of FIRMWARE_SYMBOL_LIST (platform/firmware.h).
  static bool is_firmware_symbol(const std::string &name);
  // Before the first load only: the named firmware symbol cannot be found.
  bool hide_symbol(const std::string &name);
  void set_firmware_unavailable(bool v) { fw_.firmware_unavailable = v; }

  // ---- the simulated disk (TAP paths: "/" is the disk's root) ----
  Disk &disk() { return disk_; }
  const Disk &disk() const { return disk_; }
  const std::string &disk_dir() const { return disk_.dir(); }
  const std::string &work_dir() const { return work_dir_; }
  std::optional<std::string> host_path(const std::string &tap_path) const {
    return disk_.host_path(tap_path);
  }
  bool write_file(const std::string &tap_path, const std::string &bytes);  // told to subscribers
  bool make_dir(const std::string &tap_path) { return disk_.make_dir(tap_path); }
  bool remove_path(const std::string &tap_path) { return disk_.remove_path(tap_path); }
  std::optional<std::string> read_file(const std::string &tap_path) const {
    return disk_.read_file(tap_path);
  }
  void set_disk_size(uint64_t bytes) { disk_.set_size(bytes); }
  uint64_t disk_size() const { return disk_.size(); }
  uint64_t disk_used() const { return disk_.used(); }
  bool extend_file(const std::string &tap_path, uint64_t bytes) {
    return disk_.extend_file(tap_path, bytes);
  }
  std::optional<uint64_t> file_size(const std::string &tap_path) const {
    return disk_.file_size(tap_path);
  }
  static std::string firmware_dat(const std::vector<std::pair<uint16_t, int32_t>> &records) {
    return Disk::firmware_dat(records);
  }

  // ---- plug-ins ----
  // Loads a plug-in as the firmware does; returns its row, or -1 with *error set.
  int load(const std::string &name_or_path, std::string *error);
  bool unload(const std::string &name);
  bool loaded(const std::string &name) const;
  int row_of(const std::string &name) const;
  void *plugin_symbol(int row, const char *symbol) const;  // dlsym in the plug-in
  int plugin_count() const;
  uint32_t tap_id_of_row(int row) const;

  // ---- events ----
  // Idle/status/stop/control/any event to every resident plug-in in row order;
  // key events stop at the first handler that returns 0.
  uint32_t event(uint16_t code, uint32_t p1, uint32_t p2 = 0);
  uint32_t deliver(int row, uint16_t code, uint32_t p1, uint32_t p2 = 0);
  void run(uint32_t n);  // n times: tick + 1, one idle event
  void wait(uint32_t n);
  // A key of the remote: its name for those who watch, then the key event.
  uint32_t key(const std::string &name, uint32_t code);
  bool last_result_valid() const { return last_result_valid_; }
  uint32_t last_result() const { return last_result_; }
  // Runs fn with _curTapTask naming the row, as if the plug-in's code ran.
  void as_plugin(int row, const std::function<void()> &fn);

  struct TapcomAnswer {
    bool delivered;
    uint32_t status;
    uint32_t return_value;
  };
  TapcomAnswer tapcom(uint32_t server, uint32_t service, uint32_t p1, uint32_t p2, uint32_t caller,
                      uint32_t version);

  // ---- what happened ----
  const std::vector<ResetCall> &resets() const { return recorder_.resets(); }
  std::string pts_output(int n) const;  // everything written to /dev/pts/n so far
  const std::vector<Violation> &violations() const { return recorder_.violations(); }
  using Leak = tapsim::Leak;
  const std::vector<Leak> &leaks() const { return recorder_.leaks(); }
  const std::vector<ConsoleLine> &console() const {
    return recorder_.console();
  }  // TAP_Print output
  // What happened so far is let go, the terminals' output too: a driver that
  // runs the plug-ins for hours (a fuzz target) checks it and clears it, or it
  // grows with every event.
  void clear_records();
  struct MemoryUse {
    size_t blocks = 0;
    size_t bytes = 0;
  };
  MemoryUse memory_of(const std::string &name) const;
  size_t open_files_of(const std::string &name) const;  // TAP_Hdd_Fopen handles
  int open_descriptors() const;  // the plug-ins' own open() descriptors not yet closed
  int firmware_handles() const;  // dlopen(NULL) handles the plug-ins hold
  uint64_t plugin_bytes_read() const { return host_.bytes_read; }
  uint64_t plugin_syscalls() const { return host_.syscalls; }

  // ---- fault injection ----
  uint64_t fault_calls(FaultKind k) const { return faults_.calls(k); }
  // The nth call (1-based) of kind k fails; with FaultMode::From every later one too.
  void fail_call(FaultKind k, uint64_t nth, FaultMode mode = FaultMode::Once) {
    faults_.fail(k, nth, mode);
  }
  uint64_t faults_injected() const { return faults_.injected(); }

  // Everything the receiver reports goes to every subscriber, in order.
  void subscribe(Subscriber *s);
  void unsubscribe(Subscriber *s);
  // Someone besides the recorder watches: the events of which the recorder
  // keeps nothing (deliveries, a terminal's bytes) are made only then.
  bool watched() const { return !subscribers_.empty(); }
  template <typename E>
  void publish(const E &e) {
    publish_body(EventBody(e));
  }
  void violation(const std::string &text);

  // ---- used by the firmware routines and the loader interposition ----
  Plugin *current_plugin() const;
  uint32_t *task_row(int row);
  bool in_plugin_code() const { return plugin_depth_ > 0; }
  bool should_fail(FaultKind k);
  std::optional<std::string> resolve(const std::string &tap_path, const std::string &cwd) const {
    return Disk::resolve(tap_path, cwd);
  }

 private:
  // What the firmware model may touch: this receiver, through ModelContext.
  class Context;
  void publish_body(const EventBody &body);
  // _curTapTask between deliveries: no row. A delivery that does not name its
  // row leaves the plug-in without a current row instead of with a stale one.
  static constexpr uint32_t kNoRow = TAP_MAX;
  // The one way plug-in code runs: _curTapTask names the row for the call and
  // gets its value back after it; `checked` looks at what the call left.
  class CurrentRow {
   public:
    CurrentRow(Receiver &rx, int row, bool checked);
    ~CurrentRow();
    CurrentRow(const CurrentRow &) = delete;
    CurrentRow &operator=(const CurrentRow &) = delete;

   private:
    Receiver &rx_;
    int row_;
    bool checked_;
    uint32_t saved_;
  };
  void end_plugin(int row, const char *why);
  void end_requested();
  uint32_t call_handler(int row, uint16_t code, uint32_t p1, uint32_t p2);
  void check_after_delivery(int row);
  uint32_t &current_task() { return *fw_objects_.current_task; }

  Options options_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<FirmwareModel> model_;
  FirmwareObjects fw_objects_;
  std::vector<Subscriber *> subscribers_;
  Disk disk_;
  std::string work_dir_, bin_dir_;
  void *libtap_ = nullptr;
  std::unique_ptr<Plugin> plugins_[16];
  bool loaded_once_ = false;

  uint32_t tick_ = Defaults::tick;
  Clock clock_;
  FirmwareState fw_;
  Recorder recorder_;  // sees every event first
  HostFiles host_;
  std::set<std::string> hidden_;  // firmware objects the plug-ins do not find
  int plugin_depth_ = 0;
  uint32_t last_result_ = 0;
  bool last_result_valid_ = false;
  FaultPlan faults_;
  uint32_t sleeps_in_delivery_ = 0;
};

// A plug-in's name as its row knows it: the file name without ".tap".
std::string without_tap_suffix(std::string file);

}  // namespace tapsim
