// The timeline picture of a log: error spells, the resets of each slot by
// kind, refused requests and bursts on the log's own time axis. Marks and the
// legend come from one table, so the legend shows what is drawn.
#include <algorithm>
#include <set>
#include <sstream>

#include "report/health.h"

namespace quorvel_log {

namespace {

// cls is both the CSS class in the style sheet and the word by which shape() picks the mark, so
// the three must agree.
struct Style {
  const char *cls, *legend;
};
// How each thing is drawn; the legend is this table.
const Style kStyles[] = {
    {"spell", "error spell (as long as the log shows it)"},
    {"automatic", "automatic reset"},
    {"key", "reset by key"},
    {"requested", "requested reset"},
    {"refused", "request refused or rejected"},
    {"burst", "burst of resets"},
};

// One decimal is enough for a coordinate and keeps the file small: 12.34 becomes "12.3".
std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

// Makes text fit for element content and double-quoted attributes: "a<b" becomes "a&lt;b". Control
// bytes are dropped, tabs and line ends included, as XML 1.0 forbids most of them. Without the
// cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 letters would be
// lost.
std::string xml(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

// Draws a mark centred on x, y. A class not tested for comes out as a burst. The spell and burst
// forms serve the legend only; in the rows svg_report draws those two to their length in time.
std::string shape(const char *cls, double x, double y) {
  std::string c = cls, X = num(x), Y = num(y);
  if (c == "automatic") return "<circle class=\"automatic\" cx=\"" + X + "\" cy=\"" + Y + "\" r=\"6\"/>";
  if (c == "key") return "<rect class=\"key\" x=\"" + num(x - 5) + "\" y=\"" + num(y - 5) + "\" width=\"10\" height=\"10\"/>";
  if (c == "requested") return "<path class=\"requested\" d=\"M" + X + "," + num(y - 7) + " l6,7 l-6,7 l-6,-7 z\"/>";
  // A cross in one path: down to the right, then the pen is lifted 10 up and draws down to the
  // left.
  if (c == "refused") return "<path class=\"refused\" d=\"M" + num(x - 5) + "," + num(y - 5) + " l10,10 m0,-10 l-10,10\"/>";
  if (c == "spell") return "<rect class=\"spell\" x=\"" + num(x - 8) + "\" y=\"" + num(y - 6) + "\" width=\"16\" height=\"12\"/>";
  return "<rect class=\"burst\" x=\"" + num(x - 8) + "\" y=\"" + num(y - 6) + "\" width=\"16\" height=\"12\"/>";
}

}  // namespace

// Builds the rows, axis and legend into body first, with y moving down the page, because the
// height in the svg element is known only after the last of them.
std::string svg_report(const Health &h, const std::string &file) {
  const double left = 200, width = 1100, right = left + width;
  // At least 60 seconds, so that a log with a single moment does not divide by zero in X.
  const int64_t t0 = h.first.t, span = std::max<int64_t>(h.last.t - t0, 60);
  // Maps log time to a place across the page: 150 seconds into a span of 600 gives 200 + 0.25 *
  // 1100 = 475.
  auto X = [&](int64_t t) { return left + static_cast<double>(t - t0) / static_cast<double>(span) * width; };
  // Slots 0 and 1 get a row even without a reset; the set adds others once each, in rising order.
  std::set<int32_t> slots = {0, 1};
  for (auto &r : h.resets) slots.insert(r.slots.begin(), r.slots.end());
  std::ostringstream body;
  double y = 40;
  // Draws at the current y but does not move it; the code after each row adds the same height
  // itself.
  auto row = [&](const std::string &name, double hgt) {
    body << "<text class=\"row\" x=\"" << left - 10 << "\" y=\"" << num(y + hgt / 2 + 4)
         << "\" text-anchor=\"end\">" << xml(name) << "</text>\n<line class=\"sep\" x1=\"" << left
         << "\" x2=\"" << right << "\" y1=\"" << num(y + hgt) << "\" y2=\"" << num(y + hgt) << "\"/>\n";
  };
  auto title = [](const When &w, const std::string &what) {
    return "<title>" + xml(stamp_text(w.stamp) + " (line " + std::to_string(w.line) + "): " + what) + "</title>";
  };

  row("Error spells", 24);
  // A spell of one line has no length, so it is drawn at least 2 wide to stay visible.
  for (auto &sp : h.spells)
    body << "<rect class=\"spell\" x=\"" << num(X(sp.first.t)) << "\" y=\"" << num(y + 4) << "\" width=\""
         << num(std::max(2.0, X(sp.last.t) - X(sp.first.t))) << "\" height=\"16\">"
         << title(sp.first, "error spell of at least " + std::to_string(sp.seconds()) + " s") << "</rect>\n";
  y += 24;
  for (int32_t slot : slots) {
    row("Resets, slot " + std::to_string(slot), 28);
    // Bursts come before the resets because SVG paints in order and the marks must lie on top. The
    // 8 added at each side takes in the marks at both ends.
    for (auto &b : h.bursts)
      if (b.slot == slot)
        body << "<rect class=\"burst\" x=\"" << num(X(b.first.t) - 8) << "\" y=\"" << num(y + 2) << "\" width=\""
             << num(X(b.last.t) - X(b.first.t) + 16) << "\" height=\"24\">"
             << title(b.first, std::to_string(b.resets) + " resets in a burst") << "</rect>\n";
    for (auto &r : h.resets)
      if (std::find(r.slots.begin(), r.slots.end(), slot) != r.slots.end()) {
        // Relies on the kinds being numbered 0, 1, 2 in the order automatic, key, requested of
        // kStyles; entry 0 there is the spell.
        const char *cls = kStyles[1 + static_cast<int>(r.kind)].cls;
        std::string what = std::string(kind_name(r.kind)) + " reset, " + r.form + ": " + outcome_name(r.outcome);
        // The group carries the title, as the mark is a closed element that cannot hold one.
        body << "<g>" << title(r.at, what) << shape(cls, X(r.at.t), y + 14) << "</g>\n";
      }
    y += 28;
  }
  row("Requests refused", 24);
  for (auto &f : h.refusals)
    body << "<g>" << title(f.at, f.why) << shape("refused", X(f.at.t), y + 12) << "</g>\n";
  y += 24;

  // The axis: the clock of the log at a few points.
  const double axis_y = y + 4;
  body << "<line class=\"axis\" x1=\"" << left << "\" x2=\"" << right << "\" y1=\"" << num(axis_y)
       << "\" y2=\"" << num(axis_y) << "\"/>\n";
  const int ticks = 4;
  for (int i = 0; i <= ticks; ++i) {
    // Multiplied before dividing, so the last label falls exactly on the end: a span of 90 gives
    // 0, 22, 45, 67 and 90.
    int64_t t = t0 + span * i / ticks;
    // the stamp at t: the first line's stamp plus the time counted since
    body << "<text class=\"small\" text-anchor=\"middle\" x=\"" << num(X(t)) << "\" y=\"" << num(axis_y + 14)
         << "\">" << stamp_text(h.first.stamp + (t - t0)) << "</text>\n";
  }
  double ly = axis_y + 40, lx = left;
  for (auto &s : kStyles) {
    body << "<g>" << shape(s.cls, lx + 8, ly) << "<text class=\"label\" x=\"" << num(lx + 20) << "\" y=\""
         << num(ly + 4) << "\">" << xml(s.legend) << "</text></g>\n";
    // The text's width is only estimated, at 6.6 a character: the 15 of "burst of resets" move lx
    // by 135. The legend does not wrap.
    lx += 36 + std::string(s.legend).size() * 6.6;
  }
  // With two slots the rows end at 144, the axis is at 148, the legend at 188 and the height is
  // 208.
  const double height = ly + 20;
  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << right + 140 << "\" height=\"" << num(height)
      << "\" viewBox=\"0 0 " << right + 140 << " " << num(height) << "\">\n"
      << "<style>\n"
         "text { font-family: DejaVu Sans, Verdana, sans-serif; font-size: 11px; fill: #222; }\n"
         ".row { font-size: 12px; font-weight: bold; } .small { font-size: 10px; fill: #555; }\n"
         ".sep { stroke: #ddd; } .axis { stroke: #444; }\n"
         ".spell { fill: #d62728; } .burst { fill: #ffd8a8; }\n"
         ".automatic { fill: #d62728; stroke: #600; } .key { fill: #6a3d9a; }\n"
         ".requested { fill: #2ca02c; } .refused { stroke: #555; stroke-width: 2; fill: none; }\n"
         "</style>\n"
      << "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << left << "\" y=\"24\" style=\"font-size:15px;font-weight:bold\">"
      << xml("Quorvel log " + file + ": " + stamp_text(h.first.stamp) + " to " + stamp_text(h.last.stamp))
      << "</text>\n"
      << body.str() << "</svg>\n";
  return svg.str();
}

}  // namespace quorvel_log
