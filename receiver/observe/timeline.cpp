// The timeline picture of a run: an SVG on a time axis, drawn from the
// receiver's events.
#include "observe/timeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "observe/calendar.h"
#include "observe/service_words.h"
#include "observe/story.h"
#include "observe/text.h"
#include "platform/firmware.h"
#include "platform/tapcom.h"

namespace tapsim {

namespace {

std::string request_short(uint32_t server, uint32_t service) {
  if (const ServiceWords *w = service_words(server)) return w->request_short(service);
  return hex8(service);
}

std::string answer_short(uint32_t server, uint32_t status, uint32_t value) {
  if (const ServiceWords *w = service_words(server)) {
    std::string s = w->answer_short(status, value);
    if (!s.empty()) return s;
  }
  return tapcom_status_label(status);
}

std::string seconds_text(uint32_t ticks) {
  char b[32];
  std::snprintf(b, sizeof b, "%u.%02u s", ticks / 100, ticks % 100);
  return b;
}

std::string xml(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n': break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

Timeline::Kind outcome_kind(uint32_t server, uint32_t status, uint32_t value) {
  switch (request_outcome(server, status, value)) {
    case Outcome::Made: return Timeline::Kind::RequestMade;
    case Outcome::Refused: return Timeline::Kind::RequestRefused;
    case Outcome::Rejected: return Timeline::Kind::RequestRejected;
    default: return Timeline::Kind::RequestNotServed;
  }
}

}  // namespace

Timeline::Timeline() : Timeline(Options{"tapsim timeline", true}) {}

Timeline::Timeline(Options o) : options_(std::move(o)) {
  signal_.push_back({0, static_cast<uint32_t>(Defaults::signal), ""});
  channel_.push_back(
      {0, Defaults::channel_flags,
       std::to_string(Defaults::channel_type) + "/" + std::to_string(Defaults::channel_num)});
}

void Timeline::begin_case(uint32_t tick) {
  // a later case's ticks go on from where the one before ended
  if (seen_) offset_ = end_tick_ - tick;
}

void Timeline::tell(const Event &e, const event::TickSet &x) {
  // the scenario starts its clock elsewhere: so does the axis
  if (!main_stepped_ && keys_.empty() && log_.empty() && resets_.empty() && plugins_.empty()) {
    start_tick_ = x.tick + offset_;
    start_clock_ = e.clock.at(x.tick);
    signal_[0].tick = channel_[0].tick = start_tick_;
    end_tick_ = start_tick_;
  }
}

void Timeline::tell(const Event &e, const event::Broadcast &x) {
  const uint32_t t = e.tick + offset_;
  // the deliveries of a key's broadcast tell whether a plug-in took it
  open_key_ = key_pressed_ && x.code == EVT_KEY ? keys_.entries.size() - 1 : SIZE_MAX;
  key_pressed_ = false;
  if (x.code == EVT_SVCSTATUS)
    step(x.p1 & SVC_STATUS_MAIN_FLAG ? main_ : sub_, t, x.p1 & SVC_STATUS_ERROR_BITS, hex8(x.p1));
}

// Of the plain settings the picture draws the status word, in the main and
// sub rows, and the signal quality.
void Timeline::tell(const Event &e, const event::SettingSet &x) {
  const uint32_t t = e.tick + offset_;
  const uint32_t v = static_cast<uint32_t>(x.value);
  if (x.setting == Setting::svcstatus) {
    step(main_, t, (v << 16) & SVC_STATUS_ERROR_BITS, hex8(v));
    step(sub_, t, v & SVC_STATUS_ERROR_BITS, hex8(v));
  } else if (x.setting == Setting::signal) {
    signal_.push_back({t, v, std::to_string(x.value)});
  }
}

void Timeline::tell(const Event &e, const event::ChannelSet &x) {
  const uint32_t t = e.tick + offset_;
  channel_.push_back(
      {t, x.flags ? *x.flags : 0xFFFFFFFFu, std::to_string(x.type) + "/" + std::to_string(x.num)});
}

void Timeline::tell(const Event &e, const event::PtsWrite &x) {
  const uint32_t t = e.tick + offset_;
  for (auto &l : pts_.feed(x.pts, x.bytes)) {
    auto [it, fresh] = text_at_.try_emplace(log_message(l), static_cast<uint32_t>(texts_.size()));
    if (fresh) texts_.push_back(it->first);
    add(log_, LogLine{t, it->second});
  }
}

void Timeline::tell(const Event &e, const event::KeyPressed &x) {
  const uint32_t t = e.tick + offset_;
  std::string k(x.name);
  add(keys_, Mark{t, k,
                  options_.owner ? k + " pressed, and no plug-in acted on it"
                                 : "key " + k + " pressed, passed by every plug-in",
                  Kind::KeyPassed});
  key_pressed_ = true;
}

void Timeline::tell(const Event &, const event::Delivered &x) {
  if (x.code != EVT_KEY || open_key_ >= keys_.entries.size() || x.result != 0) return;
  Mark &k = keys_.entries[open_key_].mark;
  k.kind = Kind::KeyTaken;
  k.title = options_.owner ? k.label + " pressed: " + std::string(x.plugin) + " reset the CAM"
                           : "key " + k.label + " pressed, taken by " + std::string(x.plugin);
  open_key_ = SIZE_MAX;
}

void Timeline::tell(const Event &e, const event::TapcomRequest &x) {
  const uint32_t t = e.tick + offset_;
  pending_ = x;
  pending_tick_ = t;
  have_pending_ = true;
}

void Timeline::tell(const Event &, const event::TapcomAnswer &x) {
  if (!have_pending_) return;
  have_pending_ = false;
  add(tapcom_,
      Mark{pending_tick_,
           request_short(pending_.server, pending_.service) + ": " +
               answer_short(pending_.server, x.status, x.return_value),
           "harness (caller " + hex8(pending_.caller) + ") to " + hex8(pending_.server) +
               ", service " + hex8(pending_.service) + ": " + tapcom_status_name(x.status) +
               ", return value " + std::to_string(x.return_value),
           outcome_kind(pending_.server, x.status, x.return_value)});
}

void Timeline::tell(const Event &e, const event::TapcomClosed &x) {
  const uint32_t t = e.tick + offset_;
  std::string title;
  const ServiceWords *w = service_words(x.server);
  if (options_.owner && w)
    title = std::string(x.plugin) + " asked to " + w->request(x.service) + ": " +
            w->answer(x.status, x.return_value);
  else
    title = std::string(x.plugin) + " to " + hex8(x.server) + ", service " + hex8(x.service) +
            ": " + tapcom_status_name(x.status) + ", return value " +
            std::to_string(x.return_value);
  add(tapcom_, Mark{t,
                    request_short(x.server, x.service) + ": " +
                        answer_short(x.server, x.status, x.return_value),
                    title, outcome_kind(x.server, x.status, x.return_value)});
}

void Timeline::tell(const Event &e, const event::Loaded &x) {
  const uint32_t t = e.tick + offset_;
  std::string n(x.plugin);
  if (options_.owner) {
    add(plugins_, Mark{t, n + " started", n + " started", Kind::PluginLoaded});
    return;
  }
  add(plugins_,
      Mark{t, n + " loaded",
           "load " + n + " (TAP ID " + hex8(x.tap_id) + ") into row " + std::to_string(x.row),
           Kind::PluginLoaded});
}

void Timeline::tell(const Event &e, const event::Ended &x) {
  const uint32_t t = e.tick + offset_;
  std::string n(x.plugin);
  if (options_.owner) {
    add(plugins_,
        Mark{t, n + " stopped", n + " stopped: " + std::string(x.why), Kind::PluginEnded});
    return;
  }
  if (n == stopped_) return;
  add(plugins_,
      Mark{t, n + " ended", n + " ended (" + std::string(x.why) + ")", Kind::PluginEnded});
}

void Timeline::tell(const Event &e, const event::Stopped &x) {
  const uint32_t t = e.tick + offset_;
  stopped_ = x.plugin;
  add(plugins_, Mark{t, stopped_ + (x.crashed ? " crashed" : " hung"), std::string(x.what),
                     Kind::PluginStopped});
}

void Timeline::tell(const Event &e, const event::Reset &x) {
  const uint32_t t = e.tick + offset_;
  add(resets_, ResetMark{std::string(x.routine), x.slot, t});
  count_day(t, 0, 1, 0);
}

void Timeline::weak_signal(uint32_t from, uint32_t to) {
  add(weak_, Stretch{from + offset_, std::max(from, to) + offset_});
  end_tick_ = std::max(end_tick_, std::max(from, to) + offset_);
  count_day(from + offset_, 0, 0, std::max(from, to) - from);
}

void Timeline::freeze(uint32_t tick) {
  add(freezes_, Freeze{tick + offset_});
  count_day(tick + offset_, 1, 0, 0);
}

void Timeline::count_day(uint32_t tick, uint64_t freezes, uint64_t resets, uint64_t weak_ticks) {
  if (!options_.clock_axis) return;  // only a clock axis has weeks and months
  const Slot s = slot_of(tick, kWholeDay);
  auto [it, fresh] = days_.try_emplace({s.day, s.piece}, Day{tick, 0, 0, 0});
  Day &d = it->second;
  d.first = std::min(d.first, tick);
  d.freezes += freezes;
  d.resets += resets;
  d.weak_ticks += weak_ticks;
}

namespace {

// Where a mark ends, and whether two marks look alike: what the entry that
// counts them says of each.
uint32_t end_of(const Timeline::Band &b) { return b.b; }
uint32_t end_of(const Timeline::Stretch &s) { return s.b; }
template <typename T>
uint32_t end_of(const T &m) {
  return m.tick;
}
bool alike(const Timeline::Mark &a, const Timeline::Mark &b) {
  return a.kind == b.kind && a.label == b.label;
}
bool alike(const Timeline::ResetMark &a, const Timeline::ResetMark &b) {
  return a.slot == b.slot && a.routine == b.routine;
}
bool alike(const Timeline::LogLine &a, const Timeline::LogLine &b) { return a.text == b.text; }
template <typename T>
bool alike(const T &, const T &) {
  return true;
}

int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

Timeline::Slot Timeline::slot_of(uint32_t tick, int width) const {
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), tick,
                             [](uint32_t t, const ClockPiece &p) { return t < p.tick; });
  const int64_t piece = it == pieces_.begin() ? -1 : std::prev(it)->tick;
  const int64_t clock = clock_at(tick), day = floor_div(clock, 86400);
  // past a day, whole days: 1, 2, 4 ... of them from day 0
  if (width >= kWholeDay) return {piece, floor_div(day, int64_t{1} << (width - kWholeDay)), 0};
  return {piece, day, (clock - day * 86400) >> width};
}

template <typename T>
void Timeline::add(Row<T> &row, const T &mark) {
  std::vector<Counted<T>> &e = row.entries;
  if (e.size() >= row.full) {
    // The marks told since the row was counted last are counted at its
    // width first; the width doubles while that leaves the row more than
    // half full. The last entry stays as it is: a source may still finish
    // it (a key's delivery, the end of a stretch of error).
    bool wider = !row.counted();
    do {
      if (wider && row.width < kWidest) ++row.width;
      wider = true;
      std::vector<Counted<T>> out;
      size_t slot_from = 0;  // the entries of out in the slot of the last one
      Slot at{};
      for (size_t i = 0; i < e.size(); ++i) {
        const Slot s = slot_of(e[i].mark.tick, row.width);
        if (out.empty() || !(s == at) || i + 1 == e.size()) {
          slot_from = out.size();
          at = s;
          out.push_back(e[i]);
          continue;
        }
        size_t k = slot_from;
        while (k < out.size() && !alike(out[k].mark, e[i].mark)) ++k;
        if (k == out.size()) {
          out.push_back(e[i]);
          continue;
        }
        out[k].last = std::max(out[k].last, e[i].last);
        out[k].count += e[i].count;
        out[k].amount += e[i].amount;
      }
      e.swap(out);
      // entries of more looks or pieces of the clock than kExact holds: the
      // row grows with them
      if (row.width == kWidest && e.size() > row.full / 2) row.full = 2 * e.size();
    } while (e.size() > row.full / 2);
  }
  e.push_back({mark, end_of(mark), 1, end_of(mark) - mark.tick});
}

void Timeline::step(Row<Band> &row, uint32_t t, uint32_t value, std::string label) {
  if (&row == &main_) main_stepped_ = true;
  if (!row.empty() && row.entries.back().mark.b == kOpen) {
    Counted<Band> &open = row.entries.back();
    open.mark.b = open.last = t;
    open.amount = t - open.mark.tick;
  }
  if (value) add(row, Band{t, kOpen, value, std::move(label)});
}

int64_t Timeline::next_moment(int64_t at, int dir) const {
  int64_t best = at;
  auto consider = [&](int64_t t) {
    if (dir > 0 ? t > at && (best == at || t < best) : t < at && (best == at || t > best)) best = t;
  };
  for (const Row<Band> *r : {&main_, &sub_})
    for (const Counted<Band> &c : r->entries) {
      consider(c.mark.tick);
      if (c.mark.b != kOpen) consider(c.last);
    }
  auto points = [&](const auto &row) {
    for (const auto &c : row.entries) {
      consider(c.mark.tick);
      if (c.count > 1) consider(c.last);
    }
  };
  points(keys_);
  points(tapcom_);
  points(plugins_);
  points(resets_);
  for (const Counted<Stretch> &c : weak_.entries) {
    consider(c.mark.tick);
    if (c.count > 1) consider(c.last);
  }
  return best;
}

void Timeline::on(const Event &e) {
  const uint32_t t = e.tick + offset_;
  // the earliest event: a source may tell some rows late
  if (!seen_ || t < start_tick_) {
    seen_ = true;
    start_tick_ = t;
    start_clock_ = e.seconds();
    signal_[0].tick = channel_[0].tick = t;
  }
  end_tick_ = std::max(end_tick_, t);
  if (options_.clock_axis) note_clock(t, e.seconds());
  std::visit([this, &e](const auto &x) { tell(e, x); }, e.body);
}

// A source that tells some rows late (a log tells an error spell when it
// ends) may tell an event before one already seen: the piece of the clock it
// is on goes in its place, or the piece it starts begins at it.
void Timeline::note_clock(uint32_t t, int64_t clock) {
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), t,
                             [](uint32_t x, const ClockPiece &p) { return x < p.tick; });
  if (it != pieces_.begin() && clock_at(t) == clock) {
    if (it != pieces_.begin()) std::prev(it)->last = std::max(std::prev(it)->last, t);
    return;
  }
  if (it != pieces_.end() &&
      it->clock == clock + floor_div(it->tick - t, options_.ticks_per_second)) {
    it->tick = t;
    it->clock = clock;
    return;
  }
  pieces_.insert(it, {t, clock, t});
}

