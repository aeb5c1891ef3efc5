// Two readings of a run for people rather than for tests: the story (one line
// in words for each thing that happened, idle events that changed nothing
// left out) and the timeline picture (an SVG on a time axis in seconds).
// Both are subscribers of the receiver's events.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "observe/events.h"

namespace tapsim {

// A pseudo terminal's echo comes in pieces; this joins them into lines.
class PtsLines {
 public:
  // Returns the lines that these bytes completed, line feed included.
  std::vector<std::string> feed(int pts, std::string_view bytes);

 private:
  std::map<int, std::string> pending_;
};

// The message of a log line "<time stamp> <program>: <message>", or the line.
std::string log_message(const std::string &line);

class Story : public Subscriber {
 public:
  explicit Story(std::FILE *out) : out_(out) {}
  void on(const Event &e) override;
  // A case begins on a fresh receiver; the story goes on.
  void begin_case(const std::string &name);
  void finish();  // says what a run of repeated lines came to

 private:
  void tell(const Event &e, const event::PtsWrite &x);
  void tell(const Event &e, const event::Loaded &x);
  void tell(const Event &e, const event::Started &x);
  void tell(const Event &e, const event::Reset &x);
  void tell(const Event &e, const event::ExitRequested &x);
  void tell(const Event &e, const event::Ended &x);
  void tell(const Event &e, const event::Stopped &x);
  void tell(const Event &e, const event::TapcomRequest &x);
  void tell(const Event &e, const event::TapcomAnswer &x);
  void tell(const Event &e, const event::TapcomClosed &x);
  void tell(const Event &e, const event::KeyPressed &x);
  void tell(const Event &e, const event::Violation &x);
  void tell(const Event &e, const event::Console &x);
  void tell(const Event &e, const event::FaultInjected &x);
  void tell(const Event &e, const event::Delivered &x);
  void tell(const Event &e, const event::Broadcast &x);
  void tell(const Event &e, const event::SettingSet &x);
  void tell(const Event &e, const event::ChannelSet &x);
  void tell(const Event &e, const event::DiskWritten &x);
  void tell(const Event &e, const event::ClockSet &x);
  void tell(const Event &e, const event::StateSet &x);
  void tell(const Event &e, const event::PlaybackSet &x);
  void tell(const Event &e, const event::Waited &x);
  template <typename T>
  void tell(const Event &, const T &) {}  // not told
  void say(const Event &e, const std::string &text);
  void flush_repeats();

  std::FILE *out_;
  PtsLines pts_;
  std::string last_;
  uint32_t last_tick_ = 0;
  int repeats_ = 0;
  uint32_t request_server_ = 0;  // of the harness's last TAPCOM request
};

}  // namespace tapsim
