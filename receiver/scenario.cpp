/*
 * Reads a small line-based test language and plays it against simulated receivers, counting the
 * expectations that hold and those that fail. The path is parse_scenario, then split_cases, then
 * run_cases, which gives each case a new Receiver and a new ScenarioRunner. One routine, exec,
 * serves both for the syntax check and for the real run, told apart by its dry flag. Expectations
 * consume resets, log lines and output in order through positions kept in the runner. A failed
 * expectation is counted and the case goes on, while a ScenarioError ends the run.
 */
#include "receiver/scenario.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

namespace tapsim {

namespace {

// A key can be found by its scenario name or by its firmware constant. Codes need not be unique:
// Green and Bookmark both stand for 0x10024, so a code cannot be turned back into one name.
struct KeyName {
  const char *text;
  uint32_t code;
  const char *constant;
};

// The firmware's own names of its remote's keys.
const KeyName kKeys[] = {
    {"NoKey", 0x00000, "NoKey"},        {"Mute", 0x1000C, "RKEY_Mute"},
    {"0", 0x10000, "RKEY_0"},           {"1", 0x10001, "RKEY_1"},
    {"2", 0x10002, "RKEY_2"},           {"3", 0x10003, "RKEY_3"},
    {"4", 0x10004, "RKEY_4"},           {"5", 0x10005, "RKEY_5"},
    {"6", 0x10006, "RKEY_6"},           {"7", 0x10007, "RKEY_7"},
    {"8", 0x10008, "RKEY_8"},           {"9", 0x10009, "RKEY_9"},
    {"Recall", 0x1000B, "RKEY_Recall"}, {"Info", 0x10014, "RKEY_Info"},
    {"Left", 0x1000F, "RKEY_Left"},     {"Right", 0x10015, "RKEY_Right"},
    {"Up", 0x10012, "RKEY_Up"},         {"Down", 0x1001D, "RKEY_Down"},
    {"V+", 0x10047, "RKEY_VolUp"},      {"V-", 0x10048, "RKEY_VolDown"},
    {"Ch+", 0x10045, "RKEY_ChUp"},      {"Ch-", 0x10046, "RKEY_ChDown"},
    {"OK", 0x1001E, "RKEY_Ok"},         {"Menu", 0x1001C, "RKEY_Menu"},
    {"Guide", 0x10016, "RKEY_Guide"},   {"PlayList", 0x10042, "RKEY_PlayList"},
    {"Exit", 0x10017, "RKEY_Exit"},     {"Red", 0x1003F, "RKEY_NewF1"},
    {"Green", 0x10024, "RKEY_F2"},      {"Yellow", 0x10025, "RKEY_F3"},
    {"Blue", 0x10026, "RKEY_F4"},       {"White", 0x10049, "RKEY_White"},
    {"Subtitle", 0x10021, "RKEY_Subt"}, {"Teletext", 0x10037, "RKEY_Teletext"},
    {"AudioTrk", 0x10013, "RKEY_AudioTrk"}, {"VF", 0x10044, "RKEY_VFormat"},
    {"AR", 0x1000E, "RKEY_Uhf"},        {"Sleep", 0x10010, "RKEY_Sleep"},
    {"TvRadio", 0x10018, "RKEY_TvRadio"}, {"Record", 0x1003D, "RKEY_Record"},
    {"Stop", 0x1003C, "RKEY_Stop"},     {"SAT", 0x10040, "RKEY_Sat"},
    {"M", 0x10022, "RKEY_TvSat"},       {"Rewind", 0x10038, "RKEY_Rewind"},
    {"Pause", 0x1001A, "RKEY_Pause"},   {"Play", 0x10039, "RKEY_Play"},
    {"Forward", 0x1003A, "RKEY_Forward"}, {"Prev", 0x10041, "RKEY_Prev"},
    {"Slow", 0x1003B, "RKEY_Slow"},     {"Edit", 0x1003E, "RKEY_Ab"},
    {"Next", 0x10043, "RKEY_Next"},     {"Power", 0x1000A, "RKEY_Power"},
    {"Easy", 0x10011, "RKEY_Easy"},     {"Fav", 0x10020, "RKEY_Fav"},
    {"OldF1", 0x10023, "RKEY_F1"},      {"Bookmark", 0x10024, "RKEY_Bookmark"},
    {"Goto", 0x10025, "RKEY_Goto"},     {"Check", 0x10026, "RKEY_Check"},
    {"Fav2", 0x1000D, "RKEY_Fav2"},     {"0x10019", 0x10019, "RKEY_0x10019"},
    {"0x1001b", 0x1001B, "RKEY_0x1001b"}, {"Yellow2", 0x10049, "RKEY_Yellow2"},
    {"Blue2", 0x1004A, "RKEY_Blue2"},   {"Edit2", 0x1003E, "RKEY_Ab2"},
};

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// A plug-in as the scenario names it: a built plug-in or a file, with or
// without ".tap"; what is left is the name of its row.
std::string plugin_name(const std::string &word) {
  std::string n = std::filesystem::path(word).filename().string();
  // The length test leaves a word that is just ".tap" as it is, since cutting it would leave no
  // name. "dir/foo.tap", "foo.tap" and "foo" all become "foo".
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tap") == 0) n.resize(n.size() - 4);
  return n;
}

}  // namespace

// An exact spelling wins over table order; after that, names and constants are compared without
// regard to case, so "rkey_mute" finds 0x1000C. The result 0 stands both for an unknown name and
// for NoKey, and the caller has to tell them apart.
uint32_t key_code_by_name(const std::string &name) {
  for (auto &k : kKeys)
    if (name == k.text) return k.code;
  for (auto &k : kKeys)
    if (strcasecmp(name.c_str(), k.text) == 0 || strcasecmp(name.c_str(), k.constant) == 0)
      return k.code;
  return 0;
}

// Writes bytes with the same escapes that parse_scenario reads, so text from a failure message can
// be copied into a scenario and gives the same bytes.
std::string quote(const std::string &bytes) {
  std::string out = "\"";
  // The unsigned type matters for \x%02X: a signed char holding 0xE9 would be widened to
  // 0xFFFFFFE9 and overrun the two digits.
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c >= 32 && c < 127) {
          out += static_cast<char>(c);
        } else {
          char e[8];
          std::snprintf(e, sizeof e, "\\x%02X", c);
          out += e;
        }
    }
  }
  return out + "\"";
}

