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

#include "receiver/core/events.h"

namespace tapsim {

struct ResetCall {
  std::string routine;  // one of the reset routines of FIRMWARE_SYMBOL_LIST
  int32_t slot;
  uint32_t tick;
  uint32_t row;  // what _curTapTask named during the call
  std::string by;  // the plug-in in that row, "" when none
};

struct ConsoleLine {
  uint32_t tick;
  std::string text;
};

// Something a plug-in did that the firmware would not survive or that leaks:
// reported, never silently ignored.
struct Violation {
  uint32_t tick;
  std::string text;
};

struct Defaults {
  static constexpr uint32_t tick = 0;
  static constexpr uint32_t sysid = 22010;
  static constexpr int signal = 70;
  static constexpr int channel_type = 0;
  static constexpr int channel_num = 1;
  static constexpr uint16_t channel_flags = 0x0004;
  static constexpr uint32_t chdir_ok = 1;
  static constexpr uint32_t tap_version = 0x0114;
  static constexpr const char *clock = "2024-01-01 00:00:00";
};

struct Plugin;
class Receiver;

// The firmware's state: what the harness sets and the TAP routines report.
struct FirmwareState {
  uint32_t sysid = Defaults::sysid;
  int signal = Defaults::signal;
  int channel_type = Defaults::channel_type, channel_num = Defaults::channel_num;
  std::map<std::pair<int, int>, std::optional<uint16_t>> channel_info;  // nullopt: no record
  uint32_t state = 0, substate = 0x1F;
  Playback playback = Playback::Off;
  std::set<int> pts;  // the /dev/pts/N that exist
  uint32_t chdir_ok = Defaults::chdir_ok;
  int memfail = 0;  // calls of TAP_MemAlloc still to fail
  uint64_t disk_size = 0;  // bytes of files the disk holds; 0: no limit
  bool firmware_unavailable = false;
};

// TAP_MemAlloc memory a plug-in still held when it ended.
struct Leak {
  uint32_t tick;
  std::string plugin;
  size_t blocks, bytes;
};

// What the receiver recorded of the plug-ins.
struct Records {
  std::vector<ResetCall> resets;
  std::vector<Violation> violations;
  std::vector<Leak> leaks;
  std::vector<ConsoleLine> console;  // TAP_Print output
};

// The host's side of the plug-ins' own C library calls.
struct HostFiles {
  std::map<int, std::string> pts_files;  // terminal -> host file of what was written to it
  std::map<int, int> pts_fds;  // fd -> terminal number
  std::map<int, int> plugin_fds;  // fd -> row that opened it
  std::set<void *> firmware_handle_set;  // the dlopen(NULL) handles given out
  uint64_t bytes_read = 0, syscalls = 0;
};

// The firmware model's way into the receiver's state; only its files use it.
struct ModelAccess {
  static FirmwareState &firmware(Receiver &r);
  static Records &records(Receiver &r);
  static HostFiles &host(Receiver &r);
  static uint32_t &sleeps(Receiver &r);  // TAP_Sleep calls in this delivery
};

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

  static Receiver *current();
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
  // Before the first load only: the named firmware symbol cannot be found.
  bool hide_symbol(const std::string &name);
  void set_firmware_unavailable(bool v) { fw_.firmware_unavailable = v; }

  // ---- the simulated disk (TAP paths: "/" is the disk's root) ----
  const std::string &disk_dir() const { return disk_dir_; }
  const std::string &work_dir() const { return work_dir_; }
  std::optional<std::string> host_path(const std::string &tap_path) const;
  bool write_file(const std::string &tap_path, const std::string &bytes);
  bool make_dir(const std::string &tap_path);
  bool remove_path(const std::string &tap_path);
  std::optional<std::string> read_file(const std::string &tap_path) const;
  // The disk holds `bytes` bytes of file content (0: no limit); a write that
  // does not fit writes what does. Files already there count as they are.
  void set_disk_size(uint64_t bytes) { fw_.disk_size = bytes; }
  uint64_t disk_size() const { return fw_.disk_size; }
  uint64_t disk_used() const;  // the lengths of every file on the disk together
  // Makes the file `bytes` long without writing them (a sparse file: what is
  // not written reads as zeros), so that a log of gigabytes costs nothing.
  bool extend_file(const std::string &tap_path, uint64_t bytes);
  std::optional<uint64_t> file_size(const std::string &tap_path) const;
  static std::string firmware_dat(const std::vector<std::pair<uint16_t, int32_t>> &records);

