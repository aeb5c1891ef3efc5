// The timeline picture of a run: an SVG on a time axis, with the service
// status, signal, channel, resets, keys, TAPCOM requests, plug-ins and log
// messages; a subscriber of the receiver's events. Any stretch of it can be
// drawn; where marks of a row lie too close to tell apart they are drawn as
// one, with their count, for each interval of the axis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "observe/events.h"
#include "observe/story.h"

namespace tapsim {

class Timeline : public Subscriber {
 public:
  struct Options {
    std::string title;  // what the picture shows, before its span
    // Signal quality and channel rows: a source that does not know them leaves them out.
    bool receiver_rows;
    // A run's ticks count hundredths; a log's stamps only whole seconds,
    // which lets the picture of a log span more than a century.
    uint32_t ticks_per_second = 100;
    // For a picture of days or months: the axis and the hovers in the
    // receiver's time of day and date, and marks too close to tell apart
    // counted per interval. Else every event its own mark, on an axis in
    // seconds and with hovers in ticks from the start. Where the clock of an
    // event is not the one the events before it ran on (it went back, or
    // jumped), the axis breaks and each side is drawn on its own clock.
    bool clock_axis = false;
    // For the receiver's owner reading a log: words of an owner in names,
    // hovers and legend, no row that the whole picture leaves empty, the
    // legend only of what is drawn, and for a long stretch the counts per
    // week or month and rows drawn as density.
    bool owner = false;
  };
  Timeline();
  explicit Timeline(Options o);
  void on(const Event &e) override;
  // A case begins on a fresh receiver at this tick; the picture goes on.
  void begin_case(uint32_t tick);
  // A stretch in which the signal was too weak for the watchdog to act (the
  // weather, not the CAM), as a log tells it.
  void weak_signal(uint32_t from, uint32_t to);
  // A freeze of the CAM (no picture on a good signal) began here, as a log
  // tells it: what a long stretch counts per week or month and per column.
  void freeze(uint32_t tick);
  // Writes the picture of everything seen so far; false when it cannot.
  bool write_svg(const std::string &path) const;
  std::string svg() const;
  // The stretch from tick `from` to tick `to` of it, which may reach
  // before the first event and after the last; on a page kWidth wide, or
  // for a narrower screen drawn at that width with its texts at their size.
  static constexpr double kWidth = 1440;
  std::string svg(int64_t from, int64_t to, double width = kWidth) const;
  uint32_t first_tick() const { return start_tick_; }
  uint32_t last_tick() const { return end_tick_; }
  // The next tick after `at` (dir > 0) or before it (dir < 0) at which
  // something happened that an owner steps through: an error began or
  // ended, the signal went weak, a reset, a key, a request, a start or a
  // stop; where a row's marks are counted, the first and the last of each
  // count. `at` itself when there is none.
  int64_t next_moment(int64_t at, int dir) const;
  // The marks a row holds each on its own before it counts them.
  static constexpr size_t kExact = 4096;
  // Widths from kWholeDay on count whole days: 1, 2, 4 ... of them.
  static constexpr int kWholeDay = 17, kWidest = kWholeDay + 20;
  // The receiver's time at a tick: with a clock axis, as the clock read at
  // the last event before it, else as it stood at the first event.
  int64_t clock_at(int64_t tick) const;

  // What a mark stands for; its shape, colour and legend come from one
  // table, which the drawing and the legend both read.
  enum class Kind {
    MainError,
    SubError,
    Signal,
    Watched,
    NotWatched,
    NoRecord,
    ForcedReset,
    InitReset,
    KeyTaken,
    KeyPassed,
    RequestMade,
    RequestRefused,
    RequestRejected,
    RequestNotServed,
    PluginLoaded,
    PluginEnded,
    PluginStopped,
    LogMessage,
    ClockBreak,
    WeakSignal,
    PeriodResets,
  };
  struct Mark {
    uint32_t tick;
    std::string label;  // short, drawn
    std::string title;  // on hover
    Kind kind;
  };
  struct Step {
    uint32_t tick;
    uint32_t value;
    std::string label;
  };
  struct ResetMark {
    std::string routine;
    int32_t slot;
    uint32_t tick;
  };
  // A stretch of error of a status word, to the next change of it
  // (kOpen: none yet, the stretch lasts to the end).
  static constexpr uint32_t kOpen = UINT32_MAX;
  struct Band {
    uint32_t tick, b;
    uint32_t value;
    std::string label;
  };
  struct Stretch {
    uint32_t tick, b;
  };
  struct Freeze {
    uint32_t tick;
  };
  // The log's messages, each text kept once: a long log repeats a few
  // texts millions of times.
  struct LogLine {
    uint32_t tick;
    uint32_t text;  // in texts_
  };
  // One entry of a row: a mark, or marks of one look that lie within one
  // stretch of the clock, counted. `mark` is the first of them, `last` the
  // tick where the last one ends, `amount` the ticks they last in all.
  template <typename T>
  struct Counted {
    T mark;
    uint32_t last;
    uint32_t count;
    uint64_t amount;
  };
  // A row's marks, each on its own up to kExact of them. Past that (a log of
  // months as dense in resets as the watchdog writes them) the marks of one
  // look within 2^width seconds of one day on one piece of the clock are one
  // entry, and the width doubles whenever the row is full again, to whole
  // days and then to 2, 4 ... days for a log of years: the row stays small,
  // and an entry never stands for two clocks. The counts per week and month
  // come from the days (see Day).
  template <typename T>
  struct Row {
    std::vector<Counted<T>> entries;
    int width = -1;  // log2 of the seconds an entry spans; -1: each mark its own
    size_t full = kExact;  // counted again at this many entries
    bool counted() const { return width >= 0; }
    bool empty() const { return entries.empty(); }
  };

