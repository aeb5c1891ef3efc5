// The story and the timeline picture of a run. Both read the same trace lines
// that --trace prints, so they can only tell what the receiver saw.
#include "receiver/timeline.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tapsim {

namespace {

// A status word carries its error bits in bits 24 to 27; bit 28 tells whose word it is. 0x14000000
// is thus the main service with error 0x04000000, and 0x04000000 is the same error from the sub
// service.
constexpr uint32_t kErrorMask = 0x0F000000u;
constexpr uint32_t kMainFlag = 0x10000000u;

bool starts_with(const std::string &s, const char *prefix) {
  // A string shorter than the prefix compares as unequal, so no length check is needed before the
  // call.
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Undoes the escapes of quote(): \n \r \t \\ \" \xHH.
std::string unquote(const std::string &q) {
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (q[i] != '\\' || i + 1 >= q.size()) {
      out += q[i];
      continue;
    }
    char c = q[++i];
    if (c == 'n') out += '\n';
    else if (c == 'r') out += '\r';
    else if (c == 't') out += '\t';
    else if (c == 'x' && i + 2 < q.size()) {
      out += static_cast<char>(std::strtoul(q.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

std::string hex8(uint32_t v) {
  // The text takes 10 characters and a terminator, so it fits.
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// Reads the number behind the first place where key occurs. Base 0 accepts decimal as well as 0x
// numbers. A missing key gives 0, which callers cannot tell from a real 0: a trace line without
// "service " reads as slot 0.
uint32_t number_after(const std::string &s, const char *key) {
  size_t p = s.find(key);
  if (p == std::string::npos) return 0;
  return static_cast<uint32_t>(std::strtoul(s.c_str() + p + std::strlen(key), nullptr, 0));
}

// The two large values are -1 and -2 seen as unsigned numbers; they address slots by role instead
// of by index.
const char *service_name(uint32_t service) {
  switch (service) {
    case 0: return "slot 0";
    case 1: return "slot 1";
    case 0xFFFFFFFFu: return "both slots";
    case 0xFFFFFFFEu: return "the selected slot";
    default: return "an unknown service";
  }
}

const char *service_short(uint32_t service) {
  switch (service) {
    case 0: return "slot 0";
    case 1: return "slot 1";
    case 0xFFFFFFFFu: return "both";
    case 0xFFFFFFFEu: return "selected";
    default: return "other";
  }
}

const char *status_name(uint32_t status) {
  static const char *names[] = {"Pending", "NoServer", "Accepted", "Rejected", "Finished",
                                "VersionMismatch"};
  // The bound must grow with the table, since the status comes from parsed text and can be any
  // number.
  return status < 6 ? names[status] : "unknown";
}

// What an answer means to the one who asked, in the words of the reset service.
std::string answer_words(uint32_t status, uint32_t value) {
  // The return value counts only for status 4 (Finished), where 1 means done and anything else
  // means refused. Status 2 and unknown ones give no words, so the caller's line then ends after
  // the return value.
  switch (status) {
    case 4: return value == 1 ? "the reset was made"
                        : "refused: within 15 s of the last reset, or before a countdown's end";
    case 3: return "rejected, not a reset service";
    case 1: return "no plug-in carries that TAP ID";
    case 5: return "the client's TAPCOM version is too old";
    case 0: return "nobody answered";
    default: return "";
  }
}

// The drawn form of answer_words(), kept to a word or two because it becomes a label in the
// picture. Statuses without a short form of their own, such as 0, show their plain name
// ("Pending").
std::string answer_short(uint32_t status, uint32_t value) {
  switch (status) {
    case 4: return value == 1 ? "reset" : "refused";
    case 3: return "rejected";
    case 1: return "no server";
    case 5: return "old version";
    default: return status_name(status);
  }
}

std::string status_words(uint32_t w) {
  std::string which = (w & kMainFlag) ? "main service" : "sub service";
  // Any one of the four error bits is enough. The whole word is printed beside the masked part, so
  // the other bits stay visible.
  if (w & kErrorMask)
    return "the firmware reports the " + which + "'s status " + hex8(w) + ": error " +
           hex8(w & kErrorMask) + ", the CAM does not decode it";
  return "the firmware reports the " + which + "'s status " + hex8(w) + ": no error, it decodes";
}

// One second is 100 ticks: 1205 ticks give "12.05 s". The two-digit padding matters, as without it
// 5 hundredths would read as 5 tenths.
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
        // Control characters are dropped, since XML 1.0 forbids nearly all of them even when
        // escaped. The cast keeps bytes from 0x80 up, which would be negative, and so lost, where
        // char is signed.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

// The echo of a log message: stamp, blank, "Quorvel: ", message. Only the message.
std::string log_message(const std::string &line) {
  std::string m = line;
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
  // The search starts behind the 19 characters of the stamp and takes the first ": " there, so a
  // later ": " inside the message itself is kept. Lines that are too short, or have no '-' at
  // index 4 as a stamp would, are returned whole apart from their line end.
  size_t sep = m.find(": ", 20 <= m.size() ? 19 : 0);
  if (m.size() > 20 && m[4] == '-' && sep != std::string::npos) return m.substr(sep + 2);
  return m;
}

}  // namespace

// ---- pseudo-terminal lines ---------------------------------------------------

std::vector<std::string> PtsLines::feed(const std::string &text) {
  // A call can complete no line, one or several. Text after the last newline waits in pending_ for
  // a later call to end it.
  std::vector<std::string> done;
  // pts N: "..."
  size_t colon = text.find(": \"");
  // Without this check the length computed below, which leaves out the closing quote, could wrap
  // around. For pts 3: "ab\n" the colon is at 5 and the size is 13, so 4 characters from index 8
  // are taken: the escaped text between the quotes.
  if (colon == std::string::npos || text.size() < colon + 4) return done;
  // The number starts behind "pts " and atoi stops at the colon.
  int n = std::atoi(text.c_str() + 4);
  std::string bytes = unquote(text.substr(colon + 3, text.size() - colon - 4));
  // Each terminal has its own unfinished line, so pieces from two terminals may alternate without
  // mixing. The first use of a number creates an empty entry.
  std::string &p = pending_[n];
  for (char c : bytes) {
    if (c == '\0') continue;  // the echo writes each piece's terminator too
    p += c;
    if (c == '\n') {
      // The newline stays on the line; log_message() strips it later.
      done.push_back(p);
      p.clear();
    }
  }
  return done;
}

// ---- the story ----------------------------------------------------------------

void Story::say(uint32_t tick, const std::string &text) {
  // A text equal to the last one is counted, not printed. If the tick went backwards, as with a
  // receiver that starts over, the line is printed anew, because "the last at tick" would mislead.
  if (text == last_ && tick >= last_tick_) {
    ++repeats_;
    last_tick_ = tick;
    return;
  }
  // This has to come before last_tick_ changes, since the note about repeats prints the tick of
  // the last repeat. The next line reads the clock through rx_, so attach() must have run before
  // anything is said.
  flush_repeats();
  std::fprintf(out_, "tick %6u  %s  %s\n", tick, rx_->clock_text().c_str(), text.c_str());
  // Pushes the line out at once, so the story is complete up to here even if the run stops
  // abruptly.
  std::fflush(out_);
  last_ = text;
  last_tick_ = tick;
}

void Story::flush_repeats() {
  // The first occurrence has its own line and is not counted: three equal lines give one line and
  // "the same 2 more times".
  if (repeats_ > 0)
    std::fprintf(out_, "%*s(the same %d more time%s, the last at tick %u)\n", 36, "", repeats_,
                 repeats_ == 1 ? "" : "s", last_tick_);
  repeats_ = 0;
}

void Story::finish() {
  flush_repeats();
  // Forgetting the text makes a later equal line print in full instead of counting as a repeat.
  last_.clear();
  std::fflush(out_);
}

// Turns one trace line into words by trying its known forms in order; the first match tells it and
// returns. The order matters where forms overlap: a key press and a key's delivery to a plug-in
// both begin with "key ". A line that fits no form is left out of the story.
void Story::on_trace(const TraceLine &line) {
  const std::string &t = line.text;
  const uint32_t tick = line.tick;
  if (starts_with(t, "pts ")) {
    for (auto &l : pts_.feed(t)) say(tick, "Quorvel logs: " + log_message(l));
    return;
  }
  if (starts_with(t, "load ")) {
    say(tick, "the receiver loads " + t.substr(5));
    return;
  }
  size_t p;
  if ((p = t.find(" TAP_Main returned ")) != std::string::npos) {
    std::string who = t.substr(0, p);
    // The 19 is the length of " TAP_Main returned ". A result of exactly "0" means the plug-in
    // does not stay loaded.
    say(tick, t.substr(p + 19) == "0" ? who + " did not start (its entry routine returned 0)"
                                      : who + " has started and stays resident");
    return;
  }
  // "Cam_" must open the line, so a line that merely mentions such a call further in is not told
  // as a reset.
  if ((p = t.find(") called")) != std::string::npos && t.find("Cam_") == 0) {
    std::string call = t.substr(0, p + 1);
    // The caller's name stands between " by " and the first ": ". The check that the colon comes
    // later keeps the length from wrapping around; without a usable name the line says "a
    // plug-in". What follows the colon is passed on unchanged.
    size_t by = t.find(" by "), colon = t.find(": ");
    std::string who = by != std::string::npos && colon != std::string::npos && colon > by
                          ? t.substr(by + 4, colon - by - 4)
                          : std::string("a plug-in");
    say(tick, "RESET: " + who + " calls the firmware's " + call +
                  (colon != std::string::npos ? ": " + t.substr(colon + 2) : std::string()));
    return;
  }
  if ((p = t.find(" called TAP_Exit")) != std::string::npos) {
    say(tick, t.substr(0, p) + " asks the firmware to end it (TAP_Exit)");
    return;
  }
  if ((p = t.find(" ended (")) != std::string::npos) {
    // The tail starts behind " ended (" and brings its own closing bracket.
    say(tick, t.substr(0, p) + " has ended (" + t.substr(p + 8));
    return;
  }
  // A harness request and its answer are separate trace lines and so give two story lines.
  if (starts_with(t, "tapcom request to ")) {
    uint32_t server = number_after(t, "tapcom request to ");
    uint32_t service = number_after(t, "service ");
    say(tick, "a TAPCOM request from the harness (caller " + hex8(number_after(t, "caller ")) +
                  ") asks " + hex8(server) + " to reset " + service_name(service) +
                  " (service " + hex8(service) + ")");
    return;
  }
  if (starts_with(t, "tapcom answer: ")) {
    // Status 4 with value 1 reads "the answer: Finished, return value 1: the reset was made".
    uint32_t st = number_after(t, "status "), rv = number_after(t, "return value ");
    say(tick, std::string("the answer: ") + status_name(st) + ", return value " +
                  std::to_string(rv) + ": " + answer_words(st, rv));
    return;
  }
  if (starts_with(t, "note: tapcom closed by ")) {
    // The name runs from behind the 23-character prefix to the next colon. This one line holds
    // both the question and the answer of a plug-in's own request, so it becomes a single story
    // line.
    std::string who = t.substr(23, t.find(':', 23) - 23);
    uint32_t server = number_after(t, "server "), service = number_after(t, "service ");
    uint32_t st = number_after(t, "status "), rv = number_after(t, "return value ");
    say(tick, who + " asked " + hex8(server) + " to reset " + service_name(service) +
                  " (service " + hex8(service) + "); the answer it got: " + status_name(st) +
                  ", return value " + std::to_string(rv) + ": " + answer_words(st, rv));
    return;
  }
  // The " pressed" check leaves "key ... -> ..." delivery lines to the arrow branch at the end.
  if (starts_with(t, "key ") && t.find(" pressed") != std::string::npos) {
    say(tick, "the viewer presses the key " + t.substr(4, t.find(" pressed") - 4));
    return;
  }
  if (starts_with(t, "VIOLATION ")) {
    say(tick, "RECEIVER FAULT: " + t.substr(10));
    return;
  }
  if (starts_with(t, "console: ")) {
    say(tick, "a plug-in prints on the console: " + t.substr(9));
    return;
  }
  if (starts_with(t, "fault injected")) {
    say(tick, t);
    return;
  }
  // Event deliveries: only what a plug-in's answer tells.
  size_t arrow = t.find(" -> ");
  if (arrow != std::string::npos) {
    // The name lies between the arrow and " returned"; the result is the last word of the line.
    // For a key, the exact text 0x00000000 means it was taken, and any other result means it was
    // passed on.
    std::string who = t.substr(arrow + 4, t.find(" returned") - arrow - 4);
    std::string result = t.substr(t.rfind(' ') + 1);
    if (starts_with(t, "key ")) {
      say(tick, result == "0x00000000" ? who + " takes the key (returns 0)"
                                       : who + " lets the key pass");
    } else if (starts_with(t, "control ")) {
      say(tick, who + " answers the control request with " + result);
    }
    return;  // idle, status, stop and TAPCOM deliveries are told by their effects
  }
}

namespace {
// A command's words as the teller and the picture read them: missing words
// are empty, numbers that do not parse are 0 (the run checked them already).
struct Words {
  // Held by reference, so a Words must not outlive its command; both users build it locally in
  // before_command().
  const Command &c;
  std::string operator()(size_t i) const { return i < c.words.size() ? c.words[i].text : std::string(); }
  uint32_t num(size_t i) const {
    uint32_t v = 0;
    parse_number((*this)(i), &v);
    return v;
  }
};
}  // namespace

// Tells a scenario command in words, with the tick and clock as they stand at the call. Commands
// without a branch here are passed over in silence.
void Story::before_command(const Command &c) {
  if (c.words.empty()) return;
  const std::string &cmd = c.words[0].text;
  const Words word{c};
  auto num = [&](size_t i) { return word.num(i); };
  const uint32_t tick = rx_->tick();
  if (cmd == "status") {
    say(tick, status_words(num(1)));
  } else if (cmd == "signal") {
    // The cast shows a value parsed as 0xFFFFFFFF as -1.
    say(tick, "the signal quality is now " + std::to_string(static_cast<int32_t>(num(1))));
  } else if (cmd == "channel") {
    std::string ch = "the viewer tunes to channel " + word(1) + "/" + word(2);
    // "noinfo" is tested before any number is read, since it would parse as 0 and look like a
    // record without the flag. Otherwise bit 2 decides: 0x0006 has the watch flag, 0x0003 lacks
    // it.
    if (word(3) == "noinfo")
      say(tick, ch + ", which has no channel record");
    else
      say(tick, ch + ((num(3) & 0x0004) ? " (its record has the watch flag 0x0004)"
                                        : " (its record lacks the watch flag 0x0004)"));
  } else if (cmd == "disk") {
    // The word arrives in escaped form. Undoing the escapes and quoting again gives one uniform
    // spelling without doubled backslashes.
    say(tick, "the file " + word(1) + " is put on the disk: " + quote(unquote(word(2))));
  } else if (cmd == "clock") {
    say(tick, "the receiver's clock is set to " + word(1) + " " + word(2));
  } else if (cmd == "state") {
    // Only the pair 0 and 0x1F counts as normal viewing. A missing second word reads as 0, so the
    // state is then told as not normal.
    bool normal = num(1) == 0 && num(2) == 0x1F;
    say(tick, "the receiver's state is now " + word(1) + " " + word(2) +
                  (normal ? " (normal viewing)" : " (not normal viewing)"));
  } else if (cmd == "playback") {
    say(tick, "playback: " + word(1));
  } else if (cmd == "selectedcam") {
    say(tick, "the firmware's selected CAM slot is now " + word(1));
  } else if (cmd == "svcstatus") {
    say(tick, "the firmware's status word _svcStatus is now " + hex8(num(1)));
  } else if (cmd == "stop") {
    say(tick, "the firmware asks the plug-ins to stop");
  } else if (cmd == "control") {
    say(tick, "control request " + word(1) + " to every plug-in");
  } else if (cmd == "wait") {
    say(tick, word(1) + " ticks pass without any event");
  } else if (cmd == "unload") {
    say(tick, "the firmware ends " + word(1));
  }
}

// ---- the timeline ------------------------------------------------------------

void Story::attach(Receiver &rx, const std::string &case_name) {
  rx_ = &rx;
  // An unnamed case gets no heading, and repeats go on counting. For a named one the count is
  // flushed first, so that it lands under the case it belongs to, and last_ is cleared so that the
  // new case's first line is printed even if it equals the old one.
  if (!case_name.empty()) {
    flush_repeats();
    last_.clear();
    std::fprintf(out_, "case %s: a fresh receiver\n", case_name.c_str());
  }
}

void Timeline::attach(Receiver &rx) {
  rx_ = &rx;
  // Later receivers join the axis that the first one started; only rx_ changes for them.
  if (started_) return;
  started_ = true;
  start_tick_ = rx.tick();
  // Each of these rows gets an opening step, so it has a value from the left edge on and index 0
  // exists when the "tick" command moves it. Value 0 means no error and draws no band.
  main_.push_back({start_tick_, 0, ""});
  sub_.push_back({start_tick_, 0, ""});
  signal_.push_back({start_tick_, static_cast<uint32_t>(rx.signal_), ""});
  channel_.push_back({start_tick_, Defaults::channel_flags,
                      std::to_string(rx.channel_type_) + "/" + std::to_string(rx.channel_num_)});
}

void Timeline::before_command(const Command &c) {
  if (c.words.empty()) return;
  const std::string &cmd = c.words[0].text;
  const Words word{c};
  auto num = [&](size_t i) { return word.num(i); };
  uint32_t t = rx_->tick();
  // Allowed only while no main status, key or log message has been recorded, as marks already
  // placed would otherwise lie before the axis.
  if (cmd == "tick" && main_.size() == 1 && keys_.empty() && log_.empty()) {
    // the scenario starts its clock elsewhere: so does the axis
    start_tick_ = num(1);
    // The opening steps move along. A step left before the start would make the unsigned distance
    // in X() wrap to a huge number.
    main_[0].tick = sub_[0].tick = signal_[0].tick = channel_[0].tick = start_tick_;
  } else if (cmd == "status") {
    // The step's value holds just the error bits, which bands() tests against 0; its label keeps
    // the whole word for the hover text.
    uint32_t w = num(1);
    (w & kMainFlag ? main_ : sub_).push_back({t, w & kErrorMask, hex8(w)});
  } else if (cmd == "svcstatus") {
    // This word holds both services: main errors in bits 8 to 11, sub errors in bits 24 to 27.
    // 0x01000200 gives 0x02000000 for main after the shift and 0x01000000 for sub.
    uint32_t w = num(1);
    main_.push_back({t, (w << 16) & kErrorMask, hex8(w)});
    sub_.push_back({t, w & kErrorMask, hex8(w)});
  } else if (cmd == "signal") {
    signal_.push_back({t, num(1), word(1)});
  } else if (cmd == "channel") {
    // All ones stands for "no record". Readers must test for it before the watch bit, which is
    // also set in it.
    uint32_t flags = word(3) == "noinfo" ? 0xFFFFFFFFu : num(3);
    channel_.push_back({t, flags, word(1) + "/" + word(2)});
  }
}

// Sorts trace lines into the lists that svg() draws. It tells less than the story does: faults,
// console output and key deliveries leave no mark, and reset calls arrive through detach()
// instead.
void Timeline::on_trace(const TraceLine &line) {
  const std::string &s = line.text;
  if (starts_with(s, "pts ")) {
    for (auto &l : pts_.feed(s)) {
      std::string m = log_message(l);
      // The label is not drawn for log messages; svg() compares it to join equal messages into one
      // bar.
      log_.push_back({line.tick, m, m});
    }
  } else if (starts_with(s, "key ") && s.find(" pressed") != std::string::npos) {
    std::string k = s.substr(4, s.find(" pressed") - 4);
    keys_.push_back({line.tick, k, "key " + k + " pressed"});
  } else if (starts_with(s, "tapcom request to ")) {
    // Kept until the answer comes, so that question and answer become one mark at the tick of the
    // request. A second request before any answer replaces the first.
    pending_tapcom_ = s;
    pending_tapcom_tick_ = line.tick;
  } else if (starts_with(s, "tapcom answer: ") && !pending_tapcom_.empty()) {
    uint32_t service = number_after(pending_tapcom_, "service ");
    uint32_t st = number_after(s, "status "), rv = number_after(s, "return value ");
    tapcom_.push_back({pending_tapcom_tick_,
                       std::string(service_short(service)) + ": " + answer_short(st, rv),
                       "harness: " + pending_tapcom_ + "; " + s});
    // Cleared so that an answer without a request of its own is not paired with this one.
    pending_tapcom_.clear();
  } else if (starts_with(s, "note: tapcom closed by ")) {
    uint32_t service = number_after(s, "service ");
    uint32_t st = number_after(s, "status "), rv = number_after(s, "return value ");
    tapcom_.push_back({line.tick, std::string(service_short(service)) + ": " + answer_short(st, rv),
                       s.substr(6) + " (" + status_name(st) + ")"});
  } else if (starts_with(s, "load ")) {
    // The name ends at the next space, or at the end of the line if there is none.
    std::string n = s.substr(5, s.find(' ', 5) - 5);
    plugins_.push_back({line.tick, n + " loaded", s});
  } else if (s.find(" ended (") != std::string::npos) {
    plugins_.push_back({line.tick, s.substr(0, s.find(' ')) + " ended", s});
  }
}

void Timeline::detach(Receiver &rx) {
  // Copied now because the receiver's list may be gone when the picture is drawn. Until this call,
  // svg() shows none of this receiver's resets.
  resets_.insert(resets_.end(), rx.resets().begin(), rx.resets().end());
  // The axis ends at the latest tick any detached receiver reached; svg() uses it once rx_ is
  // null.
  end_tick_ = std::max(end_tick_, rx.tick());
  rx_ = nullptr;
}

bool Timeline::write_svg(const std::string &path) const {
  std::ofstream f(path, std::ios::binary);
  if (!f) return false;
  f << svg();
  return static_cast<bool>(f);
}

// Draws the rows from top to bottom. y is the shared cursor: each block draws at y and then adds
// its own height, so the order of the blocks is the order in the picture, and a block that forgot
// to move y would be drawn over.
std::string Timeline::svg() const {
  const uint32_t t0 = start_tick_;
  // A span of at least 100 ticks, one second, keeps X() from dividing by zero on an empty run.
  uint32_t t1 = std::max(rx_ ? rx_->tick() : end_tick_, t0 + 100);
  const double left = 200, width = 1100, right = left + width;
  const double span = static_cast<double>(t1 - t0);
  // Maps a tick to a horizontal position and needs t >= t0. With t0 = 1000 and t1 = 3000, tick
  // 1500 lands at 200 + 500 / 2000 * 1100 = 475.
  auto X = [&](uint32_t t) { return left + (static_cast<double>(t - t0) / span) * width; };
  auto num = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    return std::string(b);
  };
  auto when = [&](uint32_t t) {
    return "tick " + std::to_string(t) + ", " + seconds_text(t - t0);
  };
  // The text cannot be measured here, so this estimate decides whether a label fits or overlaps
  // another. Too small a value would let labels collide.
  const double char_w = 6.6;  // 11 px sans-serif, generously
  std::ostringstream body;
  double y = 40;

  auto row_name = [&](const std::string &name, double top, double h) {
    body << "<text x=\"" << left - 10 << "\" y=\"" << num(top + h / 2 + 4)
         << "\" text-anchor=\"end\" class=\"row\">" << xml(name) << "</text>\n";
    body << "<line x1=\"" << left << "\" x2=\"" << right << "\" y1=\"" << num(top + h)
         << "\" y2=\"" << num(top + h) << "\" class=\"sep\"/>\n";
  };
  // Bands of a status word: red while its error bits are set.
  auto bands = [&](const std::vector<Step> &steps, const char *cls, const std::string &name) {
    const double h = 22;
    row_name(name, y, h);
    for (size_t i = 0; i < steps.size(); ++i) {
      // A step lasts until the next one, the last until the end of the axis. One replaced within
      // its own tick has no length and is skipped with the error-free ones.
      uint32_t a = steps[i].tick, b = i + 1 < steps.size() ? steps[i + 1].tick : t1;
      if (steps[i].value == 0 || b <= a) continue;
      body << "<rect class=\"" << cls << "\" x=\"" << num(X(a)) << "\" y=\"" << num(y + 3)
           << "\" width=\"" << num(std::max(1.0, X(b) - X(a))) << "\" height=\"" << h - 6
           << "\"><title>" << xml(name + " " + hex8(steps[i].value) + " from " + when(a) +
                                  " (status " + steps[i].label + ")")
           << "</title></rect>\n";
    }
    y += h;
  };
  bands(main_, "mainerr", "Main status error");
  bands(sub_, "suberr", "Sub status error");

  {  // signal quality, 0 to 100, as a step line
    const double h = 50;
    row_name("Signal quality", y, h);
    std::string pts;
    for (size_t i = 0; i < signal_.size(); ++i) {
      uint32_t a = signal_[i].tick, b = i + 1 < signal_.size() ? signal_[i + 1].tick : t1;
      // The line is clamped to 0 to 100 so that it stays inside its row, while the number beside
      // it shows the real value. In this 50-high row a quality of 50 lies at y + 46 - 21 = y + 25.
      double v = std::min<double>(100, static_cast<int32_t>(signal_[i].value) < 0 ? 0 : signal_[i].value);
      double yy = y + h - 4 - v / 100.0 * (h - 8);
      // Two points at equal height make the flat part. The next step starts at the same x, which
      // gives the vertical jump.
      pts += num(X(a)) + "," + num(yy) + " " + num(X(b)) + "," + num(yy) + " ";
      body << "<text class=\"small\" x=\"" << num(X(a) + 3) << "\" y=\"" << num(yy - 3) << "\">"
           << static_cast<int32_t>(signal_[i].value) << "</text>\n";
    }
    body << "<polyline class=\"signal\" points=\"" << pts << "\"><title>signal quality</title></polyline>\n";
    y += h;
  }
  {  // channels: one segment each, watched ones darker
    const double h = 24;
    row_name("Channel", y, h);
    for (size_t i = 0; i < channel_.size(); ++i) {
      uint32_t a = channel_[i].tick, b = i + 1 < channel_.size() ? channel_[i + 1].tick : t1;
      bool watched = channel_[i].value != 0xFFFFFFFFu && (channel_[i].value & 0x0004);
      std::string what = channel_[i].label +
                         (channel_[i].value == 0xFFFFFFFFu ? " (no record)"
                          : watched ? " (watched)" : " (not watched)");
      body << "<rect class=\"" << (watched ? "chan" : "chanoff") << "\" x=\"" << num(X(a))
           << "\" y=\"" << num(y + 3) << "\" width=\"" << num(std::max(1.0, X(b) - X(a)))
           << "\" height=\"" << h - 6 << "\"><title>" << xml("channel " + what + " from " + when(a))
           << "</title></rect>\n";
      // The name is drawn only where it fits; "0/12 (watched)" has 14 characters and needs more
      // than 100.4 pixels. Narrower segments still tell it on hover.
      if (X(b) - X(a) > what.size() * char_w + 8)
        body << "<text class=\"label\" x=\"" << num(X(a) + 4) << "\" y=\"" << num(y + h / 2 + 4)
             << "\">" << xml(what) << "</text>\n";
    }
    y += h;
  }
  {  // resets: a row per slot, a marker per call, its shape by routine
    // Slots 0 and 1 get a row even without a reset, so that an empty row shows that nothing
    // happened. Other slots follow in the order of their first call.
    std::vector<int32_t> slots = {0, 1};
    for (auto &r : resets_)
      if (std::find(slots.begin(), slots.end(), r.slot) == slots.end()) slots.push_back(r.slot);
    for (int32_t slot : slots) {
      const double h = 26;
      row_name("Reset, slot " + std::to_string(slot), y, h);
      for (auto &r : resets_) {
        if (r.slot != slot) continue;
        double cx = X(r.tick), cy = y + h / 2;
        // Escaped here once, so both shapes below insert it as it is.
        std::string title = xml(r.routine + "(" + std::to_string(r.slot) + ") at " + when(r.tick));
        // Cam_Init is drawn as a diamond, any other routine as a circle.
        if (r.routine == "Cam_Init")
          body << "<path class=\"reset init\" d=\"M" << num(cx) << "," << num(cy - 8) << " l7,8 l-7,8 l-7,-8 z\"><title>"
               << title << "</title></path>\n";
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
      // The picture ends at right + 140. A label that would reach beyond right + 130 is put to the
      // left of its mark instead.
      bool flipped = x + 8 + w > right + 130;
      // The interval covers the mark and its label together, so neither may touch a neighbour.
      double x0 = flipped ? x - 10 - w : x - 5, x1 = flipped ? x + 5 : x + 8 + w;
      size_t l = 0;
      // Takes the first lane with room. Labels need a gap of 6 pixels: beside one that ends at
      // 340, the next may start at 346 but not at 345. If each lane clashes, l equals the number
      // of lanes and a new one is opened.
      for (; l < taken.size(); ++l) {
        bool clash = false;
        for (auto &iv : taken[l]) clash = clash || (x0 < iv.second + 6 && iv.first < x1 + 6);
        if (!clash) break;
      }
      if (l == taken.size()) taken.emplace_back();
      taken[l].push_back({x0, x1});
      // Keeps a pointer into the caller's list, which is const and outlives this call.
      placed.push_back({&m, l, flipped});
    }
    // The height depends on the number of lanes, so drawing waits until all marks are placed. An
    // empty row still gets one lane, 24 pixels.
    const double lane_h = 16, h = std::max<double>(1, taken.size()) * lane_h + 8;
    row_name(name, y, h);
    for (auto &pl : placed) {
      double x = X(pl.m->tick), ly = y + 4 + pl.lane * lane_h;
      body << "<g class=\"" << cls << "\"><title>" << xml(when(pl.m->tick) + ": " + pl.m->title)
           << "</title><path class=\"mark\" d=\"M" << num(x) << "," << num(ly + 1) << " l4,6 l-4,6 l-4,-6 z\"/>"
           << "<text class=\"label\" x=\"" << num(pl.flipped ? x - 7 : x + 7) << "\" y=\"" << num(ly + 11)
           << (pl.flipped ? "\" text-anchor=\"end\">" : "\">") << xml(pl.m->label) << "</text></g>\n";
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
      // A run goes on while the text is equal and each tick is at most one after the one before.
      // Equal messages at ticks 10, 11, 11 and 13 give a bar for the first three and a separate
      // one for 13.
      size_t j = i + 1;
      while (j < log_.size() && log_[j].label == log_[i].label && log_[j].tick <= log_[j - 1].tick + 1) ++j;
      double a = X(log_[i].tick), b = X(log_[j - 1].tick);
      std::string title = when(log_[i].tick) + ": " + log_[i].title;
      if (j - i > 1)
        title += " (" + std::to_string(j - i) + " times, to tick " + std::to_string(log_[j - 1].tick) + ")";
      // A lone message has no length, so 1.5 pixels centred on its tick make it visible; a run
      // gets the same margin at both ends.
      body << "<rect class=\"log\" x=\"" << num(a - 0.75) << "\" y=\"" << num(y + 3) << "\" width=\""
           << num(std::max(1.5, b - a + 1.5)) << "\" height=\"" << h - 6 << "\"><title>" << xml(title)
           << "</title></rect>\n";
      i = j;
    }
    y += h;
  }
  // The time axis, in seconds from the start of the run; its grid goes under
  // everything else.
  const double axis_y = y + 4;
  // Picks the first step that divides the axis into at most 14 parts. For 60 s, a step of 2 would
  // give 30 parts, while 5 gives 12 and is taken. For very long runs the loop ends with the
  // largest step.
  static const uint32_t steps[] = {1, 2, 5, 10, 15, 20, 30, 60, 120, 300, 600, 1200, 3600, 7200, 86400};
  uint32_t step = steps[0];
  for (uint32_t s : steps) {
    step = s;
    if (span / 100.0 / s <= 14) break;
  }
  // SVG paints in document order, so the grid is collected apart and written out before body.
  std::ostringstream grid;
  body << "<line class=\"axis\" x1=\"" << left << "\" x2=\"" << right << "\" y1=\"" << num(axis_y)
       << "\" y2=\"" << num(axis_y) << "\"/>\n";
  // The product is formed as a double, so this comparison cannot wrap around near the top of the
  // tick range.
  for (uint32_t s = 0; s * 100.0 <= span; s += step) {
    double x = X(t0 + s * 100);
    grid << "<line class=\"grid\" x1=\"" << num(x) << "\" x2=\"" << num(x) << "\" y1=\"40\" y2=\""
         << num(axis_y) << "\"/>\n";
    body << "<text class=\"small\" text-anchor=\"middle\" x=\"" << num(x) << "\" y=\"" << num(axis_y + 14)
         << "\">" << s << "</text>\n";
  }
  body << "<text class=\"row\" x=\"" << left - 10 << "\" y=\"" << num(axis_y + 14)
       << "\" text-anchor=\"end\">seconds</text>\n";

  // Legend.
  double ly = axis_y + 36, lx = left;
  auto legend = [&](const std::string &shape, const std::string &text) {
    body << "<g transform=\"translate(" << num(lx) << "," << num(ly) << ")\">" << shape
         << "<text class=\"label\" x=\"20\" y=\"4\">" << xml(text) << "</text></g>\n";
    // Moves right by the estimated text width, so that entries of different length follow each
    // other without overlap.
    lx += 28 + text.size() * char_w + 14;
  };
  // The samples use the same style classes as the rows, so a colour changed in the style sheet
  // below changes in both.
  legend("<rect class=\"mainerr\" x=\"0\" y=\"-6\" width=\"16\" height=\"12\"/>", "main status error");
  legend("<rect class=\"suberr\" x=\"0\" y=\"-6\" width=\"16\" height=\"12\"/>", "sub status error");
  legend("<line class=\"signal\" x1=\"0\" x2=\"16\" y1=\"0\" y2=\"0\"/>", "signal quality (0-100)");
  legend("<rect class=\"chan\" x=\"0\" y=\"-6\" width=\"16\" height=\"12\"/>", "watched channel");
  legend("<rect class=\"chanoff\" x=\"0\" y=\"-6\" width=\"16\" height=\"12\"/>", "channel not watched");
  ly += 20;
  // Back to the left edge for the second legend line; the lambda reads lx and ly by reference.
  lx = left;
  legend("<circle class=\"forced\" cx=\"8\" cy=\"0\" r=\"6\"/>", "Cam_ForcedReset call");
  legend("<path class=\"init\" d=\"M8,-7 l6,7 l-6,7 l-6,-7 z\"/>", "Cam_Init call");
  legend("<path class=\"mark\" d=\"M8,-6 l4,6 l-4,6 l-4,-6 z\"/>", "key, TAPCOM request: answer, plug-in");
  legend("<rect class=\"log\" x=\"7\" y=\"-6\" width=\"2\" height=\"12\"/>", "log message (hover for text)");
  const double height = ly + 20;

  std::ostringstream svg;
  // The page is put together last because its height is known only after all rows and the legend
  // are laid out. The extra 140 in width leaves room for labels that run past the right end of the
  // axis.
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
      << "<text x=\"" << left << "\" y=\"24\" style=\"font-size:15px;font-weight:bold\">tapsim timeline: "
      << seconds_text(t1 - t0) << " from tick " << t0 << "</text>\n"
      << grid.str() << body.str() << "</svg>\n";
  return svg.str();
}

}  // namespace tapsim