bool Timeline::write_svg(const std::string &path) const {
  std::ofstream f(path, std::ios::binary);
  if (!f) return false;
  f << svg();
  return static_cast<bool>(f);
}

namespace {

using Kind = Timeline::Kind;

enum class Shape { Box, Line, Bar, Circle, Diamond, Square, Up, Down };

// Every kind of mark: its class and look, its shape, its legend. The marks
// and the legend are drawn from these rows alone, in this order.
struct Style {
  Kind kind;
  const char *cls;
  Shape shape;
  const char *css;
  const char *legend;
  const char *owner;  // the legend in an owner's picture of a log
};
const Style kStyles[] = {
    {Kind::MainError, "mainerr", Shape::Box, "fill: #d62728;", "main status error",
     "the CAM not decoding (the log shows an error)"},
    {Kind::SubError, "suberr", Shape::Box, "fill: #ff9f1c;", "sub status error",
     "picture-in-picture not decoding"},
    {Kind::Signal, "signal", Shape::Line, "fill: none; stroke: #1f77b4; stroke-width: 2;",
     "signal quality (0-100)", "signal quality (0-100)"},
    {Kind::Watched, "chan", Shape::Box, "fill: #9ecae1;", "watched channel", "watched channel"},
    {Kind::NotWatched, "chanoff", Shape::Box, "fill: #d9d9d9;", "channel not watched",
     "channel not watched"},
    {Kind::NoRecord, "channo", Shape::Box, "fill: #f4f4f4; stroke: #999;",
     "channel without a record", "channel without a record"},
    {Kind::ForcedReset, "forced", Shape::Circle, "fill: #d62728; stroke: #600;",
     "Cam_ForcedReset call", "reset of the CAM (a larger mark: more resets)"},
    {Kind::InitReset, "init", Shape::Diamond, "fill: #ff9f1c; stroke: #630;", "Cam_Init call",
     "reset of the CAM by Cam_Init"},
    {Kind::KeyTaken, "keytaken", Shape::Diamond, "fill: #6a3d9a;", "key taken by a plug-in",
     "reset key pressed"},
    {Kind::KeyPassed, "keypassed", Shape::Diamond,
     "fill: white; stroke: #6a3d9a; stroke-width: 1.5;", "key passed by every plug-in",
     "key pressed, not acted on"},
    {Kind::RequestMade, "made", Shape::Square, "fill: #2ca02c;", "TAPCOM request served",
     "another plug-in asked for a reset: made"},
    {Kind::RequestRefused, "refused", Shape::Square, "fill: #ffbb78; stroke: #d66b00;",
     "request refused by the server", "asked for a reset: refused (too soon)"},
    {Kind::RequestRejected, "rejected", Shape::Square,
     "fill: white; stroke: #d62728; stroke-width: 1.5;", "request rejected: no such service",
     "asked for something Quorvel does not do"},
    {Kind::RequestNotServed, "notserved", Shape::Square,
     "fill: white; stroke: #777; stroke-width: 1.5;", "request not served (no server, old version)",
     "request not served"},
    {Kind::PluginLoaded, "loaded", Shape::Up, "fill: #555;", "plug-in loaded", "Quorvel started"},
    {Kind::PluginEnded, "ended", Shape::Down, "fill: #555;", "plug-in ended", "Quorvel stopped"},
    {Kind::PluginStopped, "stopped", Shape::Down, "fill: #d62728; stroke: #600;",
     "plug-in crashed or hung: the run ends", "plug-in crashed or hung"},
    {Kind::LogMessage, "log", Shape::Bar, "fill: #444;", "log message (hover for text)",
     "lines of the log (hover for the text)"},
    {Kind::ClockBreak, "break", Shape::Line,
     "stroke: #888; stroke-width: 1.5; stroke-dasharray: 5 3;",
     "axis broken: the receiver's clock went back or jumped",
     "axis broken: the receiver's clock went back, jumped or was not set"},
    {Kind::WeakSignal, "weak", Shape::Box, "fill: #6baed6;", "signal too weak",
     "signal too weak: the weather or the dish, not the CAM"},
    {Kind::PeriodResets, "resetbar", Shape::Box, "fill: #7f2704;", "resets", "resets of the CAM"},
};

// The kinds that only the picture of a log draws: a run's picture has no
// look for them.
bool log_kind(Kind k) {
  return k == Kind::ClockBreak || k == Kind::WeakSignal || k == Kind::PeriodResets;
}

// The kinds of the rows that only a receiver knows (signal quality, channel).
bool receiver_row(Kind k) {
  return k == Kind::Signal || k == Kind::Watched || k == Kind::NotWatched || k == Kind::NoRecord;
}

const Style &style(Kind k) {
  for (const Style &s : kStyles)
    if (s.kind == k) return s;
  return kStyles[0];
}

std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

// A mark of kind k: a point shape centred at (x, y), a box or bar from (x, y)
// w wide and h high, a line from x to x + w at y; with its title on hover.
std::string shape(Kind k, double x, double y, double w, double h, const std::string &title = {},
                  const std::string &group = {}, double r = 6.5) {
  const Style &s = style(k);
  std::string cls = "class=\"" + (group.empty() ? "" : group + " ") + s.cls + "\" ";
  std::string el, tag;
  switch (s.shape) {
    case Shape::Box:
    case Shape::Bar:
      tag = "rect";
      el = "<rect " + cls + "x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) +
           "\" height=\"" + num(h) + "\"";
      break;
    case Shape::Line:
      tag = "line";
      el = "<line " + cls + "x1=\"" + num(x) + "\" x2=\"" + num(x + w) + "\" y1=\"" + num(y) +
           "\" y2=\"" + num(y + h) + "\"";
      break;
    case Shape::Circle:
      tag = "circle";
      el = "<circle " + cls + "cx=\"" + num(x) + "\" cy=\"" + num(y) + "\" r=\"" + num(r) + "\"";
      break;
    default: {
      static const char *const paths[] = {"l7,7 l-7,7 l-7,-7 z", "h11 v11 h-11 z", "l6.5,11 h-13 z",
                                          "l6.5,-11 h-13 z"};
      // each path starts at its top (the square and triangles at a corner)
      double sx = x, sy = y - 7;
      int i = 0;
      if (s.shape == Shape::Square) sx = x - 5.5, sy = y - 5.5, i = 1;
      if (s.shape == Shape::Up) sy = y - 6, i = 2;
      if (s.shape == Shape::Down) sy = y + 5, i = 3;
      tag = "path";
      el = "<path " + cls + "d=\"M" + num(sx) + "," + num(sy) + " " + paths[i] + "\"";
    }
  }
  if (title.empty()) return el + "/>";
  return el + "><title>" + xml(title) + "</title></" + tag + ">";
}

// The text boxes taken so far, so that no label covers another. Widths are
// reckoned at 0.6 em a character (0.65 bold), the average of the fonts the
// picture names, with room to spare for the odd wide one.
class Labels {
 public:
  struct Box {
    double x0, y0, x1, y1;
  };
  static double width(const std::string &text, double size, bool bold) {
    return static_cast<double>(text.size()) * size * (bold ? 0.65 : 0.6);
  }
  // The box of a text drawn at (x, y) with that anchor.
  static Box box(double x, double y, const std::string &text, double size, bool bold,
                 const char *anchor) {
    double w = width(text, size, bold);
    double x0 = std::strcmp(anchor, "end") == 0      ? x - w
                : std::strcmp(anchor, "middle") == 0 ? x - w / 2
                                                     : x;
    return {x0, y - 0.8 * size, x0 + w, y + 0.25 * size};
  }
  bool free(const Box &b) const {
    for (const Box &t : taken_)
      if (b.x0 < t.x1 && t.x0 < b.x1 && b.y0 < t.y1 && t.y0 < b.y1) return false;
    return true;
  }
  void take(const Box &b) { taken_.push_back(b); }