 private:
  void tell(const Event &e, const event::TickSet &x);
  void tell(const Event &e, const event::Broadcast &x);
  void tell(const Event &e, const event::SettingSet &x);
  void tell(const Event &e, const event::ChannelSet &x);
  void tell(const Event &e, const event::PtsWrite &x);
  void tell(const Event &e, const event::KeyPressed &x);
  void tell(const Event &e, const event::Delivered &x);
  void tell(const Event &e, const event::TapcomRequest &x);
  void tell(const Event &e, const event::TapcomAnswer &x);
  void tell(const Event &e, const event::TapcomClosed &x);
  void tell(const Event &e, const event::Loaded &x);
  void tell(const Event &e, const event::Ended &x);
  void tell(const Event &e, const event::Stopped &x);
  void tell(const Event &e, const event::Reset &x);
  template <typename T>
  void tell(const Event &, const T &) {}  // not told

  // The picture is drawn row by row on a canvas that knows the stretch shown.
  class Canvas;
  void draw_title(Canvas &c) const;
  void draw_bands(Canvas &c, const Row<Band> &bands, Kind kind, const std::string &name) const;
  void draw_signal(Canvas &c) const;
  void draw_channel(Canvas &c) const;
  void draw_resets(Canvas &c) const;
  void draw_lanes(Canvas &c, const Row<Mark> &all, const std::string &name, const char *noun) const;
  void draw_log(Canvas &c) const;
  void draw_weak(Canvas &c) const;
  void draw_periods(Canvas &c) const;
  // A row of marks at these ticks (or stretches, weighted by their length)
  // as columns of how many fall in each few pixels; `noun` names one.
  struct Span {
    int64_t a, b;
    uint32_t count;  // of marks it stands for
    double weight;  // of each tick of it, by length: the share of it they lasted
  };
  void draw_density(Canvas &c, const std::vector<Span> &spans, Kind kind, const std::string &name,
                    const char *noun, bool by_length) const;
  void draw_axis(Canvas &c) const;
  void draw_clock_axis(Canvas &c) const;
  void draw_breaks(Canvas &c, double top) const;
  std::string break_text(size_t piece) const;
  void draw_legend(Canvas &c) const;
  // The last tick of clock piece i.
  int64_t piece_end(size_t i) const;
  Options options_;
  bool seen_ = false;
  uint32_t offset_ = 0, start_tick_ = 0, end_tick_ = 0;
  int64_t start_clock_ = 0;  // the receiver's time at start_tick_
  // With a clock axis: from each tick on, the clock ran on from this time.
  struct ClockPiece {
    uint32_t tick;
    int64_t clock;
    uint32_t last;  // the tick of its last event
  };
  std::vector<ClockPiece> pieces_;
  // The pieces a picture shows, each with the ticks of it in the stretch.
  struct ShownPiece {
    ClockPiece piece;
    int64_t from, to;
  };
  std::vector<ShownPiece> shown_pieces(const Canvas &c) const;
  // A mark at the end of its row, the row counted first if it is full.
  template <typename T>
  void add(Row<T> &row, const T &mark);
  // A status word's new value from tick t: the stretch of error before
  // ends, one begins if the value is an error.
  void step(Row<Band> &row, uint32_t t, uint32_t value, std::string label);
  // Which entry of a row at `width` a tick falls in: its piece of the
  // clock, its day and its part of the day.
  struct Slot {
    int64_t piece, day, part;
    bool operator==(const Slot &o) const {
      return piece == o.piece && day == o.day && part == o.part;
    }
  };
  Slot slot_of(uint32_t tick, int width) const;
  void note_clock(uint32_t t, int64_t clock);
  bool main_stepped_ = false;  // a main status word was told
  std::vector<Step> signal_, channel_;
  Row<Band> main_, sub_;
  Row<Mark> keys_, tapcom_, plugins_;
  std::string stopped_;  // the plug-in whose stop mark stands for its end
  Row<LogLine> log_;
  std::vector<std::string> texts_;
  std::unordered_map<std::string, uint32_t> text_at_;
  Row<ResetMark> resets_;
  Row<Stretch> weak_;
  Row<Freeze> freezes_;
  // What the bars of a week or month count, per day of the clock and piece
  // of it, for rows whose entries stand for more than a day: a day is in a
  // stretch drawn when its first mark is.
  struct Day {
    uint32_t first;
    uint64_t freezes, resets, weak_ticks;
  };
  std::map<std::pair<int64_t, int64_t>, Day> days_;
  void count_day(uint32_t tick, uint64_t freezes, uint64_t resets, uint64_t weak_ticks);
  event::TapcomRequest pending_{};
  uint32_t pending_tick_ = 0;
  bool have_pending_ = false;
  bool key_pressed_ = false;  // the next broadcast is that key's
  size_t open_key_ = SIZE_MAX;  // the key mark whose deliveries go on
  PtsLines pts_;
};

}  // namespace tapsim
