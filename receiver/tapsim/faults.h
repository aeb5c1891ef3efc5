// Fault sweep: a scenario run once to count the calls that can fail, then
// once more for each of those calls with exactly that one failing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "receiver/core/receiver.h"
#include "receiver/tapsim/scenario.h"

namespace tapsim {

struct FaultSweep {
  uint64_t injected = 0;
  uint64_t survived = 0;
  std::vector<std::string> failures;  // one line per fault that was not survived
};

// Every run gets a fresh receiver built from `options` (its own temporary
// disk unless options.disk_dir is set, which a sweep ignores). What a run
// must show: no receiver violation and no TAP_MemAlloc block left when a
// plug-in ends, except what the scenario allows with faults-may-keep. The
// scenario's own expectations are checked only
// in the counting run; under a fault another outcome is often the right one.
FaultSweep run_fault_sweep(const std::string &file, const std::vector<Case> &cases,
                           Receiver::Options options, std::FILE *out);

}  // namespace tapsim