 private:
  std::vector<Box> taken_;
};

// Classes of text and their size in px.
struct TextClass {
  const char *cls;
  double size;
  bool bold;
};
const TextClass kRow = {"row", 12, true}, kSmall = {"small", 10, false},
                kLabel = {"label", 11, false}, kTitle = {"title", 15, true},
                kNarrowRow = {"nrow", 10, true};  // row names on a narrow screen

// A text in lines of at most `width` pixels, broken between words.
std::vector<std::string> wrapped(const std::string &text, const TextClass &tc, double width) {
  std::vector<std::string> lines(1);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    const std::string longer = lines.back().empty() ? word : lines.back() + " " + word;
    if (!lines.back().empty() && Labels::width(longer, tc.size, tc.bold) > width)
      lines.push_back(word);
    else
      lines.back() = longer;
    at = end + 1;
  }
  return lines;
}

// Marks of one row that lie closer than `gap` pixels within one interval of
// the axis are drawn as one, with their count: [first, last] of each group
// and the number of marks it stands for. An entry that counts several
// marks already is never drawn as one.
struct Group {
  size_t first, last;
  uint64_t n;
  bool many() const { return n > 1; }
};
template <typename XOf, typename BinOf, typename CountOf>
std::vector<Group> groups(size_t n, XOf x, BinOf bin, double gap, bool counted, CountOf count) {
  std::vector<Group> out;
  for (size_t i = 0; i < n;) {
    if (!counted) {
      out.push_back({i, i, count(i)});
      ++i;
      continue;
    }
    size_t j = i;
    uint64_t marks = count(i);
    bool dense = marks > 1;
    while (j + 1 < n && bin(j + 1) == bin(i)) {
      dense = dense || x(j + 1) - x(j) < gap;
      ++j;
      marks += count(j);
    }
    if (dense) {
      out.push_back({i, j, marks});
    } else {
      for (size_t k = i; k <= j; ++k) out.push_back({k, k, 1});
    }
    i = j + 1;
  }
  return out;
}
template <typename XOf, typename BinOf>
std::vector<Group> groups(size_t n, XOf x, BinOf bin, double gap, bool counted) {
  return groups(n, x, bin, gap, counted, [](size_t) { return uint64_t{1}; });
}

// The steps of a clock axis: seconds, or whole months.
struct ClockStep {
  int64_t seconds;
  int months;
};
const ClockStep kClockSteps[] = {
    {1, 0},      {2, 0},      {5, 0},       {10, 0},    {15, 0},    {30, 0},
    {60, 0},     {120, 0},    {300, 0},     {600, 0},   {900, 0},   {1800, 0},
    {3600, 0},   {7200, 0},   {10800, 0},   {21600, 0}, {43200, 0}, {86400, 0},
    {172800, 0}, {604800, 0}, {1209600, 0}, {0, 1},     {0, 2},     {0, 3},
    {0, 6},      {0, 12},     {0, 24},      {0, 60},    {0, 120},   {0, 1200},
};

int64_t month_start(int64_t months) {  // months since year 0
  int y = static_cast<int>(floor_div(months, 12)), m = static_cast<int>(months - y * 12LL) + 1;
  return static_cast<int64_t>(mjd_from_date(y, m, 1) - 40587) * 86400;
}

int64_t months_of(int64_t clock) {
  int y, m, d, wd;
  date_from_mjd(static_cast<int32_t>(floor_div(clock, 86400) + 40587), &y, &m, &d, &wd);
  return y * 12LL + (m - 1);
}