// Accepts decimal or 0x hex with an optional minus sign, and the whole string has to fit that
// form. On failure it returns false and leaves *out unset. Negative numbers come out in two's
// complement: "-1" gives 0xFFFFFFFF, which callers that want a signed value cast back to -1.
bool parse_number(const std::string &s, uint32_t *out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  if (i >= s.size()) return false;
  uint64_t v = 0;
  // At least one character must follow the prefix; a bare "0x" goes to the decimal branch and is
  // refused at the x.
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    i += 2;
    for (; i < s.size(); ++i) {
      char c = s[i];
      int d = c >= '0' && c <= '9' ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<uint64_t>(d);
      // Testing after each digit stops the loop long before the 64-bit v could wrap, however long
      // the input is.
      if (v > 0xFFFFFFFFull) return false;
    }
  } else {
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > 0xFFFFFFFFull) return false;
    }
  }
  uint32_t r = static_cast<uint32_t>(v);
  *out = neg ? static_cast<uint32_t>(0u - r) : r;
  return true;
}

// Splits the text into commands of words, one command a line. Blank lines and comment lines give
// no command but are still counted, so Command::line matches the file. Words are not interpreted
// here; just the quoted flag records how each was written, and Args relies on it later.
std::vector<Command> parse_scenario(const std::string &text) {
  std::vector<Command> out;
  int line = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string l = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++line;
    // Files with CRLF line ends would otherwise carry the \r into the last word of each line.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    Command c;
    c.line = line;
    size_t i = 0;
    while (i < l.size()) {
      char ch = l[i];
      if (ch == ' ' || ch == '\t') {
        ++i;
        continue;
      }
      // A # also ends a plain word directly before it: "abc#x" yields the word abc. Inside quotes
      // it is an ordinary character.
      if (ch == '#') break;
      Word w;
      if (ch == '"') {
        w.quoted = true;
        ++i;
        bool closed = false;
        // The text was cut at newlines before, so a string cannot run over two lines; a newline in
        // it has to be written as \n. An empty pair of quotes still yields a word, with empty text
        // and quoted set.
        while (i < l.size()) {
          char q = l[i++];
          if (q == '"') {
            closed = true;
            break;
          }
          if (q != '\\') {
            w.text += q;
            continue;
          }
          if (i >= l.size()) throw ScenarioError(line, "unfinished escape in a string");
          char e = l[i++];
          switch (e) {
            case 'n': w.text += '\n'; break;
            case 'r': w.text += '\r'; break;
            case 't': w.text += '\t'; break;
            case '\\': w.text += '\\'; break;
            case '"': w.text += '"'; break;
            case 'x': {
              auto hexval = [](char h) {
                return h >= '0' && h <= '9' ? h - '0'
                       : h >= 'a' && h <= 'f' ? h - 'a' + 10
                       : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                              : -1;
              };
              // The length is tested first, so that neither digit is read past the end of the
              // line. Exactly two digits are taken: \x41 gives 4 * 16 + 1 = 65, the letter A, and
              // a third digit would be plain text.
              if (i + 1 >= l.size() + 0 || hexval(l[i]) < 0 || hexval(l[i + 1]) < 0)
                throw ScenarioError(line, "\\x needs two hex digits");
              w.text += static_cast<char>(hexval(l[i]) * 16 + hexval(l[i + 1]));
              i += 2;
              break;
            }
            default: throw ScenarioError(line, std::string("unknown escape \\") + e);
          }
        }
        if (!closed) throw ScenarioError(line, "string without its closing quote");
      } else {
        while (i < l.size() && l[i] != ' ' && l[i] != '\t' && l[i] != '#') {
          if (l[i] == '"') throw ScenarioError(line, "a quote inside a word");
          w.text += l[i++];
        }
      }
      c.words.push_back(std::move(w));
    }
    // Dropping empty commands here upholds a rule the rest depends on: words[0] exists in each
    // Command, and Args::size cannot wrap below zero.
    if (!c.words.empty()) out.push_back(std::move(c));
    // A text that ends in a newline brings the loop round once more with an empty last line, which
    // gives no command.
    if (eol == text.size()) break;
  }
  return out;
}

