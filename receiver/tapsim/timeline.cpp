// The timeline picture of a run: an SVG on a time axis in seconds, drawn from
// the receiver's events.
#include "receiver/tapsim/timeline.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/firmware.h"
#include "platform/tapcom.h"
#include "receiver/core/receiver.h"
#include "receiver/tapsim/service_words.h"
#include "receiver/tapsim/story.h"

namespace tapsim {

namespace {

// Bits 24 to 27, where both status words carry their error bits. A masked value of zero means no
// error, and bands() leaves such a stretch blank.
constexpr uint32_t kErrorMask = 0x0F000000u;
// Bit 28 of a broadcast's first parameter: set for the main status word, clear for the sub status
// word.
constexpr uint32_t kMainFlag = 0x10000000u;

std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// The status code is the index into the table, so the order of the names matters and the bound of
// 6 must grow with them. Higher codes give "unknown".
const char *status_name(uint32_t status) {
  static const char *names[] = {"Pending",  "NoServer", "Accepted",
                                "Rejected", "Finished", "VersionMismatch"};
  return status < 6 ? names[status] : "unknown";
}

std::string request_short(uint32_t server, uint32_t service) {
  if (const ServiceWords *w = service_words(server)) return w->request_short(service);
  return hex8(service);
}

// The server's own wording comes first. An empty string from it means it has none for this answer,
// and the general wording by status takes over, as it does for a server without an entry.
std::string answer_short(uint32_t server, uint32_t status, uint32_t value) {
  if (const ServiceWords *w = service_words(server)) {
    std::string s = w->answer_short(status, value);
    if (!s.empty()) return s;
  }
  switch (status) {
    case TAPCOM_Status_Rejected: return "rejected";
    case TAPCOM_Status_NoServer: return "no server";
    case TAPCOM_Status_VersionMismatch: return "old version";
    default: return status_name(status);
  }
}

// A tick is a hundredth of a second: 1234 ticks give "12.34 s", and 1205 give "12.05 s" thanks to
// the two-digit padding.
std::string seconds_text(uint32_t ticks) {
  char b[32];
  std::snprintf(b, sizeof b, "%u.%02u s", ticks / 100, ticks % 100);
  return b;
}

// Makes text fit for both element content and quoted attributes. Control characters, line breaks
// and tabs among them, are dropped, so a title stays on one line.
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
        // The cast matters where char is signed: without it bytes from 0x80 up, as in UTF-8 text,
        // would compare as negative and be lost.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

}  // namespace

Timeline::Timeline() : Timeline(Options{"tapsim timeline", true}) {}

// Each of the four step lists starts with one entry for the state before the first event. on() and
// the TickSet handler write to element 0 without a check, so these entries must exist. Their tick
// of 0 is provisional.
Timeline::Timeline(Options o) : options_(std::move(o)) {
  main_.push_back({0, 0, ""});
  sub_.push_back({0, 0, ""});
  signal_.push_back({0, static_cast<uint32_t>(Defaults::signal), ""});
  channel_.push_back(
      {0, Defaults::channel_flags,
       std::to_string(Defaults::channel_type) + "/" + std::to_string(Defaults::channel_num)});
}

void Timeline::begin_case(uint32_t tick) {
  // a later case's ticks go on from where the one before ended
  if (seen_) offset_ = end_tick_ - tick;
}

void Timeline::tell(const Event &, const event::TickSet &x) {
  // the scenario starts its clock elsewhere: so does the axis
  if (main_.size() == 1 && keys_.empty() && log_.empty() && resets_.empty() && plugins_.empty()) {
    start_tick_ = x.tick + offset_;
    main_[0].tick = sub_[0].tick = signal_[0].tick = channel_[0].tick = start_tick_;
    // on() has already raised the end to the event's own tick. Setting it back here keeps a clock
    // that was set to a lower value from stretching the axis.
    end_tick_ = start_tick_;
  }
}

void Timeline::tell(const Event &e, const event::Broadcast &x) {
  const uint32_t t = e.tick + offset_;
  // The value keeps just the error bits, which decide whether a band is drawn, while the label
  // keeps the whole word for the hover text. 0x12000000 goes to the main row with value
  // 0x02000000.
  if (x.code == 0x0400)
    (x.p1 & kMainFlag ? main_ : sub_).push_back({t, x.p1 & kErrorMask, hex8(x.p1)});
}

void Timeline::tell(const Event &e, const event::SvcStatusSet &x) {
  const uint32_t t = e.tick + offset_;
  // One word holds both states: bits 8 to 11 are the main errors, moved up to the common mask, and
  // bits 24 to 27 are the sub errors. 0x01000200 gives 0x02000000 for main and 0x01000000 for sub.
  main_.push_back({t, (x.word << 16) & kErrorMask, hex8(x.word)});
  sub_.push_back({t, x.word & kErrorMask, hex8(x.word)});
}

void Timeline::tell(const Event &e, const event::SignalSet &x) {
  const uint32_t t = e.tick + offset_;
  // A negative quality is stored as its unsigned bit pattern. svg() casts it back to int32_t
  // before it tests or prints it.
  signal_.push_back({t, static_cast<uint32_t>(x.quality), std::to_string(x.quality)});
}

void Timeline::tell(const Event &e, const event::ChannelSet &x) {
  const uint32_t t = e.tick + offset_;
  // All ones stands for a channel that came without flags. svg() tests for it before looking at
  // the watched bit, which is set in this value too.
  channel_.push_back(
      {t, x.flags ? *x.flags : 0xFFFFFFFFu, std::to_string(x.type) + "/" + std::to_string(x.num)});
}

void Timeline::tell(const Event &e, const event::PtsWrite &x) {
  const uint32_t t = e.tick + offset_;
  // One write can yield several messages or none. Those it yields all get the tick of this write.
  for (auto &l : pts_.feed(x.pts, x.bytes)) {
    std::string m = log_message(l);
    log_.push_back({t, m, m});
  }
}

void Timeline::tell(const Event &e, const event::KeyPressed &x) {
  const uint32_t t = e.tick + offset_;
  std::string k(x.name);
  keys_.push_back({t, k, "key " + k + " pressed"});
}

void Timeline::tell(const Event &e, const event::TapcomRequest &x) {
  const uint32_t t = e.tick + offset_;
  // The request is held until its answer arrives, as the mark needs both. There is room for one: a
  // further request before the answer replaces it.
  pending_ = x;
  pending_tick_ = t;
  have_pending_ = true;
}

void Timeline::tell(const Event &, const event::TapcomAnswer &x) {
  // An answer with no request waiting is dropped, for there would be no server, service or tick to
  // show. Clearing the flag keeps a second answer from using the same request again.
  if (!have_pending_) return;
  have_pending_ = false;
  // The mark stands at the tick of the request, not of the answer.
  tapcom_.push_back({pending_tick_,
                     request_short(pending_.server, pending_.service) + ": " +
                         answer_short(pending_.server, x.status, x.return_value),
                     "harness (caller " + hex8(pending_.caller) + ") to " + hex8(pending_.server) +
                         ", service " + hex8(pending_.service) + ": " + status_name(x.status) +
                         ", return value " + std::to_string(x.return_value)});
}

void Timeline::tell(const Event &e, const event::TapcomClosed &x) {
  const uint32_t t = e.tick + offset_;
  // This event carries request and answer together, so it needs no pending state and is placed at
  // its own tick.
  tapcom_.push_back(
      {t,
       request_short(x.server, x.service) + ": " + answer_short(x.server, x.status, x.return_value),
       std::string(x.plugin) + " to " + hex8(x.server) + ", service " + hex8(x.service) + ": " +
           status_name(x.status) + ", return value " + std::to_string(x.return_value)});
}

void Timeline::tell(const Event &e, const event::Loaded &x) {
  const uint32_t t = e.tick + offset_;
  std::string n(x.plugin);
  // The first text is the short label drawn beside the mark, the second the longer one shown on
  // hovering.
  plugins_.push_back(
      {t, n + " loaded",
       "load " + n + " (TAP ID " + hex8(x.tap_id) + ") into row " + std::to_string(x.row)});
}

void Timeline::tell(const Event &e, const event::Ended &x) {
  const uint32_t t = e.tick + offset_;
  std::string n(x.plugin);
  plugins_.push_back({t, n + " ended", n + " ended (" + std::string(x.why) + ")"});
}

void Timeline::tell(const Event &e, const event::Reset &x) {
  const uint32_t t = e.tick + offset_;
  resets_.push_back({std::string(x.routine), x.slot, t});
}

// The entry point for events. The bounds of the axis are brought up to date before the event goes
// to its tell(), because the TickSet handler may overwrite them.
void Timeline::on(const Event &e) {
  const uint32_t t = e.tick + offset_;
  if (!seen_) {
    seen_ = true;
    start_tick_ = t;
    // The initial states begin with the first event, so their bands start at the left edge of the
    // axis.
    main_[0].tick = sub_[0].tick = signal_[0].tick = channel_[0].tick = t;
  }
  end_tick_ = std::max(end_tick_, t);
  std::visit([this, &e](const auto &x) { tell(e, x); }, e.body);
}

bool Timeline::write_svg(const std::string &path) const {
  // Binary mode keeps the line ends as svg() wrote them on platforms that would translate them.
  std::ofstream f(path, std::ios::binary);
  if (!f) return false;
  f << svg();
  return static_cast<bool>(f);
}

// Draws the rows from top to bottom into body, with y as the running top edge that each row moves
// down by its own height. The order of the blocks is therefore the order of the rows. The header
// is put together last, since the total height is known only then.
std::string Timeline::svg() const {
  const uint32_t t0 = start_tick_;
  // The axis is at least 100 ticks, one second, long. This also keeps span from being zero, by
  // which X() divides.
  uint32_t t1 = std::max(end_tick_, t0 + 100);
  const double left = 200, width = 1100, right = left + width;
  const double span = static_cast<double>(t1 - t0);
  // Maps a tick to a horizontal position. With t0 = 1000 and t1 = 3000, tick 1500 is a quarter of
  // the way: 200 + 0.25 * 1100 = 475.
  auto X = [&](uint32_t t) { return left + (static_cast<double>(t - t0) / span) * width; };
  auto num = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    return std::string(b);
  };
  auto when = [&](uint32_t t) { return "tick " + std::to_string(t) + ", " + seconds_text(t - t0); };
  const double char_w = 6.6;  // 11 px sans-serif, generously
  std::ostringstream body;
  double y = 40;

