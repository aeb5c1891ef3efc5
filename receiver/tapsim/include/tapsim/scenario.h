// The scenario language of tapsim: one command a line, run against a Receiver.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/receiver.h"
#include "observe/service_words.h"
#include "observe/text.h"

namespace tapsim {

struct Word {
  std::string text;
  bool quoted = false;
};

struct Command {
  int line = 0;
  std::vector<Word> words;
  // For a command that a `use` brought in: the used file, as the scenario
  // names it, and the uses that led there (" (from main.scn:3)"); both empty
  // for a command of the scenario file itself.
  std::string file, from;
};

// Where a command stands, as FAILED lines and errors name it: FILE:LINE, or
// USED:LINE (from FILE:LINE) for a command of a used file.
std::string place_of(const Command &c, const std::string &file);

// Bad syntax, an unknown command, a plug-in that cannot be loaded: the
// scenario cannot be run (exit status 2).
struct ScenarioError : std::runtime_error {
  int line;
  std::string place;  // USED:LINE (from ...) when the line is one of a used file
  ScenarioError(int l, const std::string &what) : std::runtime_error(what), line(l) {}
  ScenarioError(const Command &c, const std::string &what)
      : std::runtime_error(what), line(c.line), place(c.file.empty() ? "" : place_of(c, "")) {}
};

// Splits a scenario text into commands; throws ScenarioError on bad syntax.
// A `use` stays a command of its own (read_scenario replaces it).
std::vector<Command> parse_scenario(const std::string &text);
// Why the scenario file cannot be read (- is standard input), or empty with
// *text its content.
std::string unreadable_scenario(const std::string &file, std::string *text);
// The commands of the scenario file `file` (its text given), every `use FILE`
// replaced by the commands of FILE, read relative to the file that names it;
// throws ScenarioError.
std::vector<Command> read_scenario(const std::string &file, const std::string &text);
// A number of the language: decimal or 0x hex, maybe negative, as 32 bits.
bool parse_number(const std::string &s, uint32_t *out);
// A key of the remote by its name in the key table (Red, V+, ...), or 0.
uint32_t key_code_by_name(const std::string &name);

// What one case counted and said: for a report of each case (--junit).
struct CaseResult {
  std::string name;  // empty: the commands before the first case, or a file without cases
  int passed = 0, failed = 0;
  int status = 0;  // as RunResult's; 2 and up: the run ended in this case
  std::vector<std::string> failures;  // its FAILED lines, without their line feeds
};

struct RunResult {
  int passed = 0;
  int failed = 0;
  int status = 0;  // 0, 1, 2, or a plug-in's crash or hang (plugin_guard.h)
  int error_line = 0;  // status 2 and up: where and why the scenario could not go on
  std::string error_place;  // USED:LINE (from ...) when error_line is one of a used file
  std::string error;
  std::vector<std::string> failures;  // of one case's run: its FAILED lines
  std::vector<CaseResult> cases;  // of run_cases: each case that ran, in order
};

// The watchdog's time stamp, YYYY-MM-DD HH:MM:SS: what `expect log` cuts
// unless a `logfile PATH stamp=N` says otherwise.
constexpr uint32_t kDefaultLogStamp = 19;

// A case of a scenario: the commands after one `case NAME`, run against a
// receiver of their own. The commands before the first `case` form a case
// with an empty name.
class StepContext;
// A command parsed: what running it does (null: nothing, e.g. a declaration
// that only the fault sweep reads).
using Step = std::function<void(StepContext &)>;

// What a scenario allows under a fault sweep's fault. A plug-in may keep one
// block until it ends: the size of a valid firmware data file at one of the
// paths ("faults-may-keep NAME fwdat PATH ..."), or of the given sizes
// ("faults-may-keep NAME block BYTES ..."). A receiver violation may be
// reported whose text holds one of the texts ("faults-may-report "TEXT" ...").
struct FaultAllowance {
  std::string plugin;
  std::vector<std::string> fwdat_paths;
  std::vector<size_t> block_sizes;
};
struct FaultAllowances {
  std::vector<FaultAllowance> keep;
  std::vector<std::string> reports;
};

struct Case {
  std::string name;
  int line = 0;  // of its `case` command
  std::vector<Command> commands;
  std::vector<Step> steps;  // one for each command
  // What its commands declare, as they are parsed: the plug-ins its loads
  // name, the plug-in names its other commands use, its fault allowances.
  std::set<std::string> loads;
  struct Named {
    std::string word;
    Command command;
  };
  std::vector<Named> named;
  FaultAllowances allowances;
};

// The language, one row per usage: what --help and the guide list.
struct CommandSpec {
  const char *group;  // "The receiver", "Expectations", ...
  const char *name;  // "run", "expect reset"
  const char *usage;
  const char *summary;
  // The step of the command, and what it declares into its case; null: not
  // a command of a case (`case`, `use`).
  Step (*parse)(const Command &, Case &);
};
std::vector<CommandSpec> command_table();
// The usages of the command `name` in the table, joined by " or ".
std::string usage_of(const std::string &name);
// A plug-in as the scenario names it (a built plug-in or a file, with or
// without ".tap"): the name of its row.
std::string plugin_name(const std::string &word);
// Parses one command of case k into its step; throws ScenarioError.
Step parse_command(const Command &c, Case &k);

// Splits the commands into cases and checks every one of them, each plug-in
// name among them against the loads of its case; throws ScenarioError.
std::vector<Case> split_cases(const std::vector<Command> &commands);

// What a run does with a rule of the receiver that a plug-in broke and with
// the TAP_MemAlloc memory of a plug-in that ended while it still held it:
// each is told on `warnings` (null: not told) with the scenario line that
// ran, or with `strict` is a failed expectation there instead. What a
// resident plug-in holds when the receiver shuts down at a case's end is no
// finding: it never ended, it was switched off.
struct Findings {
  std::FILE *warnings = nullptr;
  bool strict = false;
};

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
                    const Receiver::Options &options, std::FILE *out, const CaseHooks &hooks = {},
                    const Findings &findings = {});