namespace {

// Argument access with the syntax checks of the language.
struct Args {
  const Command &c;
  size_t size() const { return c.words.size() - 1; }
  const std::string &name() const { return c.words[0].text; }
  void count(size_t lo, size_t hi) const {
    if (size() < lo || size() > hi)
      throw ScenarioError(c.line, name() + ": wrong number of arguments");
  }
  const std::string &word(size_t i) const { return c.words.at(i + 1).text; }
  bool quoted(size_t i) const { return c.words.at(i + 1).quoted; }
  uint32_t num(size_t i) const {
    uint32_t v;
    // Quotes mark a string, so "5" in quotes is refused as a number, just as str refuses a bare 5.
    if (quoted(i) || !parse_number(word(i), &v))
      throw ScenarioError(c.line, name() + ": not a number: " + word(i));
    return v;
  }
  std::string str(size_t i) const {
    if (!quoted(i)) throw ScenarioError(c.line, name() + ": a string in double quotes is needed");
    return word(i);
  }
  std::string path(size_t i) const {
    // paths may be written plainly or quoted
    return word(i);
  }
};

}  // namespace

// Counts the failure even when there is no stream to print to. It does not throw, so the commands
// after it still run.
void ScenarioRunner::fail(const Command &c, const std::string &expected, const std::string &got) {
  ++result_.failed;
  if (!out_) return;
  if (case_.empty())
    std::fprintf(out_, "FAILED %s:%d: %s, got %s\n", file_.c_str(), c.line, expected.c_str(),
                 got.c_str());
  else
    std::fprintf(out_, "FAILED %s:%d [%s]: %s, got %s\n", file_.c_str(), c.line, case_.c_str(),
                 expected.c_str(), got.c_str());
}

// Reads the current log file afresh on each call, so lines written since the last one are seen. A
// missing file gives no lines. The newline ends a line: "a\nb" gives a and b, while "a\n" gives
// just a.
std::vector<std::string> ScenarioRunner::log_lines() {
  std::vector<std::string> lines;
  auto content = rx_->read_file(logfile_);
  if (!content) return lines;
  size_t p = 0;
  while (p < content->size()) {
    size_t e = content->find('\n', p);
    if (e == std::string::npos) {
      lines.push_back(content->substr(p));
      break;
    }
    lines.push_back(content->substr(p, e - p));
    p = e + 1;
  }
  return lines;
}

