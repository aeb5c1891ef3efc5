// The log's time as its picture draws it: the receiver's clock as each line
// reads, in pieces within which the clock ran on. A piece ends where the
// clock went back, jumped forward by more than a year, or went from a date
// it cannot have been set to (before 2001, past the last day of its 16-bit
// day count) to a real one or back. Where the clock comes back to where it
// stood before such lines (a start-up before the clock was set, a stretch
// written with a wrong date), the time line goes on as the clock did, and
// those lines are drawn just before. The picture draws each piece on its
// own clock and breaks its axis between two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel_log {

class ClockLine {
 public:
  static constexpr int64_t kJump = 366 * 86400;  // seconds forward that break the axis
  // The clock comes back from a back-dated stretch when it steps past
  // where it stood from more than this below it (a clock set back runs past
  // it in small steps).
  static constexpr int64_t kBackDated = 60;
  // Without `pieces` only the span is kept: the text alone needs no more,
  // and a clock set over and over has millions of pieces.
  explicit ClockLine(bool pieces = true) : keep_pieces_(pieces) {}
  // From `line` on, a line stamped s is drawn at tick + (s - stamp).
  struct Piece {
    uint64_t line;
    int64_t tick, stamp;
  };
  // Every record, in the order of the file.
  void on_line(uint64_t line, int64_t stamp);
  // Where a line seen is drawn: seconds from the first line, one more at
  // each break so that no two pieces share a tick.
  int64_t tick(uint64_t line, int64_t stamp) const;
  // The clock at a tick, on the piece that holds it.
  int64_t clock_at(int64_t tick) const;
  // The first tick at which the clock read `stamp` (or came nearest after
  // it): where a time the report names is drawn.
  int64_t tick_at_clock(int64_t stamp) const;
  const std::vector<Piece> &pieces() const { return pieces_; }
  int64_t last_tick() const { return last_tick_; }

  // The span of the log as the owner reads it: its first and last line of a
  // set clock (of any clock if none was set), and the lines of a clock not set.
  bool seen = false;
  uint64_t first_line = 0, last_line = 0, unset_lines = 0, first_unset_line = 0;
  int64_t first_stamp = 0, last_stamp = 0, first_unset_stamp = 0;

 private:
  // The pieces for a line of a stamp other than the one before.
  void step_to(uint64_t line, int64_t stamp);
  std::vector<Piece> pieces_;
  int64_t prev_ = 0, last_tick_ = 0;
  bool prev_set_ = false;  // clock_was_set(prev_)
  // The time line the clock comes back to: its latest set stamp, the tick
  // of that line and its piece.
  int64_t high_ = INT64_MIN, main_tick_ = 0;
  size_t main_piece_ = 0;
  bool any_set_ = false;
  bool keep_pieces_;
};

}  // namespace quorvel_log
