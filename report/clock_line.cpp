#include "report/clock_line.h"

#include <algorithm>

#include "observe/calendar.h"

namespace quorvel_log {

using tapsim::clock_was_set;

void ClockLine::on_line(uint64_t line, int64_t stamp) {
  // The lines of one second share its tick: only a new stamp moves the
  // clock line (rain fade writes a hundred lines a second).
  if (!seen || stamp != prev_) step_to(line, stamp);
  const bool set = prev_set_;
  // the span: set stamps once one is seen
  if (!set) {
    if (unset_lines++ == 0) first_unset_line = line, first_unset_stamp = stamp;
  }
  if (!seen || (set && !any_set_)) {
    first_line = line;
    first_stamp = stamp;
  }
  if (!seen || set || !any_set_) {
    last_line = line;
    last_stamp = stamp;
  }
  seen = true;
  any_set_ = any_set_ || set;
}

void ClockLine::step_to(uint64_t line, int64_t stamp) {
  const bool set = clock_was_set(stamp);
  if (!keep_pieces_) {
    prev_ = stamp;
    prev_set_ = set;
    return;
  }
  if (pieces_.empty()) {
    pieces_.push_back({line, 0, stamp});
  } else {
    const int64_t step = stamp - prev_;
    const bool was_set = prev_set_;
    // Lines of a clock not set, or set back, and then the clock where it
    // stood before: the time line goes on from there, as the clock does,
    // and the lines between are drawn just before.
    const bool resumes = set && high_ != INT64_MIN && stamp >= high_ && stamp - high_ <= kJump &&
                         (!was_set || prev_ < high_ - kBackDated);
    if (resumes) {
      const int64_t at = main_tick_ + (stamp - high_);
      const int64_t shift = at - 1 - last_tick_;
      if (shift > 0)
        for (size_t i = pieces_.size(); i-- > main_piece_ + 1;) pieces_[i].tick += shift;
      last_tick_ += std::max<int64_t>(0, shift);
      pieces_.push_back({line, std::max(at, last_tick_ + 1), stamp});
    } else if (set != was_set || step < 0 || step > kJump) {
      pieces_.push_back({line, last_tick_ + 1, stamp});
    }
  }
  last_tick_ = pieces_.back().tick + (stamp - pieces_.back().stamp);
  prev_ = stamp;
  prev_set_ = set;
  if (set && stamp >= high_) {
    high_ = stamp;
    main_tick_ = last_tick_;
    main_piece_ = pieces_.size() - 1;
  }
}

int64_t ClockLine::tick(uint64_t line, int64_t stamp) const {
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), line,
                             [](uint64_t l, const Piece &p) { return l < p.line; });
  if (it == pieces_.begin()) return 0;
  --it;
  return it->tick + (stamp - it->stamp);
}

int64_t ClockLine::clock_at(int64_t tick) const {
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), tick,
                             [](int64_t t, const Piece &p) { return t < p.tick; });
  if (it == pieces_.begin()) return pieces_.empty() ? tick : pieces_.front().stamp + tick;
  --it;
  return it->stamp + (tick - it->tick);
}

int64_t ClockLine::tick_at_clock(int64_t stamp) const {
  int64_t best = last_tick_, after = INT64_MAX;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const Piece &p = pieces_[i];
    const int64_t end = i + 1 < pieces_.size() ? pieces_[i + 1].tick - 1 : last_tick_;
    const int64_t last = p.stamp + (end - p.tick);
    if (stamp >= p.stamp && stamp <= last) return p.tick + (stamp - p.stamp);
    if (p.stamp > stamp && p.stamp - stamp < after) after = p.stamp - stamp, best = p.tick;
  }
  return best;
}

}  // namespace quorvel_log
