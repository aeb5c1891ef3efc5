// Fault sweep: a scenario run once to count the calls that can fail, then
// once more for each of those calls with that one failing (FaultMode::Once)
// or with it and every later call of its kind failing (FaultMode::From).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "receiver/core/receiver.h"
#include "receiver/tapsim/scenario.h"

namespace tapsim {

// Which faults a sweep injects: the modes, and for each kind of call at most
// `sample` of its calls (the first, the last and the rest drawn with `seed`),
// or every call when `sample` is 0 or the kind has no more calls than that.
struct SweepPlan {
  std::vector<FaultMode> modes{FaultMode::Once};
  uint64_t sample = 0;
  uint64_t seed = 1;
  // the scenario is meant to fail some expectations without a fault
  bool baseline_fails = false;
};

struct FaultSweep {
  uint64_t injected = 0;
  uint64_t survived = 0;
  std::vector<std::string> failures;  // one line per fault that was not survived
  int stopped = 0;  // a plug-in crashed or hung in a run: that run's status
};

// Every run gets a fresh receiver built from `options` (its own temporary
// disk unless options.disk_dir is set, which a sweep ignores). What a run
// must show: no receiver violation and no TAP_MemAlloc block left when a
// plug-in ends, except what the scenario allows with faults-may-keep and
// faults-may-report. The
// scenario's own expectations are checked only
// in the counting run; under a fault another outcome is often the right one.
FaultSweep run_fault_sweep(const std::string &file, const std::vector<Case> &cases,
                           Receiver::Options options, std::FILE *out, const SweepPlan &plan = {});

}  // namespace tapsim