// Each branch reads and checks its arguments before its dry return, and touches the receiver and
// the positions after it. That order has to be kept in new branches, because check_only runs them
// on a runner that was given no receiver.
void ScenarioRunner::expect(const Command &c, bool dry) {
  Args a{c};
  if (a.size() < 1) throw ScenarioError(c.line, "expect: what?");
  const std::string what = a.word(0);
  auto pass = [&] { ++result_.passed; };
  if (what == "reset") {
    // Five arguments are reset, the routine, the slot, by and the name. Without the last two, the
    // plug-in that made the call is not compared.
    if (a.size() != 3 && !(a.size() == 5 && a.word(3) == "by"))
      throw ScenarioError(c.line, "expect reset ROUTINE SLOT [by NAME]");
    std::string routine = a.word(1);
    if (routine != "Cam_ForcedReset" && routine != "Cam_Init")
      throw ScenarioError(c.line, "expect reset: routine is Cam_ForcedReset or Cam_Init");
    int32_t slot = static_cast<int32_t>(a.num(2));
    std::string by = a.size() == 5 ? plugin_name(a.word(4)) : std::string();
    if (dry) return;
    std::string exp = "reset " + routine + " " + std::to_string(slot);
    if (!by.empty()) exp += " by " + by;
    const auto &r = rx_->resets();
    if (next_reset_ >= r.size()) return fail(c, exp, "no further reset");
    // The position moves on even when the reset does not match, so one wrong reset fails one
    // expectation and the next is held against the following reset.
    const ResetCall &got = r[next_reset_++];
    if (got.routine == routine && got.slot == slot && (by.empty() || got.by == by)) return pass();
    std::string seen = "reset " + got.routine + " " + std::to_string(got.slot);
    if (!by.empty())
      seen += got.by.empty() ? " with _curTapTask " + std::to_string(got.row) + ", no plug-in's row"
                             : " by " + got.by;
    return fail(c, exp, seen + " at tick " + std::to_string(got.tick));
  }
  if (what == "no-reset") {
    a.count(1, 1);
    if (dry) return;
    const auto &r = rx_->resets();
    if (next_reset_ >= r.size()) return pass();
    // Looks at the reset without consuming it; a later expect reset still gets this one.
    const ResetCall &got = r[next_reset_];
    return fail(c, "no further reset",
                "reset " + got.routine + " " + std::to_string(got.slot) + " at tick " +
                    std::to_string(got.tick));
  }
  if (what == "log" || what == "logline") {
    a.count(2, 2);
    std::string msg = a.str(1);
    if (dry) return;
    auto lines = log_lines();
    // The position is kept per log file, so a scenario may switch with logfile and return to where
    // it left off. One line is consumed, whether it matches or not.
    size_t &pos = log_pos_[logfile_];
    std::string exp = what + " " + quote(msg);
    if (pos >= lines.size()) return fail(c, exp, "no further log line");
    std::string line = lines[pos++];
    // log cuts the first 20 characters, the length of a stamp YYYY-MM-DD HH:MM:SS with its blank;
    // logline compares the whole line. A line shorter than that counts as empty for log.
    std::string got = what == "log" ? (line.size() >= 20 ? line.substr(20) : std::string()) : line;
    if (got == msg) return pass();
    return fail(c, exp, quote(got));
  }
  if (what == "no-log") {
    a.count(1, 1);
    if (dry) return;
    auto lines = log_lines();
    // A copy, unlike the reference taken for log, so the line found here is not consumed.
    size_t pos = log_pos_[logfile_];
    if (pos >= lines.size()) return pass();
    return fail(c, "no further log line", quote(lines[pos]));
  }
  if (what == "pts") {
    a.count(3, 3);
    int n = static_cast<int>(a.num(1));
    std::string bytes = a.str(2);
    if (dry) return;
    std::string all = rx_->pts_output(n);
    // Compares all output of the terminal since the last pts expectation on it as one piece. With
    // 10 bytes written and the position at 4, the last 6 must match, and the position then becomes
    // 10 on success or failure.
    size_t &pos = pts_pos_[n];
    std::string got = pos < all.size() ? all.substr(pos) : std::string();
    pos = all.size();
    if (got == bytes) return pass();
    return fail(c, "pts " + std::to_string(n) + " " + quote(bytes), quote(got));
  }
  if (what == "result") {
    a.count(2, 2);
    uint32_t v = a.num(1);
    if (dry) return;
    // Without this test, a result left at its initial value could pass for a handler's answer.
    if (!rx_->last_result_valid()) return fail(c, "result " + hex(v), "no handler called");
    if (rx_->last_result() == v) return pass();
    return fail(c, "result " + hex(v), hex(rx_->last_result()));
  }
  if (what == "tapcom") {
    a.count(3, 3);
    uint32_t st = a.num(1), rv = a.num(2);
    if (dry) return;
    std::string exp = "tapcom " + std::to_string(st) + " " + std::to_string(rv);
    if (!have_tapcom_) return fail(c, exp, "no tapcom command before");
    if (tapcom_.status == st && tapcom_.return_value == rv) return pass();
    return fail(c, exp,
                "tapcom " + std::to_string(tapcom_.status) + " " +
                    std::to_string(tapcom_.return_value));
  }
  if (what == "loaded" || what == "ended") {
    a.count(2, 2);
    std::string n = a.word(1);
    if (dry) return;
    // ended means no more than not loaded at this moment; it does not look at how the plug-in came
    // to end.
    bool l = rx_->loaded(n);
    if (l == (what == "loaded")) return pass();
    return fail(c, n + " " + what, l ? "loaded" : "not loaded");
  }
  if (what == "file") {
    a.count(3, 3);
    std::string p = a.path(1), content = a.str(2);
    if (dry) return;
    auto got = rx_->read_file(p);
    if (got && *got == content) return pass();
    return fail(c, "file " + p + " " + quote(content), got ? quote(*got) : "no such file");
  }
  if (what == "no-file") {
    a.count(2, 2);
    std::string p = a.path(1);
    if (dry) return;
    auto got = rx_->read_file(p);
    auto h = rx_->host_path(p);
    // read_file alone would miss a folder, so the path on the host is tested as well. Something
    // that exists but cannot be read as a file is reported as a folder.
    bool exists = got.has_value() || (h && std::filesystem::exists(*h));
    if (!exists) return pass();
    return fail(c, "no file " + p, got ? "file " + quote(*got) : "a folder");
  }
  if (what == "size") {
    a.count(3, 3);
    std::string p = a.path(1);
    uint32_t want = a.num(2);
    if (dry) return;
    auto got = rx_->file_size(p);
    if (got && *got == want) return pass();
    return fail(c, "size " + p + " " + std::to_string(want),
                got ? std::to_string(*got) + " bytes" : "no such file");
  }
  // ---- beyond the basic language ----
  if (what == "memory") {  // expect memory NAME BLOCKS
    a.count(3, 3);
    std::string n = a.word(1);
    uint32_t blocks = a.num(2);
    if (dry) return;
    auto m = rx_->memory_of(n);
    // Just the number of blocks decides; the bytes appear in the message to help find the
    // difference.
    if (m.blocks == blocks) return pass();
    return fail(c, n + " holding " + std::to_string(blocks) + " block(s)",
                std::to_string(m.blocks) + " block(s), " + std::to_string(m.bytes) + " bytes");
  }
  if (what == "fw-handles") {  // expect fw-handles N: firmware handles held by the plug-ins
    a.count(2, 2);
    uint32_t n = a.num(1);
    if (dry) return;
    if (static_cast<uint32_t>(rx_->firmware_handles()) == n) return pass();
    return fail(c, std::to_string(n) + " firmware handle(s) held",
                std::to_string(rx_->firmware_handles()));
  }
  if (what == "console") {  // expect console "TEXT": the next TAP_Print output
    a.count(2, 2);
    std::string t = a.str(1);
    if (dry) return;
    const auto &con = rx_->console();
    if (console_pos_ >= con.size()) return fail(c, "console " + quote(t), "no further output");
    // One entry is consumed per expectation, even on a mismatch.
    std::string got = con[console_pos_++].text;
    if (got == t) return pass();
    return fail(c, "console " + quote(t), quote(got));
  }
  if (what == "no-violation") {
    a.count(1, 1);
    if (dry) return;
    const auto &v = rx_->violations();
    if (violation_pos_ >= v.size()) return pass();
    std::string got = v[violation_pos_].text;
    // Jumping to the end reports a batch once: after three violations the first is named and this
    // fails one time, and it passes again until a fourth is recorded.
    violation_pos_ = v.size();
    return fail(c, "no violation", got);
  }
  throw ScenarioError(c.line, "unknown expectation: expect " + what);
}