// What a case's steps see as they run: its receiver, the expectations'
// count, and the cursors that the expectations read and move.
class StepContext {
 public:
  Receiver &rx() { return *rx_; }
  const std::string &file() const { return file_; }
  void pass() { ++result_.passed; }
  // A failed expectation of the command at `line`, as a FAILED line.
  void fail(int line, const std::string &expected, const std::string &got);
  // The log file's lines as expect log reads them.
  std::vector<std::string> log_lines();

  size_t next_reset = 0;
  std::string logfile = kDefaultLogFile;
  // `expect log` cuts this many characters of stamp and the blank behind
  // them (0: no stamp, nothing cut)
  uint32_t stamp = kDefaultLogStamp;
  std::map<std::string, size_t> log_pos;
  std::map<int, size_t> pts_pos;
  size_t console_pos = 0, violation_pos = 0;
  bool have_tapcom = false;
  Receiver::TapcomAnswer tapcom{};

 protected:
  StepContext(Receiver &rx, std::string file_name, std::string case_name)
      : rx_(&rx), file_(std::move(file_name)), case_(std::move(case_name)) {}
  void fail_at(const std::string &place, const std::string &expected, const std::string &got);

  Receiver *rx_ = nullptr;
  std::string file_;
  std::string case_;
  std::FILE *out_ = nullptr;
  RunResult result_;
  size_t at_ = 0;
  const Case *case_commands_ = nullptr;  // of the run, for the place of a failure
};

class ScenarioRunner : private StepContext {
 public:
  ScenarioRunner(Receiver &rx, std::string file_name, std::string case_name = {},
                 Findings findings = {})
      : StepContext(rx, std::move(file_name), std::move(case_name)), findings_(findings) {}
  // Runs the commands; failed expectations go to out as FAILED lines.
  RunResult run(const Case &k, std::FILE *out);
  // What a run counted until a command could not run.
  RunResult partial() const { return result_; }
  // The step that runs or ran last: where a run that cannot go on stopped.
  size_t at() const { return at_; }
  // Tells the findings that came since the last call, at the step that runs
  // (after the last step: at it, as the case's end); `shut_down`: the
  // receiver has ended its resident plug-ins, whose memory is no finding.
  // Returns how many failed expectations it added.
  int tell_findings(bool shut_down);
  // Ends the run at a plug-in's crash or hang: what came before it is told,
  // what the plug-in held when it stopped is the crash's, not a leak beside it.
  void stopped(const PluginStopped &e);

 private:
  Findings findings_;
  size_t told_violations_ = 0, told_leaks_ = 0;
};

}  // namespace tapsim