// "2 h 05 min", "3 days 4 h": a stretch of time for the title.
std::string span_text(int64_t s) {
  if (s < 86400) return duration_text(s);
  const int64_t days = s / 86400;
  return std::to_string(days) + (days == 1 ? " day " : " days ") + std::to_string(s / 3600 % 24) +
         " h";
}

}  // namespace

int64_t Timeline::clock_at(int64_t tick) const {
  if (pieces_.empty())
    return start_clock_ + floor_div(tick - start_tick_, options_.ticks_per_second);
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), tick,
                             [](int64_t t, const ClockPiece &p) { return t < p.tick; });
  if (it != pieces_.begin()) --it;
  return it->clock + floor_div(tick - it->tick, options_.ticks_per_second);
}

int64_t Timeline::piece_end(size_t i) const {
  return i + 1 < pieces_.size() ? pieces_[i + 1].tick - 1 : std::max(end_tick_, pieces_[i].tick);
}

std::string Timeline::svg() const {
  return svg(start_tick_, std::max(end_tick_, start_tick_ + options_.ticks_per_second));
}

// The stretch from t0 to t1 on a page of fixed size: where each tick is
// drawn, how a time reads in a hover, the texts placed so far, and the row
// being drawn.
class Timeline::Canvas {
 public:
  Canvas(const Timeline &tl, int64_t from, int64_t to, double page_width)
      : tl_(tl),
        narrow(page_width < kWidth),
        left(narrow ? 122 : 200),
        right(narrow ? page_width - 12 : 1300),
        page(narrow ? page_width : kWidth),
        t0(from),
        t1(std::max(to, from + 1)),
        tps(tl.options_.ticks_per_second),
        clock(tl.options_.clock_axis),
        span(static_cast<double>(t1 - t0)),
        run_end(std::max(tl.end_tick_, tl.start_tick_ + tl.options_.ticks_per_second)) {}

  const Timeline &tl_;
  // On a narrow screen the picture is drawn for its width, its texts at
  // their size; else on a page of kWidth, scaled to the screen.
  const bool narrow;
  const double left, right, page, width = right - left;
  const int64_t t0, t1;
  const double tps;
  const bool clock;
  const TextClass &row_class = narrow ? kNarrowRow : kRow;
  double top = 40;  // of the first row, under the title
  const double span;
  const uint32_t run_end;  // where the last state of a row ends
  std::ostringstream body, grid;  // the grid goes under everything else
  double y = 40;  // the top of the next row
  size_t breaks = 0;  // of the clock, drawn
  bool drawn[static_cast<size_t>(Kind::PeriodResets) + 1] = {};  // kinds of the marks drawn
  // An owner's stretch of days: rows as density, the counts per week or month.
  bool long_view() const { return tl_.options_.owner && clock && span / tps > 3 * 86400; }

  // A mark, its kind noted for the legend.
  std::string mark(Kind k, double x, double my, double w, double h, const std::string &title = {},
                   const std::string &group = {}, double r = 6.5) {
    drawn[static_cast<size_t>(k)] = true;
    return shape(k, x, my, w, h, title, group, r);
  }
  static constexpr double kPointGap = 14;  // a point mark's width

  double X(double t) const { return left + ((t - t0) / span) * width; }
  bool inside(int64_t t) const { return t >= t0 && t <= t1; }
  int64_t clip(int64_t t) const { return std::min(std::max(t, t0), t1); }
  // Hovers: the receiver's time of day, or the tick and the seconds since the start.
  std::string when(int64_t t) const {
    if (clock) return clock_text(tl_.clock_at(t));
    return "tick " + std::to_string(t) + ", " +
           seconds_text(static_cast<uint32_t>(t - tl_.start_tick_));
  }
  std::string from_to(int64_t a, int64_t b) const {
    if (clock) return clock_text(tl_.clock_at(a)) + " to " + clock_text(tl_.clock_at(b));
    return "tick " + std::to_string(a) + " to " + std::to_string(b);
  }
  // The intervals in which close marks are counted: the shortest of these
  // steps that is `px` pixels wide at least, as a row's marks need room for
  // the count (and the label) of each.
  struct Bin {
    int64_t start, ticks;
    int64_t operator()(int64_t t) const { return floor_div(t - start, ticks); }
  };
  Bin bin(double px) const {
    int64_t ticks = 1;
    for (uint32_t b :
         {1u,         2u,         5u,          10u,        20u,       50u,        100u,
          200u,       500u,       1000u,       1500u,      3000u,     6000u,      12000u,
          30000u,     60000u,     90000u,      180000u,    360000u,   720000u,    1080000u,
          2160000u,   4320000u,   8640000u,    17280000u,  60480000u, 120960000u, 259200000u,
          518400000u, 777600000u, 1555200000u, 3153600000u}) {
      // b counts hundredths of a second; a log's ticks are whole seconds
      const double t = b * tps / 100.0;
      if (t < 1) continue;
      ticks = static_cast<int64_t>(t);
      if (t / span * width >= px) break;
    }
    return {tl_.start_tick_, ticks};
  }
  // Draws a text unless it would cover another (force: it must be drawn and
  // has its place to itself); returns whether it was drawn.
  bool text(double x, double ty, const std::string &s, const TextClass &tc,
            const char *anchor = "start", bool force = false) {
    Labels::Box b = Labels::box(x, ty, s, tc.size, tc.bold, anchor);
    if (!force && !labels_.free(b)) return false;
    labels_.take(b);
    body << "<text class=\"" << tc.cls << "\" x=\"" << num(x) << "\" y=\"" << num(ty) << "\""
         << (std::strcmp(anchor, "start") == 0 ? ""
                                               : std::string(" text-anchor=\"") + anchor + "\"")
         << ">" << xml(s) << "</text>\n";
    return true;
  }
  // A line of the grid from the top of the rows to the axis at y, and its time.
  void tick_line(double x, const std::string &label) {
    grid << "<line class=\"grid\" x1=\"" << num(x) << "\" x2=\"" << num(x) << "\" y1=\"" << top
         << "\" y2=\"" << num(y) << "\"/>\n";
    text(x, y + 14, label, kSmall, "middle");
  }
  // A row's name left of the plot and the rule under it.
  void row_name(const std::string &name, double top, double h) {
    text(left - 10, top + h / 2 + 4, name, row_class, "end", true);
    body << "<line x1=\"" << left << "\" x2=\"" << right << "\" y1=\"" << num(top + h) << "\" y2=\""
         << num(top + h) << "\" class=\"sep\"/>\n";
  }

 private:
  Labels labels_;
};

std::vector<Timeline::ShownPiece> Timeline::shown_pieces(const Canvas &c) const {
  std::vector<ShownPiece> out;
  const size_t n = std::max<size_t>(1, pieces_.size());
  for (size_t i = 0; i < n; ++i) {
    const ClockPiece p = pieces_.empty() ? ClockPiece{start_tick_, start_clock_, 0} : pieces_[i];
    const int64_t from = i == 0 ? c.t0 : std::max<int64_t>(c.t0, p.tick),
                  to = i + 1 == n ? c.t1 : std::min(c.t1, piece_end(i));
    if (from <= to) out.push_back({p, from, to});
  }
  return out;
}

void Timeline::draw_title(Canvas &c) const {
  if (!c.clock) {
    c.text(c.left, 24,
           options_.title + ": " +
               seconds_text(static_cast<uint32_t>((c.t1 - c.t0) * 100 / c.tps)) + " from tick " +
               std::to_string(c.t0),
           kTitle, "start", true);
    return;
  }
  // The span as the owner's report gives it: from the first time of a set
  // clock to the last; a stretch with the clock not set is drawn, not counted.
  int64_t a = c.t0, b = c.t1;
  size_t breaks = 0;
  bool any_set = false;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const int64_t pa = i == 0 ? c.t0 : std::max<int64_t>(c.t0, pieces_[i].tick),
                  pb = i + 1 == pieces_.size() ? c.t1 : std::min(c.t1, piece_end(i));
    if (pa > pb) continue;
    if (i > 0 && pieces_[i].tick > c.t0) ++breaks;
    if (!clock_was_set(clock_at(pa))) continue;
    if (!any_set) a = pa;
    b = pb;
    any_set = true;
  }
  const std::string title = options_.title + ": " + c.from_to(a, b) + " (" +
                            span_text(static_cast<int64_t>((c.t1 - c.t0) / c.tps)) + ")";
  const std::string said =
      breaks ? "The time axis is broken " + std::to_string(breaks) +
                   (breaks == 1 ? " time" : " times") +
                   " where the receiver's clock went back, jumped or was not set: each side is "
                   "drawn on its own clock (the dashed lines; hover them)."
             : "";
  if (!c.narrow) {
    c.text(c.left, 24, title, kTitle, "start", true);
    if (breaks) c.text(c.left, 37, said, kSmall, "start", true);
    return;
  }
  // a narrow screen: the title in lines across the whole width
  double y = 6;
  for (const std::string &line : wrapped(title, kTitle, c.page - 12))
    c.text(6, y += 17, line, kTitle, "start", true);
  if (breaks)
    for (const std::string &line : wrapped(said, kSmall, c.page - 12))
      c.text(6, y += 12, line, kSmall, "start", true);
  c.y = c.top = y + 10;
}