// As in expect, syntax is checked before the dry return and the receiver is used after it. A setup
// step that cannot be done, such as a file that cannot be written, throws and so ends the run,
// unlike a failed expectation.
void ScenarioRunner::exec(const Command &c, bool dry) {
  Args a{c};
  const std::string &cmd = a.name();
  if (cmd == "expect") return expect(c, dry);
  if (cmd == "disk") {
    a.count(2, 2);
    std::string p = a.path(0), bytes = a.str(1);
    if (dry) return;
    if (!rx_->write_file(p, bytes)) throw ScenarioError(c.line, "disk: cannot write " + p);
    return;
  }
  if (cmd == "mkdir") {
    a.count(1, 1);
    std::string p = a.path(0);
    if (dry) return;
    if (!rx_->make_dir(p)) throw ScenarioError(c.line, "mkdir: cannot create " + p);
    return;
  }
  if (cmd == "remove") {
    a.count(1, 1);
    std::string p = a.path(0);
    if (dry) return;
    rx_->remove_path(p);
    return;
  }
  if (cmd == "fwdat") {
    if (a.size() < 1) throw ScenarioError(c.line, "fwdat: PATH SYSID=TYPE ...");
    std::vector<std::pair<uint16_t, int32_t>> recs;
    // Word 0 is the path, so records start at 1. "5=-1" becomes the pair 5 and -1; a path alone
    // writes a file from an empty list.
    for (size_t i = 1; i < a.size(); ++i) {
      const std::string &w = a.word(i);
      size_t eq = w.find('=');
      uint32_t id, type;
      if (eq == std::string::npos || !parse_number(w.substr(0, eq), &id) ||
          !parse_number(w.substr(eq + 1), &type))
        throw ScenarioError(c.line, "fwdat: not SYSID=TYPE: " + w);
      recs.push_back({static_cast<uint16_t>(id), static_cast<int32_t>(type)});
    }
    if (dry) return;
    if (!rx_->write_file(a.path(0), Receiver::firmware_dat(recs)))
      throw ScenarioError(c.line, "fwdat: cannot write " + a.path(0));
    return;
  }
  if (cmd == "firmware") {
    if (a.size() < 2 || a.word(0) != "without")
      throw ScenarioError(c.line, "firmware without NAME ...");
    static const std::set<std::string> known = {"Cam_ForcedReset", "Cam_Init",   "_svcStatus",
                                                "_currentSelectedCam", "_tapTask", "_curTapTask"};
    // Names are checked in the dry run already, so a misspelt symbol is found before a receiver
    // exists. Whether it is early enough to hide one shows just in the real run.
    for (size_t i = 1; i < a.size(); ++i)
      if (!known.count(a.word(i)))
        throw ScenarioError(c.line, "firmware without: unknown symbol " + a.word(i));
    if (dry) return;
    for (size_t i = 1; i < a.size(); ++i)
      if (!rx_->hide_symbol(a.word(i)))
        throw ScenarioError(c.line, "firmware without: only before the first load");
    return;
  }
  if (cmd == "clock") {
    a.count(2, 2);
    // The null pointer asks for the check alone; set_clock gets the same two words in the real
    // run.
    if (!parse_clock(a.word(0), a.word(1), nullptr))
      throw ScenarioError(c.line, "clock: YYYY-MM-DD HH:MM:SS");
    if (dry) return;
    rx_->set_clock(a.word(0), a.word(1));
    return;
  }
  if (cmd == "tick") {
    a.count(1, 1);
    uint32_t v = a.num(0);
    if (!dry) rx_->set_tick(v);
    return;
  }
  if (cmd == "sysid") {
    a.count(1, 1);
    uint32_t v = a.num(0);
    if (!dry) rx_->set_sysid(v);
    return;
  }
  if (cmd == "signal") {
    a.count(1, 1);
    uint32_t v = a.num(0);
    if (!dry) rx_->set_signal(static_cast<int32_t>(v));
    return;
  }
  if (cmd == "channel") {
    a.count(3, 3);
    int t = static_cast<int32_t>(a.num(0)), n = static_cast<int32_t>(a.num(1));
    std::optional<uint16_t> flags;
    // An unquoted noinfo leaves flags empty, which stands for a channel without a record; 0 would
    // be a record with no flag set. A quoted "noinfo" goes on to num and is refused there.
    if (a.word(2) != "noinfo" || a.quoted(2)) flags = static_cast<uint16_t>(a.num(2));
    if (!dry) rx_->set_channel(t, n, flags);
    return;
  }
  if (cmd == "state") {
    a.count(2, 2);
    uint32_t s = a.num(0), ss = a.num(1);
    if (!dry) rx_->set_state(s, ss);
    return;
  }
  if (cmd == "playback") {
    a.count(1, 1);
    const std::string &w = a.word(0);
    Receiver::Playback p;
    if (w == "on") p = Receiver::Playback::On;
    else if (w == "off") p = Receiver::Playback::Off;
    else if (w == "fail") p = Receiver::Playback::Fail;
    else throw ScenarioError(c.line, "playback on, off or fail");
    if (!dry) rx_->set_playback(p);
    return;
  }
  if (cmd == "svcstatus") {
    a.count(1, 1);
    uint32_t v = a.num(0);
    if (!dry) rx_->set_svcstatus(v);
    return;
  }
  if (cmd == "selectedcam") {
    a.count(1, 1);
    uint32_t v = a.num(0);
    if (!dry) rx_->set_selectedcam(static_cast<int8_t>(v));
    return;
  }
  if (cmd == "pts") {
    if (a.size() < 1) throw ScenarioError(c.line, "pts N ... or pts none");
    // "none" leaves the set empty. A terminal given twice is held once.
    std::set<int> present;
    if (a.size() == 1 && a.word(0) == "none") {
    } else {
      for (size_t i = 0; i < a.size(); ++i) {
        uint32_t n = a.num(i);
        // The limit catches negative numbers too: -1 has been read as 0xFFFFFFFF.
        if (n > 1000) throw ScenarioError(c.line, "pts: terminal number too large");
        present.insert(static_cast<int>(n));
      }
    }
    if (!dry) rx_->set_pts(present);
    return;
  }
  if (cmd == "chdir-ok") {
    a.count(1, 1);
    uint32_t v = a.num(0);
    if (!dry) rx_->set_chdir_ok(v);
    return;
  }
  if (cmd == "memfail") {
    a.count(1, 1);
    uint32_t v = a.num(0);
    if (!dry) rx_->memfail(static_cast<int>(v));
    return;
  }
  if (cmd == "firmware-unavailable") {  // dlopen of the firmware image fails
    a.count(0, 0);
    if (!dry) rx_->set_firmware_unavailable(true);
    return;
  }
  if (cmd == "load") {
    a.count(1, 1);
    if (dry) return;
    std::string err;
    // The dry run does not look for the plug-in, so one that cannot be loaded is reported here,
    // with the receiver's own text.
    if (rx_->load(a.word(0), &err) < 0) throw ScenarioError(c.line, err);
    return;
  }
  if (cmd == "unload") {
    a.count(1, 1);
    if (dry) return;
    rx_->unload(a.word(0));
    return;
  }
  if (cmd == "run" || cmd == "wait") {
    a.count(1, 1);
    uint32_t n = a.num(0);
    if (dry) return;
    if (cmd == "run") rx_->run(n);
    else rx_->wait(n);
    return;
  }
  if (cmd == "idle" || cmd == "stop") {
    a.count(0, 0);
    if (!dry) rx_->event(cmd == "idle" ? 0x0000 : 0x0900, 0, 0);
    return;
  }
  if (cmd == "status" || cmd == "control") {
    a.count(1, 1);
    uint32_t v = a.num(0);
    if (!dry) rx_->event(cmd == "status" ? 0x0400 : 0x0B00, v, 0);
    return;
  }
  if (cmd == "key") {
    a.count(1, 1);
    uint32_t code;
    // A word that reads as a number is the code itself; names are looked up for the rest. Since
    // the lookup gives 0 for an unknown key, 0 is accepted just for the exact spelling NoKey.
    if (!parse_number(a.word(0), &code)) {
      code = key_code_by_name(a.word(0));
      if (code == 0 && a.word(0) != "NoKey")
        throw ScenarioError(c.line, "key: unknown key " + a.word(0));
    }
    if (!dry) rx_->key(a.word(0), code);
    return;
  }
  if (cmd == "event") {
    a.count(3, 3);
    uint32_t code = a.num(0), p1 = a.num(1), p2 = a.num(2);
    if (!dry) rx_->event(static_cast<uint16_t>(code), p1, p2);
    return;
  }
  if (cmd == "tapcom") {
    if (a.size() < 2) throw ScenarioError(c.line, "tapcom SERVER SERVICE [P1 [P2]] [from=ID] [version=V]");
    uint32_t server = a.num(0), service = a.num(1), p[2] = {0, 0}, from = 0x0000ABCD,
             version = 14;
    size_t np = 0;
    // Options and parameters may be mixed: "tapcom 1 2 7 from=9" gives the parameters 7 and 0, the
    // caller 9 and the default version 14. A repeated option replaces the earlier one.
    for (size_t i = 2; i < a.size(); ++i) {
      const std::string &w = a.word(i);
      uint32_t v;
      if (w.compare(0, 5, "from=") == 0) {
        if (!parse_number(w.substr(5), &v)) throw ScenarioError(c.line, "tapcom: bad from=");
        from = v;
      } else if (w.compare(0, 8, "version=") == 0) {
        if (!parse_number(w.substr(8), &v)) throw ScenarioError(c.line, "tapcom: bad version=");
        version = v;
      } else {
        if (np >= 2) throw ScenarioError(c.line, "tapcom: too many parameters");
        p[np++] = a.num(i);
      }
    }
    if (dry) return;
    // Kept for a later expect tapcom, which sees the latest answer; have_tapcom_ tells it that
    // there is one.
    tapcom_ = rx_->tapcom(server, service, p[0], p[1], from, version);
    have_tapcom_ = true;
    return;
  }
  if (cmd == "faults-may-keep") {  // what a fault sweep allows NAME to hold when it ends
    if (a.size() < 3 || (a.word(1) != "fwdat" && a.word(1) != "block"))
      throw ScenarioError(c.line, "faults-may-keep NAME fwdat PATH ... | NAME block BYTES ...");
    // The numbers are read for their check and then dropped. This command has no effect on the
    // receiver, in a dry run or a real one.
    if (a.word(1) == "block")
      for (size_t i = 2; i < a.size(); ++i) a.num(i);
    return;
  }
  if (cmd == "faults-may-report") {  // receiver violations a fault sweep accepts, by their text
    if (a.size() < 1) throw ScenarioError(c.line, "faults-may-report \"TEXT\" ...");
    for (size_t i = 0; i < a.size(); ++i) a.str(i);
    return;
  }
  if (cmd == "disk-size") {
    a.count(1, 1);
    uint32_t v = a.num(0);
    if (!dry) rx_->set_disk_size(v);
    return;
  }
  if (cmd == "disk-sparse") {
    a.count(2, 2);
    std::string p = a.path(0);
    uint32_t v = a.num(1);
    if (dry) return;
    if (!rx_->extend_file(p, v)) throw ScenarioError(c.line, "disk-sparse: cannot extend " + p);
    return;
  }
  if (cmd == "logfile") {
    a.count(1, 1);
    // Later log expectations read this file, each file with its own position in log_pos_.
    if (!dry) logfile_ = a.path(0);
    return;
  }
  throw ScenarioError(c.line, "unknown command: " + cmd);
}

