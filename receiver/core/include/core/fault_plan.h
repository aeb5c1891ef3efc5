// The fault plan: every call a plan can fail is counted by its kind, and the
// call that the plan names fails (with FaultMode::From every later one of its
// kind too).
#pragma once

#include <cstdint>

#include "observe/events.h"

namespace tapsim {

class FaultPlan {
 public:
  uint64_t calls(FaultKind k) const { return kinds_[index(k)].calls; }
  // The nth call (1-based) of kind k fails; 0: none.
  void fail(FaultKind k, uint64_t nth, FaultMode mode);
  // Counts a call of kind k; true when it is to fail.
  bool next_fails(FaultKind k);
  uint64_t injected() const { return injected_; }

 private:
  struct Kind {
    uint64_t calls = 0;
    uint64_t fail_at = 0;
    FaultMode mode = FaultMode::Once;
  };
  static int index(FaultKind k) { return static_cast<int>(k); }
  Kind kinds_[static_cast<int>(FaultKind::Count)];
  uint64_t injected_ = 0;
};

}  // namespace tapsim