// Bands of a status word: red while its error bits are set; bands that
// would touch on the screen are one band, with their number.
void Timeline::draw_bands(Canvas &c, const Row<Band> &bands, Kind kind,
                          const std::string &name) const {
  if (c.long_view()) {
    // the freezes the log tells of, else each stretch of error that ended
    std::vector<Span> spans;
    if (kind == Kind::MainError && !freezes_.empty()) {
      for (const Counted<Freeze> &f : freezes_.entries)
        spans.push_back({f.mark.tick, f.last, f.count, 1});
      draw_density(c, spans, kind, name, "freeze", false);
      return;
    }
    for (const Counted<Band> &e : bands.entries)
      if (e.mark.b != kOpen) spans.push_back({e.mark.tick, e.last, e.count, 1});
    draw_density(c, spans, kind, name, "time", false);
    return;
  }
  const double h = 22;
  c.row_name(name, c.y, h);
  struct Shown {
    int64_t a, b;
    const Counted<Band> *e;
  };
  std::vector<Shown> shown;
  for (const Counted<Band> &e : bands.entries) {
    uint32_t a = e.mark.tick, b = e.mark.b == kOpen ? c.run_end : e.last;
    if (b <= a || b < c.t0 || a > c.t1) continue;
    shown.push_back({c.clip(a), c.clip(b), &e});
  }
  auto title = [&](size_t i, size_t j) {
    const Shown &f = shown[i];
    uint64_t n = 0;
    for (size_t k = i; k <= j; ++k) n += shown[k].e->count;
    if (options_.owner)
      return name + (n == 1 ? "" : ", " + std::to_string(n) + " times,") + " from " +
             c.from_to(f.a, shown[j].b) + " (" +
             duration_text(static_cast<int64_t>((shown[j].b - f.a) / c.tps)) + ")";
    return n == 1 ? name + " " + hex8(f.e->mark.value) + " from " + c.when(f.a) + " (status " +
                        f.e->mark.label + ")"
                  : name + ", " + std::to_string(n) + " times from " + c.from_to(f.a, shown[j].b);
  };
  const Canvas::Bin bin = c.bin(16);
  for (size_t i = 0; i < shown.size();) {
    size_t j = i;
    while (j + 1 < shown.size() && c.X(shown[j + 1].a) - c.X(shown[j].b) < 2 &&
           bin(shown[j + 1].a) == bin(shown[i].a))
      ++j;
    const Shown &f = shown[i];
    c.body << c.mark(kind, c.X(f.a), c.y + 3, std::max(1.0, c.X(shown[j].b) - c.X(f.a)), h - 6,
                     title(i, j))
           << "\n";
    i = j + 1;
  }
  c.y += h;
}

// Signal quality, 0 to 100, as steps; labels where they have room.
void Timeline::draw_signal(Canvas &c) const {
  const double h = 50;
  c.row_name("Signal quality", c.y, h);
  double last_y = -1;
  for (size_t i = 0; i < signal_.size(); ++i) {
    uint32_t a = signal_[i].tick, b = i + 1 < signal_.size() ? signal_[i + 1].tick : c.run_end;
    if (b < c.t0 || a > c.t1) continue;
    const double xa = c.X(c.clip(a)), xb = c.X(c.clip(b));
    int32_t q = static_cast<int32_t>(signal_[i].value);
    double v = std::min<double>(100, q < 0 ? 0 : q);
    double yy = c.y + h - 4 - v / 100.0 * (h - 8);
    if (last_y >= 0 && last_y != yy)
      c.body << c.mark(Kind::Signal, xa, last_y, 0, yy - last_y) << "\n";
    c.body << c.mark(Kind::Signal, xa, yy, xb - xa, 0,
                     "signal quality " + std::to_string(q) + " from " + c.when(signal_[i].tick))
           << "\n";
    c.text(xa + 3, yy - 3, std::to_string(q), kSmall);
    last_y = yy;
  }
  c.y += h;
}

// Channels: one segment each, watched ones darker.
void Timeline::draw_channel(Canvas &c) const {
  const double h = 24;
  c.row_name("Channel", c.y, h);
  for (size_t i = 0; i < channel_.size(); ++i) {
    uint32_t a = channel_[i].tick, b = i + 1 < channel_.size() ? channel_[i + 1].tick : c.run_end;
    if (b < c.t0 || a > c.t1) continue;
    const double xa = c.X(c.clip(a)), xb = c.X(c.clip(b));
    bool record = channel_[i].value != 0xFFFFFFFFu;
    bool watched = record && (channel_[i].value & 0x0004);
    Kind kind = !record ? Kind::NoRecord : watched ? Kind::Watched : Kind::NotWatched;
    std::string what = channel_[i].label + (!record   ? " (no record)"
                                            : watched ? " (watched)"
                                                      : " (not watched)");
    c.body << c.mark(kind, xa, c.y + 3, std::max(1.0, xb - xa), h - 6,
                     "channel " + what + " from " + c.when(channel_[i].tick))
           << "\n";
    if (xb - xa > Labels::width(what, kLabel.size, false) + 8)
      c.text(xa + 4, c.y + h / 2 + 4, what, kLabel);
  }
  c.y += h;
}

// Resets: a row per slot, a marker per call, its shape by routine.
void Timeline::draw_resets(Canvas &c) const {
  // an owner's picture has the rows of the slots that were reset
  std::vector<int32_t> slots;
  if (!options_.owner) slots = {0, 1};
  for (auto &e : resets_.entries)
    if (std::find(slots.begin(), slots.end(), e.mark.slot) == slots.end())
      slots.push_back(e.mark.slot);
  if (options_.owner) std::sort(slots.begin(), slots.end());
  // a narrow screen counts over wider intervals, for the mark and its number
  const Canvas::Bin bin = c.bin(c.narrow ? 56 : 32);
  auto kind_of = [](const ResetMark &r) {
    return r.routine == FW_SYM_CAM_INIT ? Kind::InitReset : Kind::ForcedReset;
  };
  for (int32_t slot : slots) {
    const double h = options_.owner ? 30 : 26, y = c.y + h / 2;
    const std::string what = (options_.owner ? "CAM in slot " : "") + std::to_string(slot);
    c.row_name((options_.owner ? "Resets, slot " : "Reset, slot ") + std::to_string(slot), c.y, h);
    std::vector<const Counted<ResetMark> *> row;
    for (auto &e : resets_.entries)
      if (e.mark.slot == slot && c.inside(e.mark.tick)) row.push_back(&e);
    for (const Group &g : groups(
             row.size(), [&](size_t i) { return c.X(row[i]->mark.tick); },
             [&](size_t i) { return bin(row[i]->mark.tick); }, Canvas::kPointGap, c.clock,
             [&](size_t i) { return uint64_t{row[i]->count}; })) {
      const ResetMark &r = row[g.first]->mark;
      if (!g.many()) {
        c.body << c.mark(kind_of(r), c.X(r.tick), y, 0, 0,
                         (options_.owner ? what + " reset" : r.routine + "(" + what + ")") +
                             " at " + c.when(r.tick),
                         "reset")
               << "\n";
        continue;
      }
      // in an owner's picture the mark grows with the number it stands for
      const uint64_t n = g.n;
      const uint32_t last = row[g.last]->last;
      const double x = (c.X(r.tick) + c.X(c.clip(last))) / 2,
                   radius = options_.owner ? std::min(c.narrow ? 10.0 : 13.0,
                                                      6.5 + 2.5 * std::log10(double(n)))
                                           : 6.5;
      c.body << c.mark(kind_of(r), x, y, 0, 0,
                       std::to_string(n) + " resets of slot " + std::to_string(slot) + " from " +
                           c.from_to(r.tick, last),
                       "resets", radius)
             << "\n";
      // the number right of the mark, or left of it at the page's right edge
      const std::string count = std::to_string(n);
      if (x + radius + 1.5 + Labels::width(count, kSmall.size, false) > c.page - 2)
        c.text(x - radius - 1.5, y + 4, count, kSmall, "end");
      else
        c.text(x + radius + 1.5, y + 4, count, kSmall);
    }
    c.y += h;
  }
}