void ScenarioRunner::check(const std::vector<Command> &commands) {
  for (auto &c : commands) exec(c, true);
}

// Checks the syntax with a runner of its own, so no caller's counts or positions change. The first
// error is thrown as a ScenarioError.
void ScenarioRunner::check_only(const std::vector<Command> &commands) {
  ScenarioRunner dry;
  dry.check(commands);
}

// Clears the counts but not the positions in resets, logs and output, which is why run_cases makes
// a new runner for each case. A ScenarioError leaves this method before the status is set; what
// was counted until then stays in result_ for partial.
RunResult ScenarioRunner::run(const std::vector<Command> &commands, std::FILE *out) {
  out_ = out;
  result_ = {};
  for (auto &c : commands) {
    if (before_command) before_command(c);
    exec(c, false);
  }
  result_.status = result_.failed ? 1 : 0;
  return result_;
}

namespace {

// The plug-in name a command refers to (not one it loads), or null.
const Word *named_plugin(const Command &c) {
  const auto &w = c.words;
  const std::string &cmd = w[0].text;
  if (cmd == "unload" && w.size() == 2) return &w[1];
  if (cmd == "faults-may-keep" && w.size() >= 2) return &w[1];
  if (cmd != "expect" || w.size() < 3) return nullptr;
  const std::string &what = w[1].text;
  if ((what == "loaded" || what == "ended" || what == "memory") && w.size() >= 3) return &w[2];
  if (what == "reset" && w.size() == 6 && w[4].text == "by") return &w[5];
  return nullptr;
}

}  // namespace

