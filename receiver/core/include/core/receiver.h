// tapsim: the stand-in receiver firmware. It loads plug-in files as the
// firmware does, fills libtap's pointers with its own routines, keeps the task
// table, a simulated disk in a host folder, pseudo terminals and a virtual
// clock, and records what the plug-ins did to it. Receiver composes the
// objects that do each of these and is the one face its users drive.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/disk.h"
#include "core/event_stream.h"
#include "core/fault_plan.h"
#include "core/recorder.h"
#include "core/tapcom_answer.h"
#include "core/timekeeper.h"
#include "observe/calendar.h"
#include "observe/events.h"

namespace tapsim {

// The firmware model's own types stay behind this face: its users neither
// include nor link the model's face, only the tests that look inside.
struct FirmwareState;
class TaskTable;
class PluginStopped;

// A receiver that cannot start: no temporary folder, a second receiver in
// the process, a piece of the firmware missing. tapsim ends with status 2.
struct ReceiverError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Receiver {
 public:
  struct Options {
    std::string disk_dir;  // empty: a fresh temporary folder, removed at the end
    std::string
        bin_dir;  // where libtap.so and the built plug-ins are; empty: beside the executable
  };

  explicit Receiver(Options options);  // throws ReceiverError
  Receiver();
  ~Receiver();
  Receiver(const Receiver &) = delete;
  Receiver &operator=(const Receiver &) = delete;

  // Ends every plug-in as the firmware does when it shuts down.
  void shutdown();

  // ---- the clock and the firmware settings ----
  void set_tick(uint32_t t);
  uint32_t tick() const { return time_.tick(); }
  bool set_clock(const std::string &date, const std::string &time);  // YYYY-MM-DD HH:MM:SS
  std::string clock_text() const { return time_.text(); }  // "YYYY-MM-DD HH:MM:SS"
  const FirmwareState &firmware() const;
  // One of the plain settings (observe/settings.h), as its type holds the
  // value; told to subscribers.
  void set(Setting s, int64_t v);
  void set_channel(int type, int num, std::optional<uint16_t> flags);  // nullopt: no info
  void set_state(uint32_t state, uint32_t sub);
  using Playback = tapsim::Playback;
  void set_playback(Playback p);
  void set_pts(const std::set<int> &present);
  // One of the objects of FIRMWARE_SYMBOL_LIST (platform/firmware.h).
  static bool is_firmware_symbol(const std::string &name);
  // Before the first load only: the named firmware symbol cannot be found.
  bool hide_symbol(const std::string &name);
  void set_firmware_unavailable(bool v);

  // ---- the simulated disk (TAP paths: "/" is the disk's root) ----
  const std::string &disk_dir() const { return disk_.dir(); }
  const std::string &work_dir() const { return work_dir_; }
  const std::string &bin_dir() const { return bin_dir_; }  // libtap.so and the built plug-ins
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
  // Loads a plug-in as the firmware does and runs its entry routine; returns
  // its row, or -1 with *error set. The row is named `as`, or after its
  // file when `as` is empty (a second row from one file needs a name of its own).
  int load(const std::string &name_or_path, std::string *error, const std::string &as = {});
  bool unload(const std::string &name);
  // A plug-in's code was stopped (its crash or hang, which ends the run):
  // told to the subscribers, and the plug-in ended for it.
  void stopped(const PluginStopped &e);
  bool loaded(const std::string &name) const { return row_of(name) >= 0; }
  int row_of(const std::string &name) const;
  // The task table itself: its rows, their words and plug-ins.
  TaskTable &rows();
  const TaskTable &rows() const;

  // ---- events (Delivery) ----
  uint32_t event(uint16_t code, uint32_t p1, uint32_t p2 = 0);
  uint32_t deliver(int row, uint16_t code, uint32_t p1, uint32_t p2 = 0);
  void run(uint32_t n);
  void wait(uint32_t n);  // n ticks pass without an event
  // A key of the remote: its name for those who watch, then the key event.
  uint32_t key(const std::string &name, uint32_t code);
  bool last_result_valid() const;
  uint32_t last_result() const;
  void as_plugin(int row, const std::function<void()> &fn);
  using TapcomAnswer = tapsim::TapcomAnswer;
  TapcomAnswer tapcom(uint32_t server, uint32_t service, uint32_t p1, uint32_t p2, uint32_t caller,
                      uint32_t version);

  // ---- what happened ----
  const std::vector<ResetCall> &resets() const { return recorder().resets(); }
  std::string pts_output(int n) const;  // everything written to /dev/pts/n so far
  const std::vector<Violation> &violations() const { return recorder().violations(); }
  using Leak = tapsim::Leak;
  const std::vector<Leak> &leaks() const { return recorder().leaks(); }
  const std::vector<ConsoleLine> &console() const {
    return recorder().console();
  }  // TAP_Print output
  // What happened so far is let go, the terminals' output too: a driver that
  // runs the plug-ins for hours (a fuzz target) checks it and clears it, or it
  // grows with every event.
  void clear_records();
  struct MemoryUse {
    size_t blocks = 0;
    size_t bytes = 0;
  };
  // What the plug-in holds now; for one that ended, what it held at its end.
  MemoryUse memory_of(const std::string &name) const;
  size_t open_files_of(const std::string &name) const;  // TAP_Hdd_Fopen handles
  int open_descriptors() const;
  int firmware_handles() const;
  uint64_t plugin_bytes_read() const;
  uint64_t plugin_syscalls() const;

  // ---- fault injection ----
  uint64_t fault_calls(FaultKind k) const { return faults_.calls(k); }
  // The nth call (1-based) of kind k fails; with FaultMode::From every later one too.
  void fail_call(FaultKind k, uint64_t nth, FaultMode mode = FaultMode::Once) {
    faults_.fail(k, nth, mode);
  }
  uint64_t faults_injected() const { return faults_.injected(); }

  // Everything the receiver reports goes to every subscriber, in order.
  void subscribe(Subscriber *s) { events_.subscribe(s); }
  void unsubscribe(Subscriber *s) { events_.unsubscribe(s); }

 private:
  // What the firmware model may touch: this receiver, through ModelContext.
  class Context;
  const Recorder &recorder() const { return events_.recorder(); }
  void start();
  void release();

  // The firmware objects and libtap's pointers are one set per process.
  struct OnlyOne {
    OnlyOne();
    ~OnlyOne();
    OnlyOne(const OnlyOne &) = delete;
    OnlyOne &operator=(const OnlyOne &) = delete;
  } only_one_;
  Options options_;
  std::string work_dir_, bin_dir_;
  Timekeeper time_;
  EventStream events_{time_};  // the recorder sees every event first
  Disk disk_;
  FaultPlan faults_;
  // The firmware model and what it works on, behind this face.
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace tapsim