  auto row_name = [&](const std::string &name, double top, double h) {
    body << "<text x=\"" << left - 10 << "\" y=\"" << num(top + h / 2 + 4)
         << "\" text-anchor=\"end\" class=\"row\">" << xml(name) << "</text>\n";
    body << "<line x1=\"" << left << "\" x2=\"" << right << "\" y1=\"" << num(top + h) << "\" y2=\""
         << num(top + h) << "\" class=\"sep\"/>\n";
  };
  // Bands of a status word: red while its error bits are set.
  auto bands = [&](const std::vector<Step> &steps, const char *cls, const std::string &name) {
    const double h = 22;
    row_name(name, y, h);
    for (size_t i = 0; i < steps.size(); ++i) {
      // A state lasts until the next step, and the last one until the end of the axis. Where two
      // steps share a tick, the earlier has no length and is skipped.
      uint32_t a = steps[i].tick, b = i + 1 < steps.size() ? steps[i + 1].tick : t1;
      if (steps[i].value == 0 || b <= a) continue;
      // A width of at least one pixel keeps a short error visible in a long run.
      body << "<rect class=\"" << cls << "\" x=\"" << num(X(a)) << "\" y=\"" << num(y + 3)
           << "\" width=\"" << num(std::max(1.0, X(b) - X(a))) << "\" height=\"" << h - 6
           << "\"><title>"
           << xml(name + " " + hex8(steps[i].value) + " from " + when(a) + " (status " +
                  steps[i].label + ")")
           << "</title></rect>\n";
    }
    y += h;
  };
  bands(main_, "mainerr", "Main status error");
  bands(sub_, "suberr", "Sub status error");

