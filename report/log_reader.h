// The watchdog's log read back: one typed record per line it wrote, in the
// order of the file. A line that is not one of the watchdog's messages (cut
// short, glued to the next, binary bytes) is handed over as damage with its
// line number, never as a guess.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel_log {

namespace rec {
struct Settings {
  int32_t slot, timeout;
  uint32_t key0, key1;
  int32_t checksub;
  std::string func;
  int32_t sq;
};
struct BindFailed {
  std::string what;
};  // one of the three "... not found!" lines
struct StatusError {
  bool main;
  uint32_t bits;
};  // "svcStatus Err Main|Sub %x"
struct BadSignal {};
struct CountdownStarted {};
struct ChannelChanged {};
struct TooEarly {};
// "Reset (...)! Waiting 15 seconds.": a call of the reset routine for `slot`.
enum class ResetForm { Slot, Both, Selected };
struct Reset {
  ResetForm form;
  int32_t slot;
};
struct KeyReset {
  int32_t slot;
};
struct Goodbye {};
struct Request {
  bool good;
  uint32_t caller, service;
};
}  // namespace rec

using Body = std::variant<rec::Settings, rec::BindFailed, rec::StatusError, rec::BadSignal,
                          rec::CountdownStarted, rec::ChannelChanged, rec::TooEarly, rec::Reset,
                          rec::KeyReset, rec::Goodbye, rec::Request>;

struct Record {
  uint64_t line;  // 1-based line number in the file
  int64_t stamp;  // the time stamp, seconds since 1970-01-01 00:00:00 (local time taken as UTC)
  Body body;
  std::string_view message;  // the message as written, valid during the callback only
};

struct Damage {
  uint64_t line;
  std::string why;  // what is wrong with it, for the owner
};
// The why of a line with nothing on it: a file of only such lines is empty.
extern const char kEmptyLine[];

// "YYYY-MM-DD hh:mm:ss" into seconds; false unless it is a real date and time.
// The receiver's clock_text (observe/events.h) writes a stamp back.
// With `day`, the day of the stamp read before: the lines of a day share
// it, so its date is checked and counted once, not on every line.
struct StampDay {
  char date[10] = {};  // "YYYY-MM-DD"
  int64_t seconds = 0;  // of its 00:00:00
  bool known = false;
};
bool parse_stamp(const char *s, size_t n, int64_t *seconds, StampDay *day = nullptr);
// One line without its line end: the record, or false with the reason.
bool parse_line(const char *s, size_t n, Record *out, std::string *why, StampDay *day = nullptr);

// Reads a log from a stream of bytes of any size with LF or CR LF line ends.
// Lines longer than any message are skipped as damage without being held.
class Reader {
 public:
  using OnRecord = std::function<void(const Record &)>;
  using OnDamage = std::function<void(const Damage &)>;
  Reader(OnRecord r, OnDamage d) : on_record_(std::move(r)), on_damage_(std::move(d)) {}
  void feed(const char *data, size_t n);
  void finish();  // the end of the file: a last line without a line end still counts
  uint64_t lines() const { return line_; }

  static constexpr size_t kLongestLine = 512;

 private:
  void hold(const char *s, size_t n);  // a piece of a line that goes on past the data fed
  void end_held_line();
  // One whole line without its LF; longer than kLongestLine: damage, s unread.
  void end_line(const char *s, size_t n);
  OnRecord on_record_;
  OnDamage on_damage_;
  std::string cur_;  // the line so far, when it began in an earlier piece
  StampDay day_;
  bool too_long_ = false;
  uint64_t line_ = 0;
};

// The stream through a Reader, to its end or its first `limit` bytes; false
// (and errno's text in *err) when it cannot be read. With `copy`, what is
// read is written to it as well (what cannot be read again, for a second
// reading).
bool read_stream(std::FILE *f, Reader &reader, std::string *err, std::FILE *copy = nullptr,
                 uint64_t limit = UINT64_MAX);

}  // namespace quorvel_log