// Cuts the commands at each case line and checks all of them before anything runs, so a mistake in
// the last case is found at once. The case lines have to be taken out here, because exec does not
// know them. Cases share nothing: commands ahead of the first case line form a case without a name
// and are not repeated for the others.
std::vector<Case> split_cases(const std::vector<Command> &commands) {
  std::vector<Case> cases(1);
  std::set<std::string> names;
  for (const Command &c : commands) {
    if (c.words[0].text != "case") {
      cases.back().commands.push_back(c);
      continue;
    }
    if (c.words.size() != 2 || c.words[1].quoted)
      throw ScenarioError(c.line, "case NAME: one word");
    const std::string &n = c.words[1].text;
    // the name is a folder of the disk with --disk
    if (n == "." || n == ".." || n.find('/') != std::string::npos)
      throw ScenarioError(c.line, "case: a name that is not a folder name: " + n);
    // Two cases of one name would share a disk folder, and failure lines could not tell them
    // apart.
    if (!names.insert(n).second) throw ScenarioError(c.line, "case: a second case " + n);
    cases.push_back(Case{n, c.line, {}});
  }
  // The unnamed first case goes if it is empty, but stays when it is the only one, so the result
  // has at least one case.
  if (cases.front().commands.empty() && cases.size() > 1) cases.erase(cases.begin());
  for (const Case &k : cases) {
    ScenarioRunner::check_only(k.commands);
    // Collected over the whole case first, so this finds a plug-in that is named but nowhere
    // loaded, not one that is used ahead of its load. Both sides go through plugin_name, so "load
    // dir/foo.tap" covers "expect loaded foo".
    std::set<std::string> loaded;
    for (const Command &c : k.commands)
      if (c.words[0].text == "load" && c.words.size() == 2) loaded.insert(plugin_name(c.words[1].text));
    for (const Command &c : k.commands)
      if (const Word *w = named_plugin(c)) {
        std::string n = plugin_name(w->text);
        if (!loaded.count(n))
          throw ScenarioError(c.line, "no load of " + w->text + (k.name.empty() ? "" : " in case " + k.name));
      }
  }
  return cases;
}