  if (options_.receiver_rows) {  // signal quality, 0 to 100, as a step line
    const double h = 50;
    row_name("Signal quality", y, h);
    std::string pts;
    for (size_t i = 0; i < signal_.size(); ++i) {
      uint32_t a = signal_[i].tick, b = i + 1 < signal_.size() ? signal_[i + 1].tick : t1;
      // The curve is clamped to 0 to 100, while the number beside it shows the value as set: -5 is
      // drawn on the zero line but labelled -5.
      double v =
          std::min<double>(100, static_cast<int32_t>(signal_[i].value) < 0 ? 0 : signal_[i].value);
      // Four pixels stay free above and below: in the 50-pixel row, 100 lies at y + 4 and 0 at y +
      // 46.
      double yy = y + h - 4 - v / 100.0 * (h - 8);
      // Two points per step, at its start and its end, give flat stretches joined by upright lines
      // instead of slopes.
      pts += num(X(a)) + "," + num(yy) + " " + num(X(b)) + "," + num(yy) + " ";
      body << "<text class=\"small\" x=\"" << num(X(a) + 3) << "\" y=\"" << num(yy - 3) << "\">"
           << static_cast<int32_t>(signal_[i].value) << "</text>\n";
    }
    body << "<polyline class=\"signal\" points=\"" << pts
         << "\"><title>signal quality</title></polyline>\n";
    y += h;
  }
  if (options_.receiver_rows) {  // channels: one segment each, watched ones darker
    const double h = 24;
    row_name("Channel", y, h);
    for (size_t i = 0; i < channel_.size(); ++i) {
      uint32_t a = channel_[i].tick, b = i + 1 < channel_.size() ? channel_[i + 1].tick : t1;
      bool watched = channel_[i].value != 0xFFFFFFFFu && (channel_[i].value & 0x0004);
      std::string what = channel_[i].label + (channel_[i].value == 0xFFFFFFFFu ? " (no record)"
                                              : watched                        ? " (watched)"
                                                                               : " (not watched)");
      body << "<rect class=\"" << (watched ? "chan" : "chanoff") << "\" x=\"" << num(X(a))
           << "\" y=\"" << num(y + 3) << "\" width=\"" << num(std::max(1.0, X(b) - X(a)))
           << "\" height=\"" << h - 6 << "\"><title>" << xml("channel " + what + " from " + when(a))
           << "</title></rect>\n";
      // The text is drawn only if the segment is wide enough: "1/5 (watched)" has 13 characters
      // and needs more than 93.8 pixels. The hover title is there in either case.
      if (X(b) - X(a) > what.size() * char_w + 8)
        body << "<text class=\"label\" x=\"" << num(X(a) + 4) << "\" y=\"" << num(y + h / 2 + 4)
             << "\">" << xml(what) << "</text>\n";
    }
    y += h;
  }
  {  // resets: a row per slot, a marker per call, its shape by routine
    // Slots 0 and 1 have a row even without a reset. Other slots get theirs in the order of their
    // first reset.
    std::vector<int32_t> slots = {0, 1};
    for (auto &r : resets_)
      if (std::find(slots.begin(), slots.end(), r.slot) == slots.end()) slots.push_back(r.slot);
    for (int32_t slot : slots) {
      const double h = 26;
      row_name("Reset, slot " + std::to_string(slot), y, h);
      for (auto &r : resets_) {
        if (r.slot != slot) continue;
        double cx = X(r.tick), cy = y + h / 2;
        std::string title = xml(r.routine + "(" + std::to_string(r.slot) + ") at " + when(r.tick));
        // FW_SYM_CAM_INIT is drawn as a diamond, and any other routine as a circle. The title was
        // escaped above and must not go through xml() again.
        if (r.routine == FW_SYM_CAM_INIT)
          body << "<path class=\"reset init\" d=\"M" << num(cx) << "," << num(cy - 8)
               << " l7,8 l-7,8 l-7,-8 z\"><title>" << title << "</title></path>\n";
        else
          body << "<circle class=\"reset forced\" cx=\"" << num(cx) << "\" cy=\"" << num(cy)
               << "\" r=\"7\"><title>" << title << "</title></circle>\n";
      }
      y += h;
    }
  }
  // Labelled marks, stacked in lanes so that no two labels overlap.
  auto lanes = [&](const std::vector<Mark> &marks, const std::string &name, const char *cls) {
    struct Placed {
      const Mark *m;
      size_t lane;
      bool flipped;  // label left of the mark, near the right edge
    };
    std::vector<std::vector<std::pair<double, double>>> taken;
    std::vector<Placed> placed;
    for (auto &m : marks) {
      double x = X(m.tick), w = m.label.size() * char_w;
      // The picture ends 140 pixels right of the axis, and a label may use 130 of them. One of 30
      // characters is 198 pixels wide, so it flips to the left for marks beyond x = 1224.
      bool flipped = x + 8 + w > right + 130;
      double x0 = flipped ? x - 10 - w : x - 5, x1 = flipped ? x + 5 : x + 8 + w;
      size_t l = 0;
      // Takes the first lane where the label keeps 6 pixels clear of those already there, or opens
      // a new one. The interval covers the mark as well as its text.
      for (; l < taken.size(); ++l) {
        bool clash = false;
        for (auto &iv : taken[l]) clash = clash || (x0 < iv.second + 6 && iv.first < x1 + 6);
        if (!clash) break;
      }
      if (l == taken.size()) taken.emplace_back();
      taken[l].push_back({x0, x1});
      placed.push_back({&m, l, flipped});
    }
    // An empty list still gets a row one lane high, 24 pixels; three lanes make 56.
    const double lane_h = 16, h = std::max<double>(1, taken.size()) * lane_h + 8;
    row_name(name, y, h);
    for (auto &pl : placed) {
      double x = X(pl.m->tick), ly = y + 4 + pl.lane * lane_h;
      body << "<g class=\"" << cls << "\"><title>" << xml(when(pl.m->tick) + ": " + pl.m->title)
           << "</title><path class=\"mark\" d=\"M" << num(x) << "," << num(ly + 1)
           << " l4,6 l-4,6 l-4,-6 z\"/>"
           << "<text class=\"label\" x=\"" << num(pl.flipped ? x - 7 : x + 7) << "\" y=\""
           << num(ly + 11) << (pl.flipped ? "\" text-anchor=\"end\">" : "\">") << xml(pl.m->label)
           << "</text></g>\n";
    }
    y += h;
  };
  lanes(keys_, "Key presses", "key");
  lanes(tapcom_, "TAPCOM requests", "tapcom");
  lanes(plugins_, "Plug-ins", "plugin");
  {  // log messages: a tick each; a run of the same message is one bar
    const double h = 24;
    row_name("Log messages", y, h);
    for (size_t i = 0; i < log_.size();) {
      size_t j = i + 1;
      // Each message is compared with the one just before it, not with the start of the run. Equal
      // messages at ticks 10, 11, 12 and 12 become one bar, "(4 times, to tick 12)"; the next at
      // tick 14 starts a new one.
      while (j < log_.size() && log_[j].label == log_[i].label &&
             log_[j].tick <= log_[j - 1].tick + 1)
        ++j;
      double a = X(log_[i].tick), b = X(log_[j - 1].tick);
      std::string title = when(log_[i].tick) + ": " + log_[i].title;
      if (j - i > 1)
        title += " (" + std::to_string(j - i) + " times, to tick " +
                 std::to_string(log_[j - 1].tick) + ")";
      body << "<rect class=\"log\" x=\"" << num(a - 0.75) << "\" y=\"" << num(y + 3)
           << "\" width=\"" << num(std::max(1.5, b - a + 1.5)) << "\" height=\"" << h - 6
           << "\"><title>" << xml(title) << "</title></rect>\n";
      i = j;
    }
    y += h;
  }
  // The time axis, in seconds from the start of the run; its grid goes under
  // everything else.
  const double axis_y = y + 4;
  static const uint32_t steps[] = {1,   2,   5,   10,   15,   20,   30,   60,
                                   120, 300, 600, 1200, 3600, 7200, 86400};
  uint32_t step = steps[0];
  // Picks the first step that cuts the run into at most 14 parts: 60 seconds give 60, 30 and then
  // 12 parts, so the step is 5. If none is coarse enough, the last one stays.
  for (uint32_t s : steps) {
    step = s;
    if (span / 100.0 / s <= 14) break;
  }
  std::ostringstream grid;
  body << "<line class=\"axis\" x1=\"" << left << "\" x2=\"" << right << "\" y1=\"" << num(axis_y)
       << "\" y2=\"" << num(axis_y) << "\"/>\n";
  // The product is taken as a double, so that it can't wrap before it is compared with the span.
  for (uint32_t s = 0; s * 100.0 <= span; s += step) {
    double x = X(t0 + s * 100);
    grid << "<line class=\"grid\" x1=\"" << num(x) << "\" x2=\"" << num(x) << "\" y1=\"40\" y2=\""
         << num(axis_y) << "\"/>\n";
    body << "<text class=\"small\" text-anchor=\"middle\" x=\"" << num(x) << "\" y=\""
         << num(axis_y + 14) << "\">" << s << "</text>\n";
  }
  body << "<text class=\"row\" x=\"" << left - 10 << "\" y=\"" << num(axis_y + 14)
       << "\" text-anchor=\"end\">seconds</text>\n";

