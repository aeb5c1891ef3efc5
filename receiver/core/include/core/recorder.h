// The receiver's record of what the plug-ins did, kept from its events: the
// reset calls, the violations, the memory left at a plug-in's end and the
// TAP_Print output. The scenario runner and the fault sweep read it; the core
// keeps no other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "observe/events.h"

namespace tapsim {

struct ResetCall {
  std::string routine;  // one of the reset routines of FIRMWARE_SYMBOL_LIST
  int32_t slot;
  uint32_t tick;
  uint32_t row;  // what _curTapTask named during the call
  std::string by;  // the plug-in in that row, "" when none
};

struct ConsoleLine {
  uint32_t tick;
  std::string text;
};

// Something a plug-in did that the firmware would not survive or that leaks:
// reported, never silently ignored.
struct Violation {
  uint32_t tick;
  std::string plugin;  // who broke the rule
  std::string text;  // what it did, its name first
};

// TAP_MemAlloc memory a plug-in still held when it ended.
struct Leak {
  uint32_t tick;
  std::string plugin;
  size_t blocks, bytes;
};

class Recorder : public Subscriber {
 public:
  // Whether it keeps anything of an event of type E: it does of those it has
  // a keep() for. Of every other event it keeps nothing, so the stream need
  // not make one for it alone.
  template <typename E>
  static constexpr bool keeps() {
    return decltype(has_keep<E>(0))::value;
  }

  void on(const Event &e) override;
  const std::vector<ResetCall> &resets() const { return resets_; }
  const std::vector<Violation> &violations() const { return violations_; }
  const std::vector<Leak> &leaks() const { return leaks_; }
  const std::vector<ConsoleLine> &console() const { return console_; }
  // What the plug-in of that name held when it ended last (0 blocks for one
  // that ended holding nothing), or null for one that never ended.
  const Leak *left_at_end(const std::string &plugin) const;
  void clear() { *this = Recorder(); }

 private:
  template <typename E, typename R = Recorder>
  static auto has_keep(int) -> decltype(std::declval<R &>().keep(std::declval<const Event &>(),
                                                                 std::declval<const E &>()),
                                        std::true_type{});
  template <typename E>
  static std::false_type has_keep(...);

  void keep(const Event &e, const event::Reset &r);
  void keep(const Event &e, const event::Violation &v);
  void keep(const Event &e, const event::Leaked &l);
  void keep(const Event &e, const event::Ended &d);
  void keep(const Event &e, const event::Console &c);

  std::vector<ResetCall> resets_;
  std::vector<Violation> violations_;
  std::vector<Leak> leaks_;
  std::vector<ConsoleLine> console_;
  std::map<std::string, Leak, std::less<>> at_end_;
};

}  // namespace tapsim
