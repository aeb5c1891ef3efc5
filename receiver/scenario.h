// The scenario language of tapsim: one command a line, run against a Receiver.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "receiver/receiver.h"

namespace tapsim {

struct Word {
  std::string text;
  bool quoted = false;
};

struct Command {
  int line = 0;
  std::vector<Word> words;
};

// Bad syntax, an unknown command, a plug-in that cannot be loaded: the
// scenario cannot be run (exit status 2).
struct ScenarioError : std::runtime_error {
  int line;
  ScenarioError(int l, const std::string &what) : std::runtime_error(what), line(l) {}
};

// Splits a scenario text into commands; throws ScenarioError on bad syntax.
std::vector<Command> parse_scenario(const std::string &text);
// A number of the language: decimal or 0x hex, maybe negative, as 32 bits.
bool parse_number(const std::string &s, uint32_t *out);
// A key of the remote by its name in the key table (Red, V+, ...), or 0.
uint32_t key_code_by_name(const std::string &name);

struct RunResult {
  int passed = 0;
  int failed = 0;
  int status = 0;  // 0, 1 or 2
  int error_line = 0;  // status 2: where and why the scenario could not go on
  std::string error;
};

// A case of a scenario: the commands after one `case NAME`, run against a
// receiver of their own. The commands before the first `case` form a case
// with an empty name.
struct Case {
  std::string name;
  int line = 0;  // of its `case` command
  std::vector<Command> commands;
};

// Splits the commands into cases and checks every one of them, each plug-in
// name among them against the loads of its case; throws ScenarioError.
std::vector<Case> split_cases(const std::vector<Command> &commands);

// What a front end may do around each case's receiver.
struct CaseHooks {
  std::function<void(Receiver &, const Case &)> begin;  // the fresh receiver, before any command
  std::function<void(Receiver &, const Case &)> end;    // its plug-ins ended, before it goes
  std::function<void(const Command &)> before_command;
};

// Runs the cases one after the other, each with a fresh receiver made from
// `options` (with a disk folder, a named case gets its subfolder NAME).
// Failed expectations go to out; a command that cannot run ends the run
// with status 2 and the reason in the result.
RunResult run_cases(const std::string &file, const std::vector<Case> &cases,
                    const Receiver::Options &options, std::FILE *out, const CaseHooks &hooks = {});

class ScenarioRunner {
 public:
  ScenarioRunner(Receiver &rx, std::string file_name, std::string case_name = {})
      : rx_(&rx), file_(std::move(file_name)), case_(std::move(case_name)) {}
  // Checks every command of a case without a receiver; throws ScenarioError.
  static void check_only(const std::vector<Command> &commands);
  // Checks every command without running it; throws ScenarioError.
  void check(const std::vector<Command> &commands);
  // Runs the commands; failed expectations go to out as FAILED lines.
  RunResult run(const std::vector<Command> &commands, std::FILE *out);
  std::function<void(const Command &)> before_command;  // e.g. for a timeline
  // What a run counted until a command could not run.
  RunResult partial() const { return result_; }

 private:
  void exec(const Command &c, bool dry);
  void expect(const Command &c, bool dry);
  void fail(const Command &c, const std::string &expected, const std::string &got);
  std::vector<std::string> log_lines();

  ScenarioRunner() = default;  // for check_only: never runs a command
  Receiver *rx_ = nullptr;
  std::string file_;
  std::string case_;
  std::FILE *out_ = nullptr;
  RunResult result_;
  size_t next_reset_ = 0;
  std::string logfile_ = "/ProgramFiles/Settings/Quorvel/Quorvel.log";
  std::map<std::string, size_t> log_pos_;
  std::map<int, size_t> pts_pos_;
  size_t console_pos_ = 0, violation_pos_ = 0;
  bool have_tapcom_ = false;
  Receiver::TapcomAnswer tapcom_{};
};

std::string quote(const std::string &bytes);

}  // namespace tapsim