namespace {

// A labelled mark as it is placed in its row.
struct Placed {
  Kind kind;
  double x;
  std::string label, title;
  size_t lane;  // kLanes: no room for the label
  bool flipped;  // label left of the mark, near the right edge
};
constexpr size_t kLanes = 3;

// `n` more of `what` in a list of things and how often each came.
template <typename T>
void tally(std::vector<std::pair<T, uint64_t>> &counts, const T &what, uint64_t n) {
  auto it =
      std::find_if(counts.begin(), counts.end(), [&](const auto &p) { return p.first == what; });
  if (it == counts.end())
    counts.push_back({what, n});
  else
    it->second += n;
}

// Close marks drawn as one: what they say, each with how often, drawn as
// the kind most of them are.
template <typename Marks>
Placed group_mark(const Marks &marks, const Group &g, double x, const std::string &from_to,
                  const char *noun) {
  std::vector<std::pair<std::string, uint64_t>> said;
  std::vector<std::pair<Kind, uint64_t>> kinds;
  for (size_t i = g.first; i <= g.last; ++i) {
    tally(kinds, marks[i]->mark.kind, marks[i]->count);
    tally(said, marks[i]->mark.label, marks[i]->count);
  }
  const uint64_t n = g.n;
  std::string title = std::to_string(n) + " " + noun + " from " + from_to + ":";
  for (size_t k = 0; k < said.size() && k < 8; ++k)
    title += (k ? ", " : " ") + std::to_string(said[k].second) + " " + said[k].first;
  if (said.size() > 8) title += ", …";
  const Kind most = std::max_element(kinds.begin(), kinds.end(), [](const auto &a, const auto &b) {
                      return a.second < b.second;
                    })->first;
  const std::string &label = marks[g.first]->mark.label;
  return {most,
          x,
          said.size() == 1 ? std::to_string(n) + " × " + label : std::to_string(n) + " " + noun,
          title,
          0,
          false};
}

// Each label into the first lane where it covers no other; returns the
// lanes used.
size_t place_lanes(std::vector<Placed> &placed, double page) {
  std::vector<std::vector<std::pair<double, double>>> taken(kLanes);
  size_t used = 0;
  for (auto &pl : placed) {
    double w = Labels::width(pl.label, kLabel.size, false);
    pl.flipped = pl.x + 9 + w > page - 4;
    double x0 = pl.flipped ? pl.x - 9 - w : pl.x - 7, x1 = pl.flipped ? pl.x + 7 : pl.x + 9 + w;
    size_t l = 0;
    for (; l < kLanes; ++l) {
      bool clash = false;
      for (auto &iv : taken[l]) clash = clash || (x0 < iv.second + 6 && iv.first < x1 + 6);
      if (!clash) break;
    }
    pl.lane = l;
    if (l < kLanes) {
      taken[l].push_back({x0, x1});
      used = std::max(used, l + 1);
    }
  }
  return used;
}

}  // namespace

// Labelled marks in at most kLanes lanes so that no two labels overlap;
// close marks are one mark with their count, a mark without room for its
// label keeps it in its hover.
void Timeline::draw_lanes(Canvas &c, const Row<Mark> &all, const std::string &name,
                          const char *noun) const {
  std::vector<const Counted<Mark> *> marks;
  for (auto &e : all.entries)
    if (c.inside(e.mark.tick)) marks.push_back(&e);
  std::vector<Placed> placed;
  const Canvas::Bin bin = c.bin(96);
  for (const Group &g : groups(
           marks.size(), [&](size_t i) { return c.X(marks[i]->mark.tick); },
           [&](size_t i) { return bin(marks[i]->mark.tick); }, Canvas::kPointGap, c.clock,
           [&](size_t i) { return uint64_t{marks[i]->count}; })) {
    const Mark &m = marks[g.first]->mark;
    if (!g.many()) {
      placed.push_back({m.kind, c.X(m.tick), m.label, c.when(m.tick) + ": " + m.title, 0, false});
      continue;
    }
    const uint32_t last = marks[g.last]->last;
    placed.push_back(
        group_mark(marks, g, (c.X(m.tick) + c.X(c.clip(last))) / 2, c.from_to(m.tick, last), noun));
  }
  const size_t used = place_lanes(placed, c.page);
  const double lane_h = 16, h = std::max<size_t>(1, used) * lane_h + 8;
  c.row_name(name, c.y, h);
  for (auto &pl : placed) {
    double ly = c.y + 4 + (pl.lane < kLanes ? pl.lane : 0) * lane_h;
    c.body << "<g class=\"mark\">" << c.mark(pl.kind, pl.x, ly + 7, 0, 0, pl.title);
    if (pl.lane < kLanes)
      c.text(pl.flipped ? pl.x - 9 : pl.x + 9, ly + 11, pl.label, kLabel,
             pl.flipped ? "end" : "start", true);
    c.body << "</g>\n";
  }
  c.y += h;
}

// Log messages: a tick each; a run of the same message is one bar, close
// runs one bar too.
void Timeline::draw_log(Canvas &c) const {
  const std::string name = options_.owner ? "Log lines" : "Log messages";
  const std::vector<Counted<LogLine>> &log = log_.entries;
  if (c.long_view()) {
    std::vector<Span> spans;
    for (const Counted<LogLine> &l : log) spans.push_back({l.mark.tick, l.last, l.count, 1});
    draw_density(c, spans, Kind::LogMessage, name, "message", false);
    return;
  }
  const double h = 24;
  c.row_name(name, c.y, h);
  struct Run {
    size_t i, j;  // log[i, j)
    uint64_t lines;
  };
  // an entry that counts the lines of a stretch is a run of its own
  std::vector<Run> runs;
  for (size_t i = 0; i < log.size();) {
    size_t j = i + 1;
    uint64_t lines = log[i].count;
    while (j < log.size() && lines == j - i && log[j].count == 1 &&
           log[j].mark.text == log[i].mark.text && log[j].mark.tick <= log[j - 1].mark.tick + 1)
      ++j, ++lines;
    const bool shown = lines == j - i ? c.inside(log[i].mark.tick) || c.inside(log[j - 1].mark.tick)
                                      : log[i].mark.tick <= c.t1 && log[i].last >= c.t0;
    if (shown) runs.push_back({i, j, lines});
    i = j;
  }
  const Canvas::Bin bin = c.bin(16);
  for (const Group &g : groups(
           runs.size(), [&](size_t k) { return c.X(c.clip(log[runs[k].i].mark.tick)); },
           [&](size_t k) { return bin(c.clip(log[runs[k].i].mark.tick)); }, 3, c.clock,
           [&](size_t k) { return runs[k].lines == runs[k].j - runs[k].i ? 1 : runs[k].lines; })) {
    const Run &f = runs[g.first], &l = runs[g.last];
    int64_t ta = c.clip(log[f.i].mark.tick), tb = c.clip(log[l.j - 1].last);
    std::string title;
    if (!g.many()) {
      title = c.when(log[f.i].mark.tick) + ": " + texts_[log[f.i].mark.text];
      if (f.j - f.i > 1)
        title += " (" + std::to_string(f.j - f.i) + " times, to " +
                 (c.clock ? clock_text(clock_at(log[f.j - 1].mark.tick))
                          : "tick " + std::to_string(log[f.j - 1].mark.tick)) +
                 ")";
    } else {
      uint64_t lines = 0;
      for (size_t k = g.first; k <= g.last; ++k) lines += runs[k].lines;
      title = std::to_string(lines) + " messages from " + c.from_to(ta, tb) +
              ", the first: " + texts_[log[f.i].mark.text];
    }
    double a = c.X(ta), b = c.X(tb);
    c.body << c.mark(Kind::LogMessage, a - 0.75, c.y + 3, std::max(1.5, b - a + 1.5), h - 6, title)
           << "\n";
  }
  c.y += h;
}

// The weather: stretches with the signal too weak for a reset, in a colour
// of their own, never the CAM's red.
void Timeline::draw_weak(Canvas &c) const {
  if (c.long_view()) {
    // stretches counted together: the time they lasted, spread over where they lie
    std::vector<Span> spans;
    for (const Counted<Stretch> &w : weak_.entries)
      spans.push_back({w.mark.tick, w.last, w.count,
                       w.count == 1 || w.last == w.mark.tick
                           ? 1.0
                           : static_cast<double>(w.amount) / (w.last - w.mark.tick)});
    draw_density(c, spans, Kind::WeakSignal, "Signal too weak", "", true);
    return;
  }
  const double h = 22;
  c.row_name("Signal too weak", c.y, h);
  for (const Counted<Stretch> &w : weak_.entries) {
    const int64_t a = w.mark.tick, b = w.last;
    if (b < c.t0 || a > c.t1) continue;
    const double xa = c.X(c.clip(a)), xb = c.X(c.clip(b));
    const std::string lasted = duration_text(static_cast<int64_t>(w.amount / c.tps));
    c.body << c.mark(Kind::WeakSignal, xa, c.y + 3, std::max(1.0, xb - xa), h - 6,
                     w.count == 1 ? "signal too weak for a reset from " + c.from_to(a, b) + " (" +
                                        lasted + "): the weather or the dish, not the CAM"
                                  : std::to_string(w.count) +
                                        " stretches of signal too weak for a reset between " +
                                        c.from_to(a, b) + " (" + lasted +
                                        " in all): the weather or the dish, not the CAM")
           << "\n";
  }
  c.y += h;
}