  // Legend.
  double ly = axis_y + 36, lx = left;
  // Places an entry at lx, ly and moves lx past its estimated width, so the entries of a line
  // follow each other in the order of the calls.
  auto legend = [&](const std::string &shape, const std::string &text) {
    body << "<g transform=\"translate(" << num(lx) << "," << num(ly) << ")\">" << shape
         << "<text class=\"label\" x=\"20\" y=\"4\">" << xml(text) << "</text></g>\n";
    lx += 28 + text.size() * char_w + 14;
  };
  legend("<rect class=\"mainerr\" x=\"0\" y=\"-6\" width=\"16\" height=\"12\"/>",
         "main status error");
  legend("<rect class=\"suberr\" x=\"0\" y=\"-6\" width=\"16\" height=\"12\"/>",
         "sub status error");
  if (options_.receiver_rows) {
    legend("<line class=\"signal\" x1=\"0\" x2=\"16\" y1=\"0\" y2=\"0\"/>",
           "signal quality (0-100)");
    legend("<rect class=\"chan\" x=\"0\" y=\"-6\" width=\"16\" height=\"12\"/>", "watched channel");
    legend("<rect class=\"chanoff\" x=\"0\" y=\"-6\" width=\"16\" height=\"12\"/>",
           "channel not watched");
  }
  // Starts the second line of the legend. The height of the picture is taken from ly afterwards.
  ly += 20;
  lx = left;
  legend("<circle class=\"forced\" cx=\"8\" cy=\"0\" r=\"6\"/>", "Cam_ForcedReset call");
  legend("<path class=\"init\" d=\"M8,-7 l6,7 l-6,7 l-6,-7 z\"/>", "Cam_Init call");
  legend("<path class=\"mark\" d=\"M8,-6 l4,6 l-4,6 l-4,-6 z\"/>",
         "key, TAPCOM request: answer, plug-in");
  legend("<rect class=\"log\" x=\"7\" y=\"-6\" width=\"2\" height=\"12\"/>",
         "log message (hover for text)");
  const double height = ly + 20;

