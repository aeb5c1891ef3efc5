// What the files of the scenario language's commands share: a command's
// arguments as the language checks them, and the routines that parse each
// command into the step that runs it. The command table
// (scenario_commands.cpp) is the only way to a routine, so it must name every
// one declared here; docs.match_code reads these declarations for that.
#pragma once

#include <cstdint>
#include <string>

#include "tapsim/scenario.h"

namespace tapsim {

// Argument access with the syntax checks of the language.
struct Args {
  const Command &c;
  size_t size() const { return c.words.size() - 1; }
  const std::string &name() const { return c.words[0].text; }
  // The words after the command's name (after "expect what" for an expectation).
  void count(size_t lo, size_t hi) const;
  // "run", "expect reset"
  std::string full_name() const;
  const std::string &word(size_t i) const { return c.words.at(i + 1).text; }
  bool quoted(size_t i) const { return c.words.at(i + 1).quoted; }
  uint32_t num(size_t i) const;
  // A number of times or things: not negative.
  uint32_t amount(size_t i) const;
  // A value of so many bits, unsigned or signed.
  uint32_t bits(size_t i, int n) const;
  std::string str(size_t i) const;
  // paths may be written plainly or quoted
  std::string path(size_t i) const { return word(i); }
};

// What a scenario does to the receiver: its disk and firmware, its plug-ins,
// its time and events (scenario_actions.cpp).
struct Actions {
  static Step cmd_disk(const Command &c, Case &k);
  static Step cmd_mkdir(const Command &c, Case &k);
  static Step cmd_remove(const Command &c, Case &k);
  static Step cmd_fwdat(const Command &c, Case &k);
  static Step cmd_firmware(const Command &c, Case &k);
  static Step cmd_clock(const Command &c, Case &k);
  static Step cmd_tick(const Command &c, Case &k);
  static Step cmd_setting(const Command &c, Case &k);
  static Step cmd_channel(const Command &c, Case &k);
  static Step cmd_state(const Command &c, Case &k);
  static Step cmd_playback(const Command &c, Case &k);
  static Step cmd_pts(const Command &c, Case &k);
  static Step cmd_disk_size(const Command &c, Case &k);
  static Step cmd_disk_free(const Command &c, Case &k);
  static Step cmd_disk_sparse(const Command &c, Case &k);
  static Step cmd_firmware_unavailable(const Command &c, Case &k);
  static Step cmd_load(const Command &c, Case &k);
  static Step cmd_unload(const Command &c, Case &k);
  static Step cmd_run(const Command &c, Case &k);
  static Step cmd_idle(const Command &c, Case &k);
  static Step cmd_status(const Command &c, Case &k);
  static Step cmd_key(const Command &c, Case &k);
  static Step cmd_event(const Command &c, Case &k);
  static Step cmd_tapcom(const Command &c, Case &k);
};

// What a scenario expects of the receiver, and what it declares for the
// checks to read: the log file, the fault sweep's allowances
// (scenario_expectations.cpp).
struct Expectations {
  static Step expect_reset(const Command &c, Case &k);
  static Step expect_no_reset(const Command &c, Case &k);
  static Step expect_log(const Command &c, Case &k);
  static Step expect_no_log(const Command &c, Case &k);
  static Step expect_pts(const Command &c, Case &k);
  static Step expect_result(const Command &c, Case &k);
  static Step expect_tapcom(const Command &c, Case &k);
  static Step expect_loaded(const Command &c, Case &k);
  static Step expect_file(const Command &c, Case &k);
  static Step expect_no_file(const Command &c, Case &k);
  static Step expect_size(const Command &c, Case &k);
  static Step expect_memory(const Command &c, Case &k);
  static Step expect_fw_handles(const Command &c, Case &k);
  static Step expect_console(const Command &c, Case &k);
  static Step expect_no_violation(const Command &c, Case &k);
  static Step cmd_faults_may_keep(const Command &c, Case &k);
  static Step cmd_faults_may_report(const Command &c, Case &k);
  static Step cmd_logfile(const Command &c, Case &k);
};

}  // namespace tapsim