// Columns a few pixels wide, as high as the share of the busiest one: how
// many of the spans begin in each, or how long they last in it.
void Timeline::draw_density(Canvas &c, const std::vector<Span> &spans, Kind kind,
                            const std::string &name, const char *noun, bool by_length) const {
  const double h = 24, px = 3;
  c.row_name(name, c.y, h);
  const size_t n = static_cast<size_t>(c.width / px);
  struct Column {
    double amount = 0;
    int64_t first = INT64_MAX, last = INT64_MIN;
  };
  std::vector<Column> cols(n);
  // Column k holds the ticks from t0 + k * ticks / n on, reckoned in whole
  // ticks: the same on every machine's floating point (the page's and the
  // command's).
  const int64_t ticks = c.t1 - c.t0, columns = static_cast<int64_t>(n);
  auto column = [&](int64_t t) {
    return static_cast<size_t>(std::min(columns - 1, (t - c.t0) * columns / ticks));
  };
  auto edge = [&](size_t k) { return c.t0 + static_cast<int64_t>(k) * ticks / columns; };
  for (const Span &s : spans) {
    if (s.b < c.t0 || s.a > c.t1 || (!by_length && s.a < c.t0)) continue;
    const int64_t ca = c.clip(s.a), cb = c.clip(s.b);
    for (size_t k = column(ca); k <= column(cb) && k < n; ++k) {
      Column &col = cols[k];
      const int64_t from = std::max(ca, edge(k)), to = std::min(cb, edge(k + 1));
      col.amount +=
          by_length ? static_cast<double>(std::max<int64_t>(0, to - from)) * s.weight : s.count;
      col.first = std::min(col.first, from);
      // marks counted together are in the column of the first, and its
      // hover reaches to the last
      col.last = std::max(col.last, !by_length && s.count > 1 ? cb : to);
      if (!by_length) break;
    }
  }
  double most = 0;
  for (const Column &col : cols) most = std::max(most, col.amount);
  for (size_t k = 0; k < n; ++k) {
    const Column &col = cols[k];
    if (col.amount <= 0) continue;
    const double hh = std::max(2.0, (h - 6) * col.amount / most);
    const std::string title =
        by_length ? name + " for " + duration_text(static_cast<int64_t>(col.amount / c.tps)) +
                        " from " + c.from_to(col.first, col.last) + ": the weather or the dish"
                  : name + ", " + std::to_string(static_cast<int64_t>(col.amount)) + " " + noun +
                        (col.amount == 1 ? "" : "s") + " from " + c.from_to(col.first, col.last);
    c.body << c.mark(kind, c.left + k * px, c.y + h - 3 - hh, px - 0.5, hh, title) << "\n";
  }
  c.y += h;
}

// For a stretch of weeks or months: per week or month, the CAM's freezes,
// its resets and the time of weak signal, as three bars with their numbers.
void Timeline::draw_periods(Canvas &c) const {
  const bool months = c.span / c.tps >= 92 * 86400;
  struct Period {
    int freezes = 0, resets = 0;
    int64_t weak = 0;
    double x0 = 1e300, x1 = -1e300;  // its widest stretch on the axis
  };
  std::map<int64_t, Period> periods;
  auto key = [&](int64_t clock) {
    int64_t day, second;
    split_days(clock, &day, &second);
    return months ? months_of(clock) : floor_div(day - 4, 7);  // weeks from a Monday
  };
  auto start = [&](int64_t k) { return months ? month_start(k) : (k * 7 + 4) * int64_t{86400}; };
  // an entry of a day at most is in one period; past that, the days are
  if (std::max({freezes_.width, resets_.width, weak_.width}) < kWholeDay) {
    for (const Counted<Freeze> &f : freezes_.entries)
      if (c.inside(f.mark.tick)) periods[key(clock_at(f.mark.tick))].freezes += f.count;
    for (const Counted<ResetMark> &r : resets_.entries)
      if (c.inside(r.mark.tick)) periods[key(clock_at(r.mark.tick))].resets += r.count;
    for (const Counted<Stretch> &w : weak_.entries)
      if (c.inside(w.mark.tick))
        periods[key(clock_at(w.mark.tick))].weak += static_cast<int64_t>(w.amount / c.tps);
  } else {
    for (const auto &[at, d] : days_) {
      if (!c.inside(d.first)) continue;
      Period &p = periods[key(at.first * 86400)];
      p.freezes += static_cast<int>(d.freezes);
      p.resets += static_cast<int>(d.resets);
      p.weak += static_cast<int64_t>(d.weak_ticks / c.tps);
    }
  }
  // where each period lies: on each piece of the clock, from its start to its end
  for (const ShownPiece &sp : shown_pieces(c)) {
    const ClockPiece &p = sp.piece;
    const int64_t ta = sp.from, tb = sp.to;
    auto x_of = [&](int64_t t) { return c.X(p.tick + static_cast<double>(t - p.clock) * c.tps); };
    for (int64_t k = key(clock_at(ta)); start(k) <= clock_at(tb); ++k) {
      auto it = periods.find(k);
      if (it == periods.end()) continue;
      const double x0 = std::max(c.X(ta), x_of(start(k))),
                   x1 = std::min(c.X(tb), x_of(start(k + 1)));
      if (x1 - x0 > it->second.x1 - it->second.x0) it->second.x0 = x0, it->second.x1 = x1;
    }
  }
  int most_f = 1, most_r = 1;
  int64_t most_w = 1;
  for (auto &[k, p] : periods) {
    most_f = std::max(most_f, p.freezes);
    most_r = std::max(most_r, p.resets);
    most_w = std::max(most_w, p.weak);
  }
  const double h = 56;
  c.row_name(months ? "Per month" : "Per week", c.y, h);
  for (auto &[k, p] : periods) {
    if (p.x1 < p.x0) continue;
    const std::string when = months ? clock_text(start(k)).substr(0, 7)
                                    : "the week from " + clock_text(start(k)).substr(0, 10);
    const std::string title = when + ": the CAM froze " + std::to_string(p.freezes) +
                              (p.freezes == 1 ? " time, " : " times, ") + std::to_string(p.resets) +
                              (p.resets == 1 ? " reset" : " resets") + ", signal too weak for " +
                              duration_text(p.weak);
    const double w = std::min(10.0, std::max(1.0, (p.x1 - p.x0 - 4) / 3)), x = p.x0 + 1;
    const double top = c.y + 16, full = h - 20;
    const std::pair<Kind, double> bars[] = {{Kind::MainError, double(p.freezes) / most_f},
                                            {Kind::PeriodResets, double(p.resets) / most_r},
                                            {Kind::WeakSignal, double(p.weak) / most_w}};
    for (size_t b = 0; b < 3; ++b) {
      const double bh = bars[b].second > 0 ? std::max(1.5, full * bars[b].second) : 0;
      if (bh > 0)
        c.body << c.mark(bars[b].first, x + b * (w + 0.5), top + full - bh, w, bh, title) << "\n";
    }
    const std::string count = std::to_string(p.freezes);
    c.text(x, c.y + 12,
           p.x1 - p.x0 > Labels::width(count + " froze", kSmall.size, false) + 6 ? count + " froze"
                                                                                 : count,
           kSmall);
  }
  c.y += h;
}

// The time axis under the rows: dates and times of day for a clock axis,
// seconds from the start for a run's.
void Timeline::draw_axis(Canvas &c) const {
  c.y += 4;
  c.body << "<line class=\"axis\" x1=\"" << c.left << "\" x2=\"" << c.right << "\" y1=\""
         << num(c.y) << "\" y2=\"" << num(c.y) << "\"/>\n";
  // the axis's name first: a time label that would cover it is left out
  c.text(c.left - 10, c.y + 14, c.clock ? "receiver's time" : "seconds", c.row_class, "end", true);
  if (c.clock) {
    draw_breaks(c, c.top);
    draw_clock_axis(c);
    return;
  }
  static const uint32_t steps[] = {1,   2,   5,   10,   15,   20,   30,    60,
                                   120, 300, 600, 1200, 3600, 7200, 86400, 864000};
  uint32_t step = steps[0];
  for (uint32_t s : steps) {
    step = s;
    if (c.span / c.tps / s <= 14) break;
  }
  const uint32_t step_ticks = static_cast<uint32_t>(step * c.tps);
  for (int64_t s = floor_div(c.t0 - start_tick_ + step_ticks - 1, step_ticks) * step_ticks;
       start_tick_ + s <= c.t1; s += step_ticks)
    c.tick_line(c.X(static_cast<double>(start_tick_ + s)),
                std::to_string(s / static_cast<int64_t>(options_.ticks_per_second)));
}

