// The cases of a scenario and their run: a fresh receiver for each case, its
// steps one after the other, the FAILED lines of its expectations.
#include "tapsim/scenario.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "core/plugin_guard.h"

namespace tapsim {

// The place starts as plain FILE:LINE and is replaced by place_of only when the command at at_ has
// the same line number, so a failure in a used file names that file and the uses that led to it.
void StepContext::fail(int line, const std::string &expected, const std::string &got) {
  // the command that runs: a used file's names that file
  std::string place = file_ + ":" + std::to_string(line);
  // After the last step at_ equals the number of commands, so the bound is checked before the
  // command is read.
  if (case_commands_ && at_ < case_commands_->commands.size() &&
      case_commands_->commands[at_].line == line)
    place = place_of(case_commands_->commands[at_], file_);
  fail_at(place, expected, got);
}

void StepContext::fail_at(const std::string &place, const std::string &expected,
                          const std::string &got) {
  ++result_.failed;
  // Without an output stream the failure still counts, but its text is neither printed nor kept in
  // failures.
  if (!out_) return;
  std::string line = "FAILED " + place + (case_.empty() ? "" : " [" + case_ + "]") + ": " +
                     expected + ", got " + got;
  std::fprintf(out_, "%s\n", line.c_str());
  result_.failures.push_back(std::move(line));
}

// The two told_ counters are cursors into the receiver's growing lists, so repeated calls tell
// each finding once. They move on even when findings are neither strict nor printed.
int ScenarioRunner::tell_findings(bool shut_down) {
  const std::vector<Violation> &violations = rx_->violations();
  const std::vector<Leak> &leaks = rx_->leaks();
  // Jumps over every leak not told yet, so leaks that do count must be told by a call with false
  // before the receiver shuts down.
  if (shut_down) told_leaks_ = leaks.size();
  if (told_violations_ == violations.size() && told_leaks_ == leaks.size()) return 0;
  // the step that ran them; after the last step, the last one, as the
  // case's end
  std::string place = file_ + ":" + std::to_string(case_commands_ ? case_commands_->line : 0);
  // After a run of 3 commands at_ is 3, and the minimum picks index 2, the last command. A case
  // without commands falls back to the line of its `case`.
  if (case_commands_ && !case_commands_->commands.empty())
    place = place_of(case_commands_->commands[std::min(at_, case_commands_->commands.size() - 1)],
                     file_);
  const int failed = result_.failed;
  auto tell = [&](const std::string &expected, const std::string &got) {
    if (findings_.strict) {
      fail_at(place, expected + " (--strict)", got);
    } else if (findings_.warnings) {
      // after what the run printed so far, so that the lines keep their order
      if (out_) std::fflush(out_);
      std::fprintf(findings_.warnings, "WARNING %s%s: %s\n", place.c_str(),
                   case_.empty() ? "" : (" [" + case_ + "]").c_str(), got.c_str());
    }
  };
  for (; told_violations_ < violations.size(); ++told_violations_) {
    const Violation &v = violations[told_violations_];
    tell("no receiver violation by " + v.plugin, v.text + " at tick " + std::to_string(v.tick));
  }
  for (; told_leaks_ < leaks.size(); ++told_leaks_) {
    const Leak &l = leaks[told_leaks_];
    tell(l.plugin + " to end holding no TAP_MemAlloc memory",
         l.plugin + " ended holding " + std::to_string(l.blocks) + " block(s), " +
             std::to_string(l.bytes) + " bytes of TAP_MemAlloc memory at tick " +
             std::to_string(l.tick));
  }
  return result_.failed - failed;
}

// The order matters: pending findings are told first, then the receiver records the stop, and the
// leak cursor is moved past whatever that added.
void ScenarioRunner::stopped(const PluginStopped &e) {
  tell_findings(false);
  rx_->stopped(e);
  told_leaks_ = rx_->leaks().size();
}

std::vector<std::string> StepContext::log_lines() {
  std::vector<std::string> lines;
  // A log file that cannot be read gives no lines, the same as an empty one.
  auto content = rx_->read_file(logfile);
  if (!content) return lines;
  size_t p = 0;
  while (p < content->size()) {
    size_t e = content->find('\n', p);
    // A last line without a line feed is still a line, while a final line feed adds no empty one:
    // "a\nb" and "a\nb\n" both give two lines.
    if (e == std::string::npos) {
      lines.push_back(content->substr(p));
      break;
    }
    // a line that ends in CR LF (a plug-in's own log) ends before the CR
    const size_t end = e > p && (*content)[e - 1] == '\r' ? e - 1 : e;
    // For "ab\r\n" at p = 0, e is 3 and end is 2, which leaves "ab". An empty line has e equal to
    // p, so the character before it is not looked at.
    lines.push_back(content->substr(p, end - p));
    p = e + 1;
  }
  return lines;
}

RunResult ScenarioRunner::run(const Case &k, std::FILE *out) {
  out_ = out;
  result_ = {};
  case_commands_ = &k;
  const std::vector<Step> &steps = k.steps;
  // The index is a member so that at() still names the step after an exception has left this loop;
  // partial() likewise reads the counts from result_.
  for (at_ = 0; at_ < steps.size(); ++at_) {
    if (steps[at_]) steps[at_](static_cast<StepContext &>(*this));
    tell_findings(false);
  }
  result_.status = result_.failed ? 1 : 0;
  return result_;
}

std::vector<Case> split_cases(const std::vector<Command> &commands) {
  // Starts with one unnamed case to take the commands before the first `case`. It is dropped below
  // if it stayed empty and a named case follows, so the result holds at least one case.
  std::vector<Case> cases(1);
  std::set<std::string> names;
  for (const Command &c : commands) {
    if (c.words[0].text != "case") {
      cases.back().commands.push_back(c);
      continue;
    }
    if (c.words.size() != 2 || c.words[1].quoted)
      throw ScenarioError(c, "case: one word, not quoted; usage: " + usage_of("case"));
    const std::string &n = c.words[1].text;
    // the name is a folder of the disk with --disk
    if (n == "." || n == ".." || n.find('/') != std::string::npos)
      throw ScenarioError(c, "case: a name that is not a folder name: " + n);
    if (!names.insert(n).second) throw ScenarioError(c, "case: a second case " + n);
    cases.emplace_back();
    cases.back().name = n;
    cases.back().line = c.line;
  }
  if (cases.front().commands.empty() && cases.size() > 1) cases.erase(cases.begin());
  for (Case &k : cases) {
    for (const Command &c : k.commands) {
      try {
        // Null steps are stored too, which keeps steps[i] matched to commands[i]; the runner uses
        // at_ as an index into both.
        k.steps.push_back(parse_command(c, k));
      } catch (ScenarioError &e) {
        // The parsers often throw with a line number alone; the command is at hand here, so the
        // used file's place is added before the error goes on.
        if (e.place.empty() && !c.file.empty()) e.place = place_of(c, "");
        throw;
      }
    }
    // Checked once the whole case is parsed, so a command may name a plug-in whose load comes
    // later in the same case.
    for (const Case::Named &n : k.named)
      if (!k.loads.count(plugin_name(n.word)))
        throw ScenarioError(n.command,
                            "no load of " + n.word + (k.name.empty() ? "" : " in case " + k.name));
  }
  return cases;
}

RunResult run_cases(const std::string &file, const std::vector<Case> &cases,
                    const Receiver::Options &options, std::FILE *out, const CaseHooks &hooks,
                    const Findings &findings) {
  RunResult total;
  for (const Case &k : cases) {
    Receiver::Options o = options;
    if (!o.disk_dir.empty() && !k.name.empty())
      o.disk_dir = (std::filesystem::path(o.disk_dir) / k.name).string();
    Receiver rx(o);
    if (hooks.begin) hooks.begin(rx, k);
    ScenarioRunner runner(rx, file, k.name, findings);
    RunResult r;
    try {
      r = runner.run(k, out);
    } catch (const ScenarioError &e) {
      r = runner.partial();
      r.status = 2;
      r.error_line = e.line;
      r.error_place = e.place;
      // The error carries only a line, so the place is taken from the current command only if
      // their line numbers agree.
      if (e.place.empty() && runner.at() < k.commands.size() &&
          k.commands[runner.at()].line == e.line && !k.commands[runner.at()].file.empty())
        r.error_place = place_of(k.commands[runner.at()], file);
      r.error = e.what();
    } catch (const PluginStopped &e) {
      runner.stopped(e);
      r = runner.partial();
      r.status = e.status();
      // A stop after the last step has no current command and is put at the line of the `case`.
      r.error_line = runner.at() < k.commands.size() ? k.commands[runner.at()].line : k.line;
      if (runner.at() < k.commands.size() && !k.commands[runner.at()].file.empty())
        r.error_place = place_of(k.commands[runner.at()], file);
      r.error = e.what();
    } catch (const std::exception &e) {
      // what the host refused (a folder of the disk it may not read, ...)
      r = runner.partial();
      r.status = 2;
      r.error_line = runner.at() < k.commands.size() ? k.commands[runner.at()].line : k.line;
      if (runner.at() < k.commands.size() && !k.commands[runner.at()].file.empty())
        r.error_place = place_of(k.commands[runner.at()], file);
      r.error = std::string("the receiver cannot go on: ") + e.what();
    }
    // what the step that stopped the run and the shutdown did
    r.failed += runner.tell_findings(false);
    // Findings still pending must be told before this, because the call after it skips untold
    // leaks; violations that come up during the shutdown are still told.
    rx.shutdown();
    r.failed += runner.tell_findings(true);
    if (hooks.end) hooks.end(rx, k);
    total.passed += r.passed;
    total.failed += r.failed;
    total.cases.push_back({k.name, r.passed, r.failed, r.status, std::move(r.failures)});
    // Later cases get no entry in total.cases, which is how junit_suite knows to report them as
    // skipped.
    if (r.status >= 2) {
      total.status = r.status;
      total.error_line = r.error_line;
      total.error_place = r.error_place;
      total.error = r.error;
      return total;
    }
  }
  total.status = total.failed ? 1 : 0;
  return total;
}

}  // namespace tapsim
