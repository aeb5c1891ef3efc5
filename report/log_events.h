// The log as one more source of the receiver's event stream: what the log
// tells, as the typed events the receiver itself reports, so that the
// picture of a log is drawn by the same timeline as a tapsim run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "observe/events.h"
#include "report/health.h"

namespace quorvel_log {

class LogEvents {
 public:
  // Every record, in the order of the file, beside Health::on_record.
  void on_record(const Record &r, const When &w);
  // The stream of the whole log with the findings of `h`, in time order;
  // ticks count 100 a second from the first line shown. A log longer than
  // the tick counter holds (497 days) is shown from kMaxDays before its end.
  void publish(const Health &h, tapsim::Subscriber &to) const;
  static constexpr int64_t kMaxDays = 400;
  static int64_t shown_from(const Health &h);  // the log's time at the picture's left edge

 private:
  struct Item {
    int64_t t;
    int64_t stamp;
    enum Kind { Start, Stop, Line } kind;
    std::string text;
  };
  std::vector<Item> items_;  // starts, stops and the first line of each run of one message
  std::string last_message_;
};

// The timeline picture of a log, drawn by the receiver's timeline.
std::string svg_report(const Health &h, const LogEvents &events, const std::string &file);

}  // namespace quorvel_log
