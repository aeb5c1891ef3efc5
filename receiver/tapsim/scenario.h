// The scenario language of tapsim: one command a line, run against a Receiver.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "receiver/core/receiver.h"
#include "receiver/tapsim/service_words.h"
#include "receiver/tapsim/text.h"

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
  int status = 0;  // 0, 1, 2, or a plug-in's crash or hang (plugin_guard.h)
  int error_line = 0;  // status 2 and up: where and why the scenario could not go on
  std::string error;
};

// A case of a scenario: the commands after one `case NAME`, run against a
// receiver of their own. The commands before the first `case` form a case
// with an empty name.
class ScenarioRunner;
// A command parsed: what running it does (null: nothing, e.g. a declaration
// that only the fault sweep reads).
using Step = std::function<void(ScenarioRunner &)>;

struct Case {
  std::string name;
  int line = 0;  // of its `case` command
  std::vector<Command> commands;
  std::vector<Step> steps;  // one for each command
};

// The language, one row per usage: what --help and the guide list.
struct CommandSpec {
  const char *group;  // "The receiver", "Expectations", ...
  const char *name;  // "run", "expect reset"
  const char *usage;
  const char *summary;
  Step (*parse)(const Command &);  // null: not a command of a case (`case` itself)
};
std::vector<CommandSpec> command_table();
// Parses one command into its step; throws ScenarioError.
Step parse_command(const Command &c);

// Splits the commands into cases and checks every one of them, each plug-in
// name among them against the loads of its case; throws ScenarioError.
std::vector<Case> split_cases(const std::vector<Command> &commands);

// What a front end may do around each case's receiver.
struct CaseHooks {
  std::function<void(Receiver &, const Case &)> begin;  // the fresh receiver, before any command
  std::function<void(Receiver &, const Case &)> end;  // its plug-ins ended, before it goes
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
  // Checks every command without running it; throws ScenarioError.
  static void check(const std::vector<Command> &commands);
  // Runs the commands; failed expectations go to out as FAILED lines.
  RunResult run(const std::vector<Command> &commands, std::FILE *out);
  RunResult run(const std::vector<Step> &steps, std::FILE *out);
  // What a run counted until a command could not run.
  RunResult partial() const { return result_; }
  // The step that runs or ran last: where a run that cannot go on stopped.
  size_t at() const { return at_; }

 private:
  friend struct Commands;
  void pass() { ++result_.passed; }
  void fail(int line, const std::string &expected, const std::string &got);
  std::vector<std::string> log_lines();

  Receiver *rx_ = nullptr;
  std::string file_;
  std::string case_;
  std::FILE *out_ = nullptr;
  RunResult result_;
  size_t at_ = 0;
  size_t next_reset_ = 0;
  std::string logfile_ = kDefaultLogFile;
  std::map<std::string, size_t> log_pos_;
  std::map<int, size_t> pts_pos_;
  size_t console_pos_ = 0, violation_pos_ = 0;
  bool have_tapcom_ = false;
  Receiver::TapcomAnswer tapcom_{};
};

}  // namespace tapsim
