/*
 * Writes a run as lines of plain text, each with its tick and the receiver's time. on() hands the
 * event's body to the tell() for its type, which builds a sentence and passes it to say(); codes
 * and settings without words stay silent. say() counts a sentence equal to the last one instead of
 * printing it, so finish() has to run at the end or the last count is lost. Plug-in output first
 * goes through PtsLines, which joins pieces into whole lines.
 */
#include "observe/story.h"

#include <cstring>

#include "observe/service_words.h"
#include "observe/text.h"
#include "platform/firmware.h"
#include "platform/tapcom.h"

namespace tapsim {

namespace {

// std::string has no operator+ for a string_view before C++26, so the views in events are copied
// before they are joined.
std::string str(std::string_view v) { return std::string(v); }

// Both forms begin with a verb, as the callers put them after "asks ... to".
std::string request_words(uint32_t server, uint32_t service) {
  if (const ServiceWords *w = service_words(server))
    return w->request(service) + " (service " + hex8(service) + ")";
  return "serve service " + hex8(service);
}

// What an answer means to the one who asked.
std::string answer_words(uint32_t server, uint32_t status, uint32_t value) {
  // The server's own words win; where it has none (an empty string) the general meaning of the
  // status stands in. The watchdog has no words for Pending, so that reads "nobody answered".
  if (const ServiceWords *w = service_words(server)) {
    std::string s = w->answer(status, value);
    if (!s.empty()) return s;
  }
  return tapcom_status_meaning(status);
}

// The flag only tells which service the word is about; the error bits alone decide between error
// and decoding.
std::string status_words(uint32_t w) {
  std::string which = (w & SVC_STATUS_MAIN_FLAG) ? "main service" : "sub service";
  if (w & SVC_STATUS_ERROR_BITS)
    return "the firmware reports the " + which + "'s status " + hex8(w) + ": error " +
           hex8(w & SVC_STATUS_ERROR_BITS) + ", the CAM does not decode it";
  return "the firmware reports the " + which + "'s status " + hex8(w) + ": no error, it decodes";
}

}  // namespace

// Returns the lines that these bytes complete, each with its newline, and keeps the rest for the
// next call on the same pts: "ab" gives nothing, then "c\nd" gives "abc\n" and leaves "d" pending.
std::vector<std::string> PtsLines::feed(int pts, std::string_view bytes) {
  std::vector<std::string> done;
  std::string &p = pending_[pts];
  for (char c : bytes) {
    if (c == '\0') continue;  // the echo writes each piece's terminator too
    p += c;
    if (c == '\n') {
      done.push_back(p);
      p.clear();
    }
  }
  return done;
}

// Drops the line end and a leading time stamp; a line not shaped like a stamped one comes back
// whole but for its line end.
std::string log_message(const std::string &line) {
  std::string m = line;
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
  // A stamp YYYY-MM-DD hh:mm:ss fills 0 to 18, so its ": " is at 19 and the message starts at 21.
  // The size is tested before m[4] is read, which keeps short lines in bounds.
  size_t sep = m.find(": ", 20 <= m.size() ? 19 : 0);
  if (m.size() > 20 && m[4] == '-' && sep != std::string::npos) return m.substr(sep + 2);
  return m;
}

// A repeat must have the same text and a tick no lower than the last; if the tick went back, the
// sentence is printed again as a new line.
void Story::say(const Event &e, const std::string &text) {
  if (text == last_ && e.tick >= last_tick_) {
    ++repeats_;
    last_tick_ = e.tick;
    return;
  }
  // Must come before last_tick_ is overwritten: the count belongs under the line it repeats and
  // names the tick of its last repeat.
  flush_repeats();
  std::fprintf(out_, "tick %6u  %s  %s\n", e.tick, clock_text(e.seconds()).c_str(), text.c_str());
  std::fflush(out_);
  last_ = text;
  last_tick_ = e.tick;
}

// repeats_ leaves out the line already printed, so three equal events give that line and "the same
// 2 more times". The sentences start at column 34 (13 for the tick, 19 for the time, 2 spaces); 36
// indents the count by two.
void Story::flush_repeats() {
  if (repeats_ > 0)
    std::fprintf(out_, "%*s(the same %d more time%s, the last at tick %u)\n", 36, "", repeats_,
                 repeats_ == 1 ? "" : "s", last_tick_);
  repeats_ = 0;
}

void Story::finish() {
  flush_repeats();
  // Without this, an equal sentence told later would be counted as a repeat of a line from before
  // the finish.
  last_.clear();
  std::fflush(out_);
}

// The old case's count is written above the new heading, and a half line left by its plug-ins is
// dropped. An empty name resets just the same but prints no heading.
void Story::begin_case(const std::string &name) {
  finish();
  pts_ = PtsLines();
  if (!name.empty()) std::fprintf(out_, "case %s: a fresh receiver\n", name.c_str());
}

// One write may complete no line or several; a line pieced together from several writes gets the
// tick and plug-in of the one that brought its newline.
void Story::tell(const Event &e, const event::PtsWrite &x) {
  for (auto &l : pts_.feed(x.pts, x.bytes))
    say(e,
        (x.plugin.empty() ? std::string("a plug-in") : str(x.plugin)) + " logs: " + log_message(l));
}

void Story::tell(const Event &e, const event::Loaded &x) {
  say(e, "the receiver loads " + str(x.plugin) + " (TAP ID " + hex8(x.tap_id) + ") into row " +
             std::to_string(x.row));
}

void Story::tell(const Event &e, const event::Started &x) {
  say(e, x.result == 0 ? str(x.plugin) + " did not start (its entry routine returned 0)"
                       : str(x.plugin) + " has started and stays resident");
}

void Story::tell(const Event &e, const event::Reset &x) {
  std::string call = str(x.routine) + "(" + std::to_string(x.slot) + ")";
  say(e, "RESET: " + (x.by.empty() ? std::string("a plug-in") : str(x.by)) +
             " calls the firmware's " + call + ": CAM slot " + std::to_string(x.slot) +
             (x.routine == FW_SYM_CAM_INIT ? " re-initialised" : " reset"));
}

void Story::tell(const Event &e, const event::ExitRequested &x) {
  say(e, str(x.plugin) + " asks the firmware to end it (TAP_Exit)");
}

void Story::tell(const Event &e, const event::Ended &x) {
  say(e, str(x.plugin) + " has ended (" + str(x.why) + ")");
}

void Story::tell(const Event &e, const event::Stopped &x) {
  say(e, (x.crashed ? "CRASH: " : "HANG: ") + str(x.what) + "; the run ends here");
}

void Story::tell(const Event &e, const event::TapcomRequest &x) {
  say(e, "a TAPCOM request from the harness (caller " + hex8(x.caller) + ") asks " +
             hex8(x.server) + " to " + request_words(x.server, x.service));
  // The answer is worded by this server, so a request has to be told before its answer.
  request_server_ = x.server;
}

void Story::tell(const Event &e, const event::TapcomAnswer &x) {
  say(e, std::string("the answer: ") + tapcom_status_name(x.status) + ", return value " +
             std::to_string(x.return_value) + ": " +
             answer_words(request_server_, x.status, x.return_value));
}

// This event carries server, service and answer together, so request_server_ is neither read nor
// changed.
void Story::tell(const Event &e, const event::TapcomClosed &x) {
  say(e, str(x.plugin) + " asked " + hex8(x.server) + " to " + request_words(x.server, x.service) +
             "; the answer it got: " + tapcom_status_name(x.status) + ", return value " +
             std::to_string(x.return_value) + ": " +
             answer_words(x.server, x.status, x.return_value));
}

void Story::tell(const Event &e, const event::KeyPressed &x) {
  say(e, "the viewer presses the key " + str(x.name));
}

void Story::tell(const Event &e, const event::Violation &x) {
  say(e, "RECEIVER FAULT: " + str(x.text));
}

void Story::tell(const Event &e, const event::Console &x) {
  say(e, "a plug-in prints on the console: " + str(x.text));
}

void Story::tell(const Event &e, const event::FaultInjected &x) {
  say(e, "fault injected: call " + std::to_string(x.call) + " of " + fault_kind_name(x.kind) +
             " fails");
}

// Only keys and control requests are told, as other broadcasts would add a line per plug-in
// without news.
void Story::tell(const Event &e, const event::Delivered &x) {
  if (x.code == EVT_KEY)
    say(e, x.result == 0 ? str(x.plugin) + " takes the key (returns 0)"
                         : str(x.plugin) + " lets the key pass");
  else if (x.code == EVT_TAPCOM_CONTROL)
    say(e, str(x.plugin) + " answers the control request with " + hex8(x.result));
}

void Story::tell(const Event &e, const event::Broadcast &x) {
  if (x.code == EVT_SVCSTATUS)
    say(e, status_words(x.p1));
  else if (x.code == EVT_STOP)
    say(e, "the firmware asks the plug-ins to stop");
  else if (x.code == EVT_TAPCOM_CONTROL)
    say(e, "control request " + std::to_string(static_cast<int32_t>(x.p1)) + " to every plug-in");
}

// A setting whose row has an empty story text is left out.
void Story::tell(const Event &e, const event::SettingSet &x) {
  const SettingRow &row = setting_row(x.setting);
  if (!*row.story) return;
  say(e, row.story + (row.shown == SettingRow::Hex8 ? hex8(static_cast<uint32_t>(x.value))
                                                    : std::to_string(x.value)));
}

void Story::tell(const Event &e, const event::ChannelSet &x) {
  std::string ch =
      "the viewer tunes to channel " + std::to_string(x.type) + "/" + std::to_string(x.num);
  // Tests whether there is a record, not its value: flags of 0 still count as a record, one that
  // lacks the watch flag.
  if (!x.flags)
    say(e, ch + ", which has no channel record");
  else
    say(e, ch + ((*x.flags & 0x0004) ? " (its record has the watch flag 0x0004)"
                                     : " (its record lacks the watch flag 0x0004)"));
}

void Story::tell(const Event &e, const event::DiskWritten &x) {
  say(e, "the file " + str(x.path) + " is put on the disk: " + quote(x.bytes));
}

void Story::tell(const Event &e, const event::ClockSet &x) {
  say(e, "the receiver's clock is set to " + clock_text(x.seconds));
}

void Story::tell(const Event &e, const event::StateSet &x) {
  char b[48];
  std::snprintf(b, sizeof b, "%u 0x%X", x.state, x.substate);
  // Both parts must match: state 0 with any other substate is told as not normal.
  bool normal = x.state == 0 && x.substate == 0x1F;
  say(e, std::string("the receiver's state is now ") + b +
             (normal ? " (normal viewing)" : " (not normal viewing)"));
}

void Story::tell(const Event &e, const event::PlaybackSet &x) {
  say(e, std::string("playback: ") + (x.playback == Playback::On    ? "on"
                                      : x.playback == Playback::Off ? "off"
                                                                    : "fail"));
}

void Story::tell(const Event &e, const event::Waited &x) {
  say(e, std::to_string(x.ticks) + (x.ticks == 1 ? " tick passes" : " ticks pass") +
             " without any event");
}

void Story::on(const Event &e) {
  std::visit([this, &e](const auto &x) { tell(e, x); }, e.body);
}

}  // namespace tapsim
