/*
 * Judges how plug-ins behave when receiver calls fail. run_fault_sweep first calls run_once
 * without a fault, because the call counts of that run decide which calls chosen_calls picks; then
 * it makes one run for each picked call and mode. run_once hooks a Watch into the receiver of each
 * case, and its end hook weighs the leaks and violations seen there against what the case allows.
 * A run survives when its list of problems stays empty, whatever its expectations gave.
 */
#include "receiver/tapsim/faults.h"

#include <cstring>
#include <random>
#include <set>

#include "platform/firmware_dat.h"

namespace tapsim {

namespace {

struct RunOutcome {
  uint64_t calls[static_cast<int>(FaultKind::Count)] = {};
  uint64_t injected = 0;
  bool scenario_error = false;
  RunResult result;
  // The sweep reports only the first entry of a failing run, so the cause of a stop is put at the
  // front.
  std::vector<std::string> problems;
};

// What a scenario allows under a fault. A plug-in may keep one block until
// it ends: the size of a valid firmware data file at one of the paths
// ("faults-may-keep NAME fwdat PATH ..."), or of the given sizes
// ("faults-may-keep NAME block BYTES ..."). A receiver violation may be
// reported whose text holds one of the texts ("faults-may-report "TEXT" ...").
struct Allowance {
  std::string plugin;
  std::vector<std::string> fwdat_paths;
  std::vector<size_t> block_sizes;
};

struct Allowances {
  std::vector<Allowance> keep;
  std::vector<std::string> reports;
};

// The size is tested first so that no header word is read past the end of a short file. memcpy is
// used because the bytes of a string need not be aligned for a uint32_t.
bool valid_firmware_dat(const std::string &b) {
  auto word = [&](size_t off) {
    uint32_t w;
    std::memcpy(&w, b.data() + off, 4);
    return w;
  };
  if (b.size() < FWDAT_HEADER_SIZE || word(FWDAT_HEADER_SIGNATURE) != FWDAT_SIGNATURE ||
      word(FWDAT_HEADER_ZERO) != 0)
    return false;
  return FWDAT_RecordsFit(static_cast<dword>(b.size()), word(FWDAT_HEADER_COUNT));
}

// Reads the words without checking them, since split_cases has parsed the same commands and
// refused a faults-may-keep with fewer than three arguments. words[1] is the plug-in, words[2] the
// form, and the values start at words[3].
Allowances allowances(const Case &k) {
  Allowances out;
  for (const Command &c : k.commands) {
    const std::string &cmd = c.words[0].text;
    if (cmd == "faults-may-keep") {
      Allowance a{c.words[1].text, {}, {}};
      const bool fwdat = c.words[2].text == "fwdat";
      for (size_t i = 3; i < c.words.size(); ++i) {
        uint32_t v = 0;
        if (fwdat)
          a.fwdat_paths.push_back(c.words[i].text);
        else if (parse_number(c.words[i].text, &v))
          a.block_sizes.push_back(v);
      }
      out.keep.push_back(a);
    } else if (cmd == "faults-may-report") {
      for (size_t i = 1; i < c.words.size(); ++i) out.reports.push_back(c.words[i].text);
    }
  }
  return out;
}

bool allowed(const Receiver &rx, const Allowances &allow, std::string_view plugin, size_t blocks,
             size_t bytes) {
  // An allowance covers exactly one block. Two are refused even if each had a permitted size,
  // because only their total is known here.
  if (blocks == 0) return true;
  if (blocks != 1) return false;
  for (const Allowance &a : allow.keep) {
    if (a.plugin != plugin) continue;
    for (size_t size : a.block_sizes)
      if (size == bytes) return true;
    for (const std::string &path : a.fwdat_paths) {
      auto f = rx.read_file(path);
      if (f && f->size() == bytes && valid_firmware_dat(*f)) return true;
    }
  }
  return false;
}

bool reported_allowed(const Allowances &allow, const std::string &text) {
  for (const std::string &t : allow.reports)
    if (text.find(t) != std::string::npos) return true;
  return false;
}

// What a run must show, read from the receiver's events: the memory a
// plug-in held when it ended and every violation, in order.
class Watch : public Subscriber {
 public:
  void on(const Event &e) override {
    if (auto *l = std::get_if<event::Leaked>(&e.body))
      leaks.push_back({e.tick, std::string(l->plugin), l->blocks, l->bytes});
    else if (auto *v = std::get_if<event::Violation>(&e.body))
      problems.push_back({e.tick, std::string(v->text)});
    else if (std::holds_alternative<event::FaultInjected>(e.body))
      ++injected;
  }
  struct Leak {
    uint32_t tick;
    std::string plugin;
    size_t blocks, bytes;
  };
  std::vector<Leak> leaks;
  struct Problem {
    uint32_t tick;
    std::string text;
  };
  std::vector<Problem> problems;
  uint64_t injected = 0;
};

// One run of every case; the nth call of kind counts across the cases, as
// the counting run counted them.
RunOutcome run_once(const std::string &file, const std::vector<Case> &cases,
                    Receiver::Options options, FaultKind kind, uint64_t nth, FaultMode mode,
                    std::FILE *out) {
  RunOutcome o;
  options.disk_dir.clear();
  const int k = static_cast<int>(kind);
  CaseHooks hooks;
  Watch watch;
  hooks.begin = [&](Receiver &rx, const Case &) {
    // One Watch serves all cases, so the records of the case before must go; otherwise the end
    // hook would report and count them again.
    watch = Watch();
    rx.subscribe(&watch);
    // The calls of earlier cases are subtracted because each receiver counts from its own start.
    // With nth 5 and 3 calls in the first case, that case arms call 5 and never reaches it, and
    // the second arms call 2. Once the sum has reached nth, Once arms nothing more, while From
    // fails the calls of later cases from their first one. With nth 0 nothing is armed.
    if (nth > o.calls[k])
      rx.fail_call(kind, nth - o.calls[k], mode);
    else if (nth != 0 && mode == FaultMode::From)
      rx.fail_call(kind, 1, mode);
  };
  hooks.end = [&](Receiver &rx, const Case &c) {
    rx.unsubscribe(&watch);
    const auto allow = allowances(c);
    // run_cases calls this hook after shutdown, so plug-ins that were still loaded have reported
    // their leaks too. faults-may-keep applies in every run, the counting run included.
    for (auto &l : watch.leaks)
      if (!allowed(rx, allow, l.plugin, l.blocks, l.bytes))
        o.problems.push_back("at tick " + std::to_string(l.tick) + ": " + l.plugin +
                             " still holds " + std::to_string(l.blocks) + " block(s), " +
                             std::to_string(l.bytes) + " bytes of TAP_MemAlloc memory");
    // nth 0 marks the counting run, where no violation is excused.
    for (auto &p : watch.problems)
      if (nth == 0 || !reported_allowed(allow, p.text))
        o.problems.push_back("at tick " + std::to_string(p.tick) + ": " + p.text);
    for (int i = 0; i < static_cast<int>(FaultKind::Count); ++i)
      o.calls[i] += rx.fault_calls(static_cast<FaultKind>(i));
    o.injected += watch.injected;
  };
  o.result = run_cases(file, cases, options, out, hooks);
  if (o.result.status >= 2) {
    // what stopped the run first: a plug-in's crash leaves its memory behind too
    o.scenario_error = o.result.status == 2;
    o.problems.insert(o.problems.begin(),
                      "line " + std::to_string(o.result.error_line) + ": " + o.result.error);
  }
  return o;
}

// The calls of one kind that a sweep fails: all of them, or a sample that
// always holds the first and the last.
std::vector<uint64_t> chosen_calls(uint64_t calls, const SweepPlan &plan, FaultKind kind,
                                   FaultMode mode) {
  std::vector<uint64_t> out;
  if (plan.sample == 0 || calls <= plan.sample) {
    for (uint64_t n = 1; n <= calls; ++n) out.push_back(n);
    return out;
  }
  std::set<uint64_t> pick{1, calls};
  // Kind and mode go into the seed so that each pair gets its own repeatable draw. The set drops
  // duplicates, so the loop draws until enough different calls are in it: 10 calls with sample 4
  // give 1, 10 and two others from 2 to 9, in rising order.
  std::mt19937_64 rng(plan.seed * 1000003u + static_cast<uint64_t>(kind) * 31u +
                      static_cast<uint64_t>(mode));
  std::uniform_int_distribution<uint64_t> any(2, calls - 1);
  while (pick.size() < plan.sample) pick.insert(any(rng));
  return {pick.begin(), pick.end()};
}

}  // namespace

FaultSweep run_fault_sweep(const std::string &file, const std::vector<Case> &cases,
                           Receiver::Options options, std::FILE *out, const SweepPlan &plan) {
  FaultSweep sweep;
  std::FILE *quiet = std::fopen("/dev/null", "w");
  // With nth 0 the kind and mode passed here have no effect.
  RunOutcome base = run_once(file, cases, options, FaultKind::MemAlloc, 0, FaultMode::Once, quiet);
  // Without a fault the scenario must hold and be clean, or the sweep
  // measures nothing.
  auto stopped = [&](const RunOutcome &o) {
    if (o.result.status > 2 && !sweep.stopped) sweep.stopped = o.result.status;
  };
  stopped(base);
  // baseline_fails excuses failed expectations only; a scenario error, a leak or a violation still
  // counts. The sweep goes on after recording the failure.
  if ((base.result.failed && !plan.baseline_fails) || base.scenario_error ||
      !base.problems.empty()) {
    sweep.failures.push_back("without a fault: " + std::to_string(base.result.failed) +
                             " expectation(s) failed" +
                             (base.problems.empty() ? "" : ", " + base.problems.front()));
  }
  for (FaultMode mode : plan.modes) {
    uint64_t injected = 0, survived = 0;
    for (int k = 0; k < static_cast<int>(FaultKind::Count); ++k) {
      FaultKind kind = static_cast<FaultKind>(k);
      const std::vector<uint64_t> calls = chosen_calls(base.calls[k], plan, kind, mode);
      std::fprintf(out, "%s %s: %llu call(s), %zu failed in turn\n", fault_mode_name(mode),
                   fault_kind_name(kind), static_cast<unsigned long long>(base.calls[k]),
                   calls.size());
      for (uint64_t n : calls) {
        RunOutcome o = run_once(file, cases, options, kind, n, mode, quiet);
        stopped(o);
        const std::string what = std::string(fault_mode_name(mode)) + " " + fault_kind_name(kind) +
                                 " call " + std::to_string(n);
        // A run that never reached its call has tested nothing, so it is listed as a failure and
        // left out of both totals.
        if (o.injected == 0) {
          sweep.failures.push_back(what + ": never made under the fault");
          continue;
        }
        // Counts runs, not failed calls: a run in From mode may fail many calls and still adds
        // one.
        ++injected;
        if (o.problems.empty())
          ++survived;
        else
          sweep.failures.push_back(what + " fails: " + o.problems.front());
      }
    }
    std::fprintf(out, "%s: faults injected: %llu, survived: %llu\n", fault_mode_name(mode),
                 static_cast<unsigned long long>(injected),
                 static_cast<unsigned long long>(survived));
    sweep.injected += injected;
    sweep.survived += survived;
  }
  if (quiet) std::fclose(quiet);
  for (auto &f : sweep.failures)
    std::fprintf(out, "NOT SURVIVED %s: %s\n", file.c_str(), f.c_str());
  std::fprintf(out, "faults injected: %llu, survived: %llu\n",
               static_cast<unsigned long long>(sweep.injected),
               static_cast<unsigned long long>(sweep.survived));
  return sweep;
}

}  // namespace tapsim
