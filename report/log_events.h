// The log as one more source of the receiver's event stream: what the log
// tells, as the typed events the receiver itself reports, so that the
// picture of a log is drawn by the same timeline as a tapsim run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "observe/events.h"
#include "observe/timeline.h"
#include "report/health.h"

namespace quorvel_log {

class LogEvents {
 public:
  // Every record, in the order of the file, beside Health::on_record.
  void on_record(const Record &r, const When &w);
  // The stream of the whole log with the findings of `h`, in the order of
  // the file; ticks are those of the log's clock line (h.clock) from the
  // first line shown, and each event's clock is its line's stamp. Only a log
  // longer than the tick counter holds (136 years of pieces) is shown from
  // kMaxSeconds before its end, and its title says from when. The stretches
  // of weak signal go to the picture after the events.
  void publish(const Health &h, tapsim::Timeline &to) const;
  static constexpr int64_t kMaxSeconds = UINT32_MAX;
  static int64_t shown_from(const Health &h);  // the clock line's tick at the picture's left edge
  // The ticks of what an owner steps through, in order: the freezes, the
  // weak signal, resets, requests refused, starts and stops.
  std::vector<int64_t> moments(const Health &h) const;
  // The tick of the first freeze of the day with the most (then the longest
  // time of them), or -1 if the CAM never froze.
  static int64_t worst_day(const Health &h);

 private:
  struct Item {
    uint64_t line;
    int64_t stamp;
    enum Kind { Start, Stop, Line } kind;
    uint32_t text;  // in texts_
  };
  uint32_t text_index(std::string_view text);
  // What is told when, gathered first and told in time order; an entry
  // only points at what it tells.
  enum What : uint8_t { Line, SpellEdge, Key, KeyBroadcast, KeyTaken, SlotReset, Served, Refusal };
  struct Out {
    int64_t t;
    uint32_t seq;
    What what;
    uint8_t part;  // of a spell: the main or sub error's start or end; of a reset: its slot
    uint32_t index;  // into items_, spells, resets or refusals
  };
  std::vector<Out> gather(const Health &h) const;
  void tell(const Health &h, const Out &o, int64_t from, tapsim::Timeline &to,
            std::string &text) const;
  std::vector<Item> items_;  // starts, stops and the first line of each run of one message
  // Each text once: a long log says the same few things millions of times.
  std::vector<std::string> texts_;
  std::unordered_map<std::string, uint32_t> text_at_;
  std::string last_message_;
};

// How the receiver's timeline draws a log: its ticks are seconds, its axis
// and hovers in the receiver's time.
tapsim::Timeline::Options picture_options(const std::string &file);

// The timeline picture of a log, drawn by the receiver's timeline.
std::string svg_report(const Health &h, const LogEvents &events, const std::string &file);

}  // namespace quorvel_log
