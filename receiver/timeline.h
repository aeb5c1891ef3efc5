// Two readings of a run for people rather than for tests: the story (one line
// in words for each thing that happened, idle events that changed nothing
// left out) and the timeline picture (an SVG on a time axis in seconds).
// Both are fed from the receiver's trace hook and the scenario's commands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "receiver/receiver.h"
#include "receiver/scenario.h"

namespace tapsim {

// A pseudo terminal's echo comes in pieces; this joins them into lines.
class PtsLines {
 public:
  // Text of a "pts N: \"...\"" trace line; returns the complete lines it ended.
  std::vector<std::string> feed(const std::string &trace_text);

 private:
  std::map<int, std::string> pending_;
};

class Story {
 public:
  explicit Story(std::FILE *out) : out_(out) {}
  // The receiver of the case that runs now; the story goes on across cases.
  void attach(Receiver &rx, const std::string &case_name);
  void on_trace(const TraceLine &line);
  void before_command(const Command &c);
  void finish();  // says what a run of repeated lines came to

 private:
  void say(uint32_t tick, const std::string &text);
  void flush_repeats();

  Receiver *rx_ = nullptr;
  std::FILE *out_;
  PtsLines pts_;
  std::string last_;
  uint32_t last_tick_ = 0;
  int repeats_ = 0;
};

class Timeline {
 public:
  Timeline() = default;
  // The receiver of the case that runs now, and what it did once it is over.
  void attach(Receiver &rx);
  void detach(Receiver &rx);
  void on_trace(const TraceLine &line);
  void before_command(const Command &c);
  // Writes the picture of everything seen so far; false when it cannot.
  bool write_svg(const std::string &path) const;
  std::string svg() const;

  struct Mark {
    uint32_t tick;
    std::string label;  // short, drawn
    std::string title;  // on hover
  };
  struct Step {
    uint32_t tick;
    uint32_t value;
    std::string label;
  };

 private:
  Receiver *rx_ = nullptr;
  bool started_ = false;
  uint32_t start_tick_ = 0, end_tick_ = 0;
  std::vector<ResetCall> resets_;
  std::vector<Step> main_, sub_, signal_, channel_;
  std::vector<Mark> keys_, tapcom_, log_, plugins_;
  std::string pending_tapcom_;
  uint32_t pending_tapcom_tick_ = 0;
  PtsLines pts_;
};

}  // namespace tapsim
