/*
 * Runs a scenario once without a fault to count its calls of each fault kind, then once more for
 * every counted call, with that call made to fail. The base run must come first, since its counts
 * set how many runs follow. Hooks around each case arm the fault and gather leaks and violations.
 * A run survives when its fault was injected and no problem was gathered; an expectation that
 * merely fails under a fault does not count against it.
 */
#include "receiver/faults.h"

#include <cstring>

namespace tapsim {

namespace {

struct RunOutcome {
  // While a case runs, this still holds the total of the cases before it, which the begin hook
  // relies on.
  uint64_t calls[static_cast<int>(FaultKind::Count)] = {};
  uint64_t injected = 0;
  bool scenario_error = false;
  RunResult result;
  std::vector<std::string> problems;
};

// The watchdog may keep its firmware data image until it ends, and only an
// image of a valid file: signature, a zero word 8 and every record inside.
bool valid_firmware_dat(const std::string &b) {
  auto word = [&](size_t off) {
    uint32_t w;
    std::memcpy(&w, b.data() + off, 4);
    return w;
  };
  // The length test comes first, since word() checks nothing itself. A file of 716 bytes has room
  // for 20 + 2 * 348, so a word 12 of 2 passes and 3 does not.
  if (b.size() < 20 || word(0) != 0x12345678 || word(8) != 0) return false;
  return word(12) <= (b.size() - 20) / 348;
}

bool kept_by_design(const Receiver &rx, const std::string &plugin, size_t blocks, size_t bytes) {
  if (blocks == 0) return true;
  if (plugin != "Quorvel" || blocks != 1) return false;
  for (const char *dir : {"/ProgramFiles/Settings/Quorvel", "/ProgramFiles/Settings", "/ProgramFiles"}) {
    auto f = rx.read_file(std::string(dir) + "/FirmwareTMS.dat");
    if (f && f->size() == bytes && valid_firmware_dat(*f)) return true;
  }
  return false;
}

// One run of every case; the nth call of kind counts across the cases, as
// the counting run counted them.
RunOutcome run_once(const std::string &file, const std::vector<Case> &cases,
                    Receiver::Options options, FaultKind kind, uint64_t nth, std::FILE *out) {
  RunOutcome o;
  options.disk_dir.clear();
  const int k = static_cast<int>(kind);
  CaseHooks hooks;
  hooks.begin = [&](Receiver &rx, const Case &) {
    // With nth 7 and 5 calls made by the first case, the second case is told to fail its 2nd call.
    // An nth of 0, as in the base run, arms nothing, nor does one that an earlier case has
    // reached.
    if (nth > o.calls[k]) rx.fail_call(kind, nth - o.calls[k]);
  };
  hooks.end = [&](Receiver &rx, const Case &) {
    for (auto &l : rx.leaks())
      if (!kept_by_design(rx, l.plugin, l.blocks, l.bytes))
        o.problems.push_back("at tick " + std::to_string(l.tick) + ": " + l.plugin +
                             " still holds " + std::to_string(l.blocks) + " block(s), " +
                             std::to_string(l.bytes) + " bytes of TAP_MemAlloc memory");
    for (auto &v : rx.violations())
      o.problems.push_back("at tick " + std::to_string(v.tick) + ": " + v.text);
    for (int i = 0; i < static_cast<int>(FaultKind::Count); ++i)
      o.calls[i] += rx.fault_calls(static_cast<FaultKind>(i));
    o.injected += rx.faults_injected();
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
      // The run made fewer such calls than the base run; it is listed as a failure but not counted
      // as injected.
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
  for (auto &f : sweep.failures) std::fprintf(out, "NOT SURVIVED %s: %s\n", file.c_str(), f.c_str());
  std::fprintf(out, "faults injected: %llu, survived: %llu\n",
               static_cast<unsigned long long>(sweep.injected),
               static_cast<unsigned long long>(sweep.survived));
  return sweep;
}

}  // namespace tapsim
