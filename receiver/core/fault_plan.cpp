/*
 * Counts calls by kind and picks those to fail: with fail_at 3, Once hits call 3, From also 4 and
 * later.
 */
#include "core/fault_plan.h"

namespace tapsim {

void FaultPlan::fail(FaultKind k, uint64_t nth, FaultMode mode) {
  kinds_[index(k)].fail_at = nth;
  kinds_[index(k)].mode = mode;
}

bool FaultPlan::next_fails(FaultKind k) {
  Kind &c = kinds_[index(k)];
  ++c.calls;
  const bool hit = c.mode == FaultMode::Once ? c.calls == c.fail_at : c.calls >= c.fail_at;
  if (c.fail_at == 0 || !hit) return false;
  ++injected_;
  return true;
}

}  // namespace tapsim