  // ---- plug-ins ----
  // Loads a plug-in as the firmware does; returns its row, or -1 with *error set.
  int load(const std::string &name_or_path, std::string *error);
  bool unload(const std::string &name);
  bool loaded(const std::string &name) const;
  int row_of(const std::string &name) const;
  std::string name_of_row(int row) const;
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
  const std::vector<ResetCall> &resets() const { return records_.resets; }
  std::string pts_output(int n) const;  // everything written to /dev/pts/n so far
  const std::vector<Violation> &violations() const { return records_.violations; }
  using Leak = tapsim::Leak;
  const std::vector<Leak> &leaks() const { return records_.leaks; }
  const std::vector<ConsoleLine> &console() const { return records_.console; }  // TAP_Print output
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
  uint64_t fault_calls(FaultKind k) const { return calls_[static_cast<int>(k)]; }
  // The nth call (1-based) of kind k fails; with FaultMode::From every later one too.
  void fail_call(FaultKind k, uint64_t nth, FaultMode mode = FaultMode::Once);
  uint64_t faults_injected() const { return faults_injected_; }

  // Everything the receiver reports goes to every subscriber, in order.
  void subscribe(Subscriber *s);
  void unsubscribe(Subscriber *s);
  bool watched() const { return !subscribers_.empty(); }
  template <typename E>
  void publish(const E &e) {
    if (subscribers_.empty()) return;
    const Event ev{tick_, clock_, EventBody(e)};
    for (Subscriber *s : subscribers_) s->on(ev);
  }
  void violation(const std::string &text);

  // ---- used by the firmware routines and the loader interposition ----
  Plugin *current_plugin() const;
  uint32_t *task_row(int row);
  bool in_plugin_code() const { return plugin_depth_ > 0; }
  bool should_fail(FaultKind k);
  std::optional<std::string> resolve(const std::string &tap_path, const std::string &cwd) const;

 private:
  friend struct ModelAccess;
  // _curTapTask between deliveries: no row. A delivery that does not name its
  // row leaves the plug-in without a current row instead of with a stale one.
  static constexpr uint32_t kNoRow = 16;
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
  void install_firmware_routines();

  Options options_;
  std::vector<Subscriber *> subscribers_;
  std::string disk_dir_, work_dir_, bin_dir_;
  bool remove_disk_ = false;
  void *libtap_ = nullptr;
  std::unique_ptr<Plugin> plugins_[16];
  bool loaded_once_ = false;

  uint32_t tick_ = Defaults::tick;
  Clock clock_;
  FirmwareState fw_;
  Records records_;
  HostFiles host_;
  std::set<std::string> hidden_;  // firmware objects the plug-ins do not find
  int plugin_depth_ = 0;
  uint32_t last_result_ = 0;
  bool last_result_valid_ = false;
  uint64_t calls_[static_cast<int>(FaultKind::Count)] = {};
  uint64_t fail_at_[static_cast<int>(FaultKind::Count)] = {};
  FaultMode fail_mode_[static_cast<int>(FaultKind::Count)] = {};
  uint64_t faults_injected_ = 0;
  uint32_t sleeps_in_delivery_ = 0;
};

// "YYYY-MM-DD" and "HH:MM:SS" as seconds since 1970 (local time taken as UTC).
bool parse_clock(const std::string &date, const std::string &time, int64_t *seconds);

// MJD arithmetic of the firmware's calendar (days since 1858-11-17).
int32_t mjd_from_date(int year, int month, int day);
void date_from_mjd(int32_t mjd, int *year, int *month, int *day, int *weekday);

}  // namespace tapsim

namespace tapsim {
inline FirmwareState &ModelAccess::firmware(Receiver &r) { return r.fw_; }
inline Records &ModelAccess::records(Receiver &r) { return r.records_; }
inline HostFiles &ModelAccess::host(Receiver &r) { return r.host_; }
inline uint32_t &ModelAccess::sleeps(Receiver &r) { return r.sleeps_in_delivery_; }
}  // namespace tapsim
