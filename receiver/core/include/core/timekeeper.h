// The receiver's time: the tick counter, which idle events and waits advance
// and a plug-in's sleep moves on, and the clock as it was last set, from
// which the local time at any tick follows. Every event carries both.
#pragma once

#include <cstdint>
#include <string>

#include "observe/events.h"

namespace tapsim {

class Timekeeper {
 public:
  uint32_t tick() const { return tick_; }
  void set_tick(uint32_t t) { tick_ = t; }
  void advance(uint32_t n) { tick_ += n; }
  // The clock reads date and time (YYYY-MM-DD HH:MM:SS) at the tick now;
  // false, and the clock as it was, when they are not a valid time.
  bool set_clock(const std::string &date, const std::string &time);
  const Clock &clock() const { return clock_; }
  int64_t seconds() const { return clock_.at(tick_); }  // local time now, since 1970 (as if UTC)
  std::string text() const;  // "YYYY-MM-DD HH:MM:SS"

 private:
  uint32_t tick_ = Defaults::tick;
  Clock clock_;
};

}  // namespace tapsim
