// What every fuzz target shares: one receiver for the whole process (the
// receiver is a singleton), the plug-ins kept resident between inputs where
// the input allows it, and the invariants that turn a quiet fault into a crash
// the fuzzer can report.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/receiver.h"
#include "core/task_table.h"
#include "model/firmware_model.h"

namespace fuzz {

// The receiver's disk belongs in memory: on a disk file system every
// rewritten input file is flushed when it is closed, and that alone costs two
// thirds of the executions. make fuzz gives a folder on the machine's tmpfs
// as TMPDIR; a target started by hand without one takes /dev/shm itself.
inline tapsim::Receiver &receiver() {
  static tapsim::Receiver *rx = [] {
    if (!std::getenv("TMPDIR") && access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    tapsim::Receiver::Options o;
    o.bin_dir = TAPSIM_BIN_DIR;
    return new tapsim::Receiver(o);
  }();
  return *rx;
}

[[noreturn]] inline void fail(const std::string &what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
  std::abort();
}

// Anything the receiver saw as a fault is a finding. What it recorded besides
// (resets, console lines, terminal output) is let go once checked: kept, it
// grows with every input until an hour's run ends out of memory.
inline void require_clean(tapsim::Receiver &rx) {
  if (!rx.violations().empty()) fail("receiver violation: " + rx.violations().front().text);
  if (rx.open_descriptors() != 0) fail("descriptor left open");
  rx.clear_records();
}

// The fuzzers' probe by its file, in the tests' own folder; the delivered
// plug-ins by name, beside tapsim.
inline int load(tapsim::Receiver &rx, const char *name) {
  std::string err;
  const std::string fixture = std::string(TAPSIM_FIXTURE_DIR) + "/" + name + ".tap";
  int row = rx.load(std::filesystem::exists(fixture) ? fixture : name, &err);
  if (row < 0) fail(std::string("cannot load ") + name + ": " + err);
  return row;
}

// Plug-ins are unloaded at the start of the next input, not at the end of
// this one: the fuzzer reads their coverage counters after the input and
// they must still be mapped then.
inline void unload_if_loaded(tapsim::Receiver &rx, const char *name) {
  if (rx.loaded(name)) rx.unload(name);
}

// A string of exactly the input's bytes and a terminator, on the heap so
// that reading past the terminator is seen.
struct CString {
  std::vector<char> bytes;
  CString(const uint8_t *d, size_t n) : bytes(d, d + n) { bytes.push_back('\0'); }
  const char *c_str() const { return bytes.data(); }
};

template <typename Fn>
Fn probe_routine(tapsim::Receiver &rx, int row, const char *name) {
  void *p = rx.rows().symbol(row, name);
  if (!p) fail(std::string("the probe does not export ") + name);
  return reinterpret_cast<Fn>(p);
}

template <typename T>
T *probe_variable(tapsim::Receiver &rx, int row, const char *name) {
  void *p = rx.rows().symbol(row, name);
  if (!p) fail(std::string("the probe does not export ") + name);
  return static_cast<T *>(p);
}

constexpr const char *kIniPath = "/ProgramFiles/Settings/Quorvel/Quorvel.ini";
constexpr const char *kLogPath = "/ProgramFiles/Settings/Quorvel/Quorvel.log";

// The watchdog loaded afresh with these settings, and without the log of the
// last one: with Debug=1 it would grow on the disk for as long as the run.
inline int load_watchdog(tapsim::Receiver &rx, const std::string &settings) {
  unload_if_loaded(rx, "Quorvel");
  rx.remove_path(kLogPath);
  rx.write_file(kIniPath, settings);
  return load(rx, "Quorvel");
}

}  // namespace fuzz
