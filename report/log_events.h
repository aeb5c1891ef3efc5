// The log as one more source of the receiver's event stream: what the log
// tells, as the typed events the receiver itself reports, so that the
// picture of a log is drawn by the same timeline as a tapsim run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "observe/events.h"
#include "observe/timeline.h"
#include "report/health.h"

namespace quorvel_log {

// How the receiver's timeline draws a log: its ticks are seconds, its axis
// and hovers in the receiver's time.
tapsim::Timeline::Options picture_options(const std::string &file);

// The picture of a log, drawn as the log is read a second time: the first
// reading gave the clock line of the whole log (where a stretch of a clock
// not set is drawn is known only at its end), so that each event is told
// at its final tick as it is found, and nothing of the log is held to be
// sorted at the end. Ticks are those of that clock line from the first line
// shown, and each event's clock is its line's stamp. Only a log longer than
// the tick counter holds (136 years of pieces) is shown from kMaxSeconds
// before its end, and its title says from when.
class LogEvents {
 public:
  // `freezes`: Health::long_weak_freezes of the first reading.
  LogEvents(const ClockLine &clock, const std::string &file, std::vector<uint64_t> freezes = {});
  // Every record, in the order of the file.
  void on_record(const Record &r);
  void finish();
  const tapsim::Timeline &picture() const { return picture_; }
  static constexpr int64_t kMaxSeconds = UINT32_MAX;
  static int64_t shown_from(const ClockLine &clock);  // the tick at the picture's left edge
  // The tick of the first freeze of the day with the most (then the longest
  // time of them), or -1 if the CAM never froze.
  int64_t worst_day() const;

 private:
  // What is told when: a line, a reset or a request refused waits here until
  // no later record can tell anything before it (a reset of both slots ends
  // on the line after its first, a request is refused by the line after
  // it), and is told in the order of time and then of kind, the order the
  // picture's rows and hovers take.
  enum What : uint8_t {
    Start,
    Stop,
    Line,
    Key,
    KeyBroadcast,
    KeyTaken,
    SlotReset,
    Served,
    Refused
  };
  struct Out {
    int64_t t;
    uint8_t rank;  // lines first, then resets, then refusals
    uint64_t seq;
    What what;
    uint8_t part;  // of a reset: its slot
    uint32_t text;  // of a line, in texts_
    int64_t stamp;
    size_t finding;  // of a reset or refusal, in resets_ or refusals_
  };
  uint32_t text_index(std::string_view text);
  int64_t tick_of(const When &w) const { return clock_.tick(w.line, w.stamp); }
  void add(int64_t t, uint8_t rank, What what, uint8_t part = 0, uint32_t text = 0,
           int64_t stamp = 0, size_t finding = 0);
  void take_findings(bool all);
  void spell_ended(const Spell &sp);
  // Draws the first n stretches of weak_ in the spell sp and, when `cam`,
  // the CAM's error between them from cam_at_ on, and lets them go.
  void draw_weak(const Spell &sp, size_t n, bool cam);
  void cam_error(const Spell &sp, int64_t from, int64_t to);
  // Tells what waits from before tick `before`.
  void flush(int64_t before);
  void tell(const Out &o);
  void event(int64_t t, tapsim::EventBody body);

  const ClockLine &clock_;
  const int64_t from_;
  tapsim::Timeline picture_;
  Health health_;  // of this reading: the findings, as they are made
  std::vector<Out> waiting_;
  uint64_t seq_ = 0;
  // The findings taken so far, and those waiting to be told.
  uint64_t resets_taken_ = 0, refusals_taken_ = 0, spells_taken_ = 0, weak_taken_ = 0;
  uint64_t resets_seen_ = 0;  // at the record before: a reset is whole one record later
  std::map<uint64_t, ResetSeen> resets_;
  std::map<uint64_t, quorvel_log::Refusal> refusals_;
  // Of the spell not yet ended: its stretches of weak signal not yet drawn,
  // and where its CAM's error not yet drawn begins (from its first line
  // until some of it is drawn). A spell of more than kSpellWeakHeld of them is
  // drawn as it goes, as far as all but its last.
  const std::vector<uint64_t> long_weak_freezes_;
  std::vector<WeakSignal> weak_;
  bool spell_drawn_ = false;
  int64_t cam_at_ = 0;
  struct Day {
    int freezes = 0;
    int64_t seconds = 0, first = 0;
  };
  std::map<int64_t, Day> days_;
  // Each text once: a long log says the same few things millions of times.
  std::vector<std::string> texts_;
  std::unordered_map<std::string, uint32_t> text_at_;
  std::string last_message_;
};

}  // namespace quorvel_log
