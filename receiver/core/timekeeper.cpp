/*
 * Ties a parsed date and time to the current tick, and gives the clock as text.
 */
#include "core/timekeeper.h"

#include "observe/calendar.h"

namespace tapsim {

bool Timekeeper::set_clock(const std::string &date, const std::string &time) {
  int64_t t;
  // A text that does not parse leaves the clock unchanged.
  if (!parse_clock(date, time, &t)) return false;
  clock_ = Clock{t, tick_};
  return true;
}

std::string Timekeeper::text() const { return clock_text(seconds()); }

}  // namespace tapsim
