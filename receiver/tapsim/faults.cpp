#include "receiver/tapsim/faults.h"

#include <cstring>

#include "platform/firmware_dat.h"

namespace tapsim {

namespace {

struct RunOutcome {
  uint64_t calls[static_cast<int>(FaultKind::Count)] = {};
  uint64_t injected = 0;
  bool scenario_error = false;
  RunResult result;
  std::vector<std::string> problems;
};

// What a scenario allows a plug-in to keep under a fault: one block the size
// of a valid firmware data file at one of the paths, the image a plug-in may
// keep until it ends ("faults-may-keep NAME fwdat PATH ...").
struct Allowance {
  std::string plugin;
  std::vector<std::string> fwdat_paths;
};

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

std::vector<Allowance> allowances(const Case &k) {
  std::vector<Allowance> out;
  for (const Command &c : k.commands)
    if (c.words[0].text == "faults-may-keep") {
      Allowance a{c.words[1].text, {}};
      for (size_t i = 3; i < c.words.size(); ++i) a.fwdat_paths.push_back(c.words[i].text);
      out.push_back(a);
    }
  return out;
}

bool allowed(const Receiver &rx, const std::vector<Allowance> &allow, std::string_view plugin,
             size_t blocks, size_t bytes) {
  if (blocks == 0) return true;
  if (blocks != 1) return false;
  for (const Allowance &a : allow) {
    if (a.plugin != plugin) continue;
    for (const std::string &path : a.fwdat_paths) {
      auto f = rx.read_file(path);
      if (f && f->size() == bytes && valid_firmware_dat(*f)) return true;
    }
  }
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
      problems.push_back("at tick " + std::to_string(e.tick) + ": " + std::string(v->text));
    else if (std::holds_alternative<event::FaultInjected>(e.body))
      ++injected;
  }
  struct Leak {
    uint32_t tick;
    std::string plugin;
    size_t blocks, bytes;
  };
  std::vector<Leak> leaks;
  std::vector<std::string> problems;
  uint64_t injected = 0;
};

// One run of every case; the nth call of kind counts across the cases, as
// the counting run counted them.
RunOutcome run_once(const std::string &file, const std::vector<Case> &cases,
                    Receiver::Options options, FaultKind kind, uint64_t nth, std::FILE *out) {
  RunOutcome o;
  options.disk_dir.clear();
  const int k = static_cast<int>(kind);
  CaseHooks hooks;
  Watch watch;
  hooks.begin = [&](Receiver &rx, const Case &) {
    watch = Watch();
    rx.subscribe(&watch);
    if (nth > o.calls[k]) rx.fail_call(kind, nth - o.calls[k]);
  };
  hooks.end = [&](Receiver &rx, const Case &c) {
    rx.unsubscribe(&watch);
    const auto allow = allowances(c);
    for (auto &l : watch.leaks)
      if (!allowed(rx, allow, l.plugin, l.blocks, l.bytes))
        o.problems.push_back("at tick " + std::to_string(l.tick) + ": " + l.plugin +
                             " still holds " + std::to_string(l.blocks) + " block(s), " +
                             std::to_string(l.bytes) + " bytes of TAP_MemAlloc memory");
    o.problems.insert(o.problems.end(), watch.problems.begin(), watch.problems.end());
    for (int i = 0; i < static_cast<int>(FaultKind::Count); ++i)
      o.calls[i] += rx.fault_calls(static_cast<FaultKind>(i));
    o.injected += watch.injected;
  };
  o.result = run_cases(file, cases, options, out, hooks);
  if (o.result.status == 2) {
    o.scenario_error = true;
    o.problems.push_back("line " + std::to_string(o.result.error_line) + ": " + o.result.error);
  }
  return o;
}

}  // namespace

FaultSweep run_fault_sweep(const std::string &file, const std::vector<Case> &cases,
                           Receiver::Options options, std::FILE *out) {
  FaultSweep sweep;
  std::FILE *quiet = std::fopen("/dev/null", "w");
  RunOutcome base = run_once(file, cases, options, FaultKind::MemAlloc, 0, quiet);
  // Without a fault the scenario must hold and be clean, or the sweep
  // measures nothing.
  if (base.result.failed || base.scenario_error || !base.problems.empty()) {
    sweep.failures.push_back("without a fault: " + std::to_string(base.result.failed) +
                             " expectation(s) failed" +
                             (base.problems.empty() ? "" : ", " + base.problems.front()));
  }
  for (int k = 0; k < static_cast<int>(FaultKind::Count); ++k) {
    FaultKind kind = static_cast<FaultKind>(k);
    std::fprintf(out, "%s: %llu call(s)\n", fault_kind_name(kind),
                 static_cast<unsigned long long>(base.calls[k]));
    for (uint64_t n = 1; n <= base.calls[k]; ++n) {
      RunOutcome o = run_once(file, cases, options, kind, n, quiet);
      if (o.injected == 0) {
        sweep.failures.push_back(std::string(fault_kind_name(kind)) + " call " + std::to_string(n) +
                                 ": never made under the fault");
        continue;
      }
      ++sweep.injected;
      if (o.problems.empty()) {
        ++sweep.survived;
      } else {
        sweep.failures.push_back(std::string(fault_kind_name(kind)) + " call " + std::to_string(n) +
                                 " fails: " + o.problems.front());
      }
    }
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
