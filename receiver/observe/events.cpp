// The parts of the event stream that need no receiver, so that another source
// of events (a watchdog log read back) can be drawn by the same timeline.
#include "observe/events.h"

#include <cstdio>

#include "observe/calendar.h"
#include "platform/tap.h"

namespace tapsim {

const char *fault_kind_name(FaultKind k) {
  switch (k) {
    case FaultKind::MemAlloc: return "TAP_MemAlloc";
    case FaultKind::Fopen: return "TAP_Hdd_Fopen";
    case FaultKind::Fread: return "TAP_Hdd_Fread";
    case FaultKind::Fwrite: return "TAP_Hdd_Fwrite";
    case FaultKind::Create: return "TAP_Hdd_Create";
    case FaultKind::Open: return "open";
    case FaultKind::Read: return "read";
    case FaultKind::Lseek: return "lseek";
    case FaultKind::Write: return "write";
    case FaultKind::Symbol: return "dlsym";
    // Count is a number of kinds and not a call, so it ends here too.
    default: return "?";
  }
}

const char *fault_mode_name(FaultMode m) { return m == FaultMode::Once ? "once" : "from"; }

// Codes without a word of their own share "event", so the result is never null and cannot always
// be mapped back to a code.
const char *event_word(uint16_t code) {
  switch (code) {
    case EVT_IDLE: return "idle";
    case EVT_KEY: return "key";
    case EVT_SVCSTATUS: return "status";
    case EVT_STOP: return "stop";
    case EVT_TAPCOM_CONTROL: return "control";
    case EVT_TAPCOM: return "tapcom";
    default: return "event";
  }
}

// Rounds down to whole seconds on both sides of the base: 199 ticks after it give base + 1, and 1
// tick before it gives base - 1. The ticks are widened before subtracting, since an unsigned
// difference would turn an earlier tick into a huge later one.
int64_t Clock::at(uint32_t tick) const {
  int64_t dt = static_cast<int64_t>(tick) - static_cast<int64_t>(base_tick);
  int64_t secs = dt >= 0 ? dt / 100 : -((-dt + 99) / 100);
  return base + secs;
}

std::string clock_text(int64_t t) {
  int64_t days, rem;
  split_days(t, &days, &rem);
  int y, m, d, wd;
  // split_days counts from 1970, so 40587 shifts the count to MJD. For t = -1 it yields day -1 and
  // second 86399, which prints as 1969-12-31 23:59:59.
  date_from_mjd(static_cast<int32_t>(days + 40587), &y, &m, &d, &wd);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                static_cast<int>(rem % 60));
  return buf;
}

}  // namespace tapsim
