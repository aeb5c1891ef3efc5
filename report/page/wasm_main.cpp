// quorvel-report inside the report page: the same reading, counting and
// drawing as the command, fed by the page a piece of the file at a time so
// that a log of any size needs no more memory than the command does.
//
// The page calls, in this order: qr_begin(name), then qr_buffer(n) and
// qr_feed(n) for each piece, then qr_finish(); when that says 1 the file is
// fed once more in the same way for the picture (which is drawn from the
// second reading, see LogEvents) and qr_finish() called again. After that
// qr_text() and
// qr_svg(from, to) as often as it likes, for the stretch of the picture
// between qr_first() and qr_last() that it shows (seconds of the log's
// clock line; qr_clock(t) is the receiver's time at t). A text is handed back as a pointer to its
// first byte, its length in qr_length(). qr_verdict() is the verdict that heads the text;
// when qr_finish() says 2 (no record of the watchdog), qr_text() and qr_verdict() are what that
// means and how to set Debug=1, as the command prints it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "report/health.h"
#include "report/log_events.h"

namespace {

struct Run {
  std::string name;
  quorvel_log::Health health;
  std::unique_ptr<quorvel_log::Reader> reader;
  std::unique_ptr<quorvel_log::LogEvents> events;  // the second reading and its picture
  const tapsim::Timeline *picture = nullptr;  // once it is drawn
};

std::unique_ptr<Run> run;
std::vector<char> piece;
std::string out;

const char *hand_back(std::string s) {
  out = std::move(s);
  return out.c_str();
}

}  // namespace

extern "C" {

__attribute__((export_name("qr_name_buffer"))) char *qr_name_buffer(uint32_t n) {
  piece.assign(n + 1, '\0');
  return piece.data();
}

// The file's name was written into the name buffer.
__attribute__((export_name("qr_begin"))) void qr_begin() {
  run = std::make_unique<Run>();
  run->name = piece.data();
  Run *r = run.get();
  r->reader = std::make_unique<quorvel_log::Reader>(
      [r](const quorvel_log::Record &rec) { r->health.on_record(rec); },
      [r](const quorvel_log::Damage &d) { r->health.on_damage(d); });
}

__attribute__((export_name("qr_buffer"))) char *qr_buffer(uint32_t n) {
  if (piece.size() < n) piece.resize(n);
  return piece.data();
}

__attribute__((export_name("qr_feed"))) void qr_feed(uint32_t n) {
  if (run) run->reader->feed(piece.data(), n);
}

// After the first reading 1: feed the file again; after the second 0. 2 when
// the log holds no record of the watchdog, as the command's exit status.
__attribute__((export_name("qr_finish"))) int qr_finish() {
  if (!run || run->picture) return 2;
  run->reader->finish();
  if (run->events) {
    run->events->finish();
    run->picture = &run->events->picture();
    piece = std::vector<char>();
    return 0;
  }
  run->health.finish();
  if (run->health.records == 0) return 2;
  run->events = std::make_unique<quorvel_log::LogEvents>(run->health.clock, run->name,
                                                         run->health.long_weak_freezes);
  quorvel_log::LogEvents *e = run->events.get();
  run->reader = std::make_unique<quorvel_log::Reader>(
      [e](const quorvel_log::Record &rec) { e->on_record(rec); },
      [](const quorvel_log::Damage &) {});
  return 1;
}

__attribute__((export_name("qr_text"))) const char *qr_text() {
  if (!run) return hand_back("");
  return hand_back(quorvel_log::text_report(run->health, run->name));
}

__attribute__((export_name("qr_verdict"))) const char *qr_verdict() {
  if (!run) return hand_back("");
  return hand_back(quorvel_log::verdict_text(run->health));
}

__attribute__((export_name("qr_first"))) double qr_first() {
  return run && run->picture ? run->picture->first_tick() : 0;
}

__attribute__((export_name("qr_last"))) double qr_last() {
  return run && run->picture ? run->picture->last_tick() : 0;
}

// The receiver's time at a tick of the picture, as the picture reads it.
__attribute__((export_name("qr_clock"))) double qr_clock(double tick) {
  if (!run || !run->picture) return 0;
  return static_cast<double>(
      run->picture->clock_at(static_cast<int64_t>(std::min(1e11, std::max(-1e11, tick)))));
}

// The moment after (dir > 0) or before (dir < 0) tick `at` that an owner
// steps to, or `at` itself when there is none.
__attribute__((export_name("qr_next"))) double qr_next(double at, int dir) {
  if (!run || !run->picture) return at;
  const int64_t from =
      static_cast<int64_t>(dir > 0 ? std::floor(std::min(1e11, std::max(-1e11, at)))
                                   : std::ceil(std::min(1e11, std::max(-1e11, at))));
  const int64_t t = run->picture->next_moment(from, dir);
  return t == from ? at : static_cast<double>(t);
}

// The tick of the worst day's first freeze, -1 if the CAM never froze.
__attribute__((export_name("qr_worst"))) double qr_worst() {
  return run && run->picture ? static_cast<double>(run->events->worst_day()) : -1;
}

// Where the report's line `line` (0: a time alone) stamped `stamp` is drawn.
__attribute__((export_name("qr_tick"))) double qr_tick(double line, double stamp) {
  if (!run) return 0;
  const quorvel_log::ClockLine &c = run->health.clock;
  const int64_t s = static_cast<int64_t>(stamp);
  const int64_t t = line >= 1 ? c.tick(static_cast<uint64_t>(line), s) : c.tick_at_clock(s);
  return static_cast<double>(t - quorvel_log::LogEvents::shown_from(c));
}

// The stretch drawn for a screen `width` pixels wide (see Timeline::svg).
__attribute__((export_name("qr_svg_width"))) const char *qr_svg_width(double from, double to,
                                                                      double width) {
  if (!run || !run->picture) return hand_back("");
  auto tick = [](double t) { return static_cast<int64_t>(std::min(1e11, std::max(-1e11, t))); };
  return hand_back(
      run->picture->svg(tick(from), tick(to), std::min(4000.0, std::max(300.0, width))));
}

__attribute__((export_name("qr_svg"))) const char *qr_svg(double from, double to) {
  if (!run || !run->picture) return hand_back("");
  // a stretch of a few thousand years at most, however the page asks
  auto tick = [](double t) { return static_cast<int64_t>(std::min(1e11, std::max(-1e11, t))); };
  return hand_back(run->picture->svg(tick(from), tick(to)));
}

__attribute__((export_name("qr_length"))) uint32_t qr_length() {
  return static_cast<uint32_t>(out.size());
}

}  // extern "C"