// Runs the cases in order and adds up their counts. The status is 0 when all expectations held, 1
// when some failed, and 2 when a ScenarioError stopped the run. The begin hook sees the receiver
// before the first command, the end hook after its shutdown.
RunResult run_cases(const std::string &file, const std::vector<Case> &cases,
                    const Receiver::Options &options, std::FILE *out, const CaseHooks &hooks) {
  RunResult total;
  for (const Case &k : cases) {
    Receiver::Options o = options;
    // Each named case gets its own folder below the given one, so files of one case do not show up
    // in another.
    if (!o.disk_dir.empty() && !k.name.empty())
      o.disk_dir = (std::filesystem::path(o.disk_dir) / k.name).string();
    Receiver rx(o);
    if (hooks.begin) hooks.begin(rx, k);
    ScenarioRunner runner(rx, file, k.name);
    runner.before_command = hooks.before_command;
    RunResult r;
    try {
      r = runner.run(k.commands, out);
    } catch (const ScenarioError &e) {
      // The exception carried no counts, so those reached before the error are fetched from the
      // runner. Shutdown and the end hook below still run after a ScenarioError.
      r = runner.partial();
      r.status = 2;
      r.error_line = e.line;
      r.error = e.what();
    }
    rx.shutdown();
    if (hooks.end) hooks.end(rx, k);
    total.passed += r.passed;
    total.failed += r.failed;
    // The counts are added before this test, so they include the broken case: 2 passed and 1
    // failed, then 3 passed up to the error, give 5 and 1 with status 2. Later cases are not run.
    if (r.status == 2) {
      total.status = 2;
      total.error_line = r.error_line;
      total.error = r.error;
      return total;
    }
  }
  total.status = total.failed ? 1 : 0;
  return total;
}

}  // namespace tapsim