  std::ostringstream svg;
  // SVG paints in document order: the white background comes first, then the grid, then the rows
  // over it.
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << right + 140 << "\" height=\""
      << num(height) << "\" viewBox=\"0 0 " << right + 140 << " " << num(height) << "\">\n"
      << "<style>\n"
         "text { font-family: DejaVu Sans, Verdana, sans-serif; font-size: 11px; fill: #222; }\n"
         ".row { font-size: 12px; font-weight: bold; } .small { font-size: 10px; fill: #555; }\n"
         ".sep { stroke: #ddd; } .grid { stroke: #eee; } .axis { stroke: #444; }\n"
         ".mainerr { fill: #d62728; } .suberr { fill: #ff9f1c; }\n"
         ".signal { fill: none; stroke: #1f77b4; stroke-width: 2; }\n"
         ".chan { fill: #9ecae1; } .chanoff { fill: #d9d9d9; }\n"
         ".forced { fill: #d62728; stroke: #600; } .init { fill: #ff9f1c; stroke: #630; }\n"
         ".mark { fill: #6a3d9a; } .tapcom .mark { fill: #2ca02c; } .plugin .mark { fill: #555; }\n"
         ".log { fill: #444; }\n"
         "</style>\n"
      << "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << left << "\" y=\"24\" style=\"font-size:15px;font-weight:bold\">"
      << xml(options_.title) << ": " << seconds_text(t1 - t0) << " from tick " << t0 << "</text>\n"
      << grid.str() << body.str() << "</svg>\n";
  return svg.str();
}

}  // namespace tapsim
