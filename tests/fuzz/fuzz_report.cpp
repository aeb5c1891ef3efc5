// Log bytes as a Quorvel.log copied from a receiver: the reader gives the same
// records however the bytes arrive, and the health report and its picture
// are made of them without a fault, whatever the damage.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "observe/events.h"
#include "report/health.h"
#include "report/log_events.h"

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

struct Seen {
  std::vector<quorvel_log::Record> records;
  std::vector<quorvel_log::Damage> damage;
  uint64_t lines = 0;
};

// The records as read, their message views cleared (they live only during
// the callback, where `also` sees them).
template <typename Also>
Seen read(const uint8_t *data, size_t size, size_t chunk, Also also) {
  Seen s;
  quorvel_log::Reader r(
      [&](const quorvel_log::Record &x) {
        also(x);
        s.records.push_back(x);
        s.records.back().message = {};
      },
      [&](const quorvel_log::Damage &d) { s.damage.push_back(d); });
  for (size_t i = 0; i < size; i += chunk)
    r.feed(reinterpret_cast<const char *>(data) + i, std::min(chunk, size - i));
  r.finish();
  s.lines = r.lines();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first byte chooses how the rest is cut into pieces, as a file read in
  // blocks cuts it anywhere, also inside a CR LF.
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  ++data, --size;
  quorvel_log::Health h;
  Seen whole =
      read(data, size, size ? size : 1, [&](const quorvel_log::Record &r) { h.on_record(r); });
  Seen cut = read(data, size, chunk, [](const quorvel_log::Record &) {});
  if (whole.lines != cut.lines || whole.records.size() != cut.records.size() ||
      whole.damage.size() != cut.damage.size())
    fail("the pieces a log arrives in change what is read");
  for (size_t i = 0; i < whole.records.size(); ++i) {
    const auto &a = whole.records[i], &b = cut.records[i];
    if (a.line != b.line || a.stamp != b.stamp || a.body.index() != b.body.index())
      fail("the pieces a log arrives in change a record");
    if (a.line == 0 || a.line > whole.lines) fail("a record outside the file's lines");
    int64_t back = 0;
    std::string t = tapsim::clock_text(a.stamp);
    if (!quorvel_log::parse_stamp(t.data(), t.size(), &back) || back != a.stamp)
      fail("a time stamp does not read back");
  }
  for (size_t i = 0; i < whole.damage.size(); ++i)
    if (whole.damage[i].line != cut.damage[i].line || whole.damage[i].line > whole.lines)
      fail("damage on a line that is not there");

  for (auto &d : whole.damage) h.on_damage(d);
  h.finish();
  for (auto &r : h.resets)
    if (r.slots.empty()) fail("a reset of no slot");
  for (auto &sp : h.spells) {
    if (sp.last.t < sp.first.t || sp.slots.empty()) fail("a spell that ends before it begins");
    if (sp.weak_seconds < 0 || sp.weak_seconds > sp.seconds())
      fail("more weak signal in a spell than the spell lasts");
  }
  const quorvel_log::Verdict v = quorvel_log::verdict(h);
  if (v.one_reset + v.more_resets + v.no_reset + v.cut != v.freezes || v.cam_seconds < 0 ||
      v.longest_cam > v.cam_seconds)
    fail("a freeze of no kind of end, or of negative time");
  for (auto &b : h.bursts)
    if (b.resets < quorvel_log::kBurstLength) fail("a burst too short");
  if (!whole.records.empty() && h.last.t < h.first.t) fail("the log's time runs backwards");
  std::string text = quorvel_log::text_report(h, "fuzz.log");
  // the picture, from a second reading as the command draws it
  quorvel_log::LogEvents events(h.clock, "fuzz.log");
  read(data, size, chunk, [&](const quorvel_log::Record &r) { events.on_record(r); });
  events.finish();
  std::string svg = events.picture().svg();
  if (text.empty() || svg.find("</svg>") == std::string::npos) fail("no report");
  return 0;
}