// Dates and times of day, the step chosen for the span: at most 12 marks.
// Each piece of the clock has the marks of its own times.
void Timeline::draw_clock_axis(Canvas &c) const {
  ClockStep step = kClockSteps[0];
  for (const ClockStep &s : kClockSteps) {
    step = s;
    const double seconds = c.span / c.tps;
    double n = s.months ? seconds / (s.months * 30.44 * 86400) : seconds / s.seconds;
    if (n <= (c.narrow ? std::max(3.0, c.width / 60) : 12)) break;
  }
  auto label = [&](int64_t t) {
    std::string s = clock_text(t);  // YYYY-MM-DD hh:mm:ss
    if (step.months) return step.months % 12 == 0 ? s.substr(0, 4) : s.substr(0, 7);
    if (step.seconds >= 86400) return s.substr(0, 10);
    if (t % 86400 == 0) return s.substr(0, 10);  // midnight: the new day's date
    return step.seconds < 60 ? s.substr(11, 8) : s.substr(11, 5);
  };
  // where the clock went back or jumped, the time it went to first
  for (size_t i = 1; i < pieces_.size(); ++i) {
    const ClockPiece &p = pieces_[i];
    if (p.tick > c.t0 && p.tick <= c.t1 && clock_was_set(p.clock) &&
        clock_was_set(pieces_[i - 1].clock))
      c.text(c.X(p.tick - 0.5) + 3, c.y + 14, clock_text(p.clock).substr(0, 16), kSmall);
  }
  for (const ShownPiece &sp : shown_pieces(c)) {
    const ClockPiece &p = sp.piece;
    const int64_t c0 = clock_at(sp.from), c1 = clock_at(sp.to);
    auto x_of = [&](int64_t t) { return c.X(p.tick + static_cast<double>(t - p.clock) * c.tps); };
    if (step.months) {
      int64_t m = months_of(c0);
      m = floor_div(m + step.months - 1, step.months) * step.months;
      if (month_start(m) < c0) m += step.months;
      for (; month_start(m) <= c1; m += step.months)
        c.tick_line(x_of(month_start(m)), label(month_start(m)));
    } else {
      for (int64_t t = floor_div(c0 + step.seconds - 1, step.seconds) * step.seconds; t <= c1;
           t += step.seconds)
        c.tick_line(x_of(t), label(t));
    }
  }
}

// What the clock did at the start of piece i, from the last event before.
std::string Timeline::break_text(size_t i) const {
  const int64_t before = clock_at(pieces_[i - 1].last), after = pieces_[i].clock;
  if (!clock_was_set(after))
    return "the receiver's clock was not set from here: " + clock_text(before) + ", then " +
           clock_text(after);
  if (!clock_was_set(before))
    return "the receiver's clock was set here: " + clock_text(before) + ", then " +
           clock_text(after);
  return std::string("the receiver's clock ") + (after < before ? "went back" : "jumped forward") +
         " here, from " + clock_text(before) + " to " + clock_text(after);
}

// Where the clock went back or jumped: a dashed line through the rows,
// which tells from what time to what; breaks too close to tell apart are
// one line, with their number.
void Timeline::draw_breaks(Canvas &c, double top) const {
  std::vector<size_t> shown;
  for (size_t i = 1; i < pieces_.size(); ++i)
    if (pieces_[i].tick > c.t0 && pieces_[i].tick <= c.t1) shown.push_back(i);
  const Canvas::Bin bin = c.bin(16);
  for (const Group &g : groups(
           shown.size(), [&](size_t k) { return c.X(pieces_[shown[k]].tick - 0.5); },
           [&](size_t k) { return bin(pieces_[shown[k]].tick); }, 4, true)) {
    const size_t n = g.last - g.first + 1;
    std::string what = break_text(shown[g.first]);
    if (n == 2) what += "; then " + break_text(shown[g.last]);
    if (n > 2)
      what = std::to_string(n) + " breaks of the time axis from " +
             c.from_to(pieces_[shown[g.first]].tick, pieces_[shown[g.last]].tick) +
             ", the first: " + what;
    const double x =
        (c.X(pieces_[shown[g.first]].tick - 0.5) + c.X(pieces_[shown[g.last]].tick - 0.5)) / 2;
    c.body << c.mark(Kind::ClockBreak, x, top, 0, c.y - top,
                     what + "; each side is drawn on its own clock")
           << "\n";
    c.breaks += n;
  }
}

// The legend: every row of the table, its shape drawn as the marks are.
void Timeline::draw_legend(Canvas &c) const {
  const double from = c.narrow ? 6 : c.left;  // on a narrow screen across the whole width
  double ly = c.y + 36, lx = from;
  for (const Style &s : kStyles) {
    if (!options_.receiver_rows && receiver_row(s.kind)) continue;
    const bool drawn = c.drawn[static_cast<size_t>(s.kind)];
    if ((log_kind(s.kind) || options_.owner) && !drawn) continue;
    const char *legend = options_.owner ? s.owner : s.legend;
    double w = 22 + Labels::width(legend, kLabel.size, false) + 16;
    if (lx + w > c.page - 10) {
      lx = from;
      ly += 22;
    }
    switch (s.shape) {
      case Shape::Box: c.body << shape(s.kind, lx, ly - 6, 16, 12); break;
      case Shape::Bar: c.body << shape(s.kind, lx + 7, ly - 6, 2, 12); break;
      case Shape::Line: c.body << shape(s.kind, lx, ly, 16, 0); break;
      default: c.body << shape(s.kind, lx + 8, ly, 0, 0);
    }
    c.text(lx + 22, ly + 4, legend, kLabel, "start", true);
    c.body << "\n";
    lx += w;
  }
  c.y = ly;
}

std::string Timeline::svg(int64_t t0, int64_t t1, double width) const {
  Canvas c(*this, t0, t1, width);
  draw_title(c);
  const bool owner = options_.owner;
  auto used = [](const Row<Band> &bands) { return !bands.empty(); };
  if (c.long_view() && c.span / c.tps >= 15 * 86400) draw_periods(c);
  if (!owner || used(main_))
    draw_bands(c, main_, Kind::MainError, owner ? "CAM not decoding" : "Main status error");
  if (!owner || used(sub_))
    draw_bands(c, sub_, Kind::SubError, owner ? "PiP not decoding" : "Sub status error");
  if (owner && !weak_.empty()) draw_weak(c);
  if (options_.receiver_rows) {
    draw_signal(c);
    draw_channel(c);
  }
  draw_resets(c);
  if (!owner || !keys_.empty())
    draw_lanes(c, keys_, owner ? "Reset key" : "Key presses", "key presses");
  if (!owner || !tapcom_.empty())
    draw_lanes(c, tapcom_, owner ? "Other plug-ins" : "TAPCOM requests", "requests");
  draw_lanes(c, plugins_, owner ? "Quorvel" : "Plug-ins",
             owner ? "starts and stops" : "starts and ends");
  draw_log(c);
  draw_axis(c);
  draw_legend(c);
  const double height = c.y + 20;

  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << c.page << "\" height=\""
      << num(height) << "\" viewBox=\"0 0 " << c.page << " " << num(height) << "\" data-left=\""
      << c.left << "\" data-right=\"" << c.right << "\" data-from=\"" << c.t0 << "\" data-to=\""
      << c.t1 << "\">\n"
      << "<style>\n"
         "text { font-family: DejaVu Sans, Verdana, sans-serif; font-size: 11px; fill: #222; "
         "stroke: none; }\n"
         ".row { font-size: 12px; font-weight: bold; } .small { font-size: 10px; fill: #555; }\n"
         ".title { font-size: 15px; font-weight: bold; }\n"
         ".sep { stroke: #ddd; } .grid { stroke: #eee; } .axis { stroke: #444; }\n";
  if (c.narrow) svg << ".nrow { font-size: 10px; font-weight: bold; }\n";
  for (const Style &s : kStyles)
    if (!log_kind(s.kind) || options_.clock_axis) svg << "." << s.cls << " { " << s.css << " }\n";
  svg << "</style>\n"
      << "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << c.grid.str() << c.body.str() << "</svg>\n";
  return svg.str();
}

}  // namespace tapsim
