/*
 * Turns the text of a scenario into steps and runs them against receivers. parse_scenario cuts the
 * text into commands; split_cases groups them into cases and has parse_command look each one up in
 * kCommands, whose routines check the arguments and return a closure. So syntax errors surface
 * before a receiver exists. run_cases then builds one Receiver and one ScenarioRunner per case and
 * calls the steps in order. Many expectations read the receiver's records through cursors kept in
 * the runner, so their order in the scenario matters. A failed expectation is counted and the run
 * goes on; an exception ends it.
 */
#include "receiver/tapsim/scenario.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "platform/firmware.h"
#include "receiver/core/plugin_guard.h"
#include "receiver/firmware/model.h"
#include "receiver/firmware/remote_keys.h"

namespace tapsim {

namespace {

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// A plug-in as the scenario names it: a built plug-in or a file, with or
// without ".tap"; what is left is the name of its row.
std::string plugin_name(const std::string &word) {
  // filename() drops the folders, so dir/Foo.tap and Foo both give Foo. The length test keeps a
  // word that is just .tap from becoming an empty name.
  std::string n = std::filesystem::path(word).filename().string();
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tap") == 0) n.resize(n.size() - 4);
  return n;
}

}  // namespace

// Tries the exact spelling through the whole table first, so that it wins over an earlier row that
// differs only in case. The second pass ignores case and accepts the constant's name as well.
// Since 0 also means not found, cmd_key has to treat NoKey by itself.
uint32_t key_code_by_name(const std::string &name) {
  for (auto &k : kRemoteKeys)
    if (name == k.text) return k.code;
  for (auto &k : kRemoteKeys)
    if (strcasecmp(name.c_str(), k.text) == 0 || strcasecmp(name.c_str(), k.constant) == 0)
      return k.code;
  return 0;
}

// Takes the whole word or nothing: an empty word, a lone minus, 0x without digits and a plus sign
// are refused, and *out is then left as it was. A minus may stand before hex too.
bool parse_number(const std::string &s, uint32_t *out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  if (i >= s.size()) return false;
  uint64_t v = 0;
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    i += 2;
    for (; i < s.size(); ++i) {
      char c = s[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<uint64_t>(d);
      // Checked after each digit, so v is at most 0xFFFFFFFF before the next step and the 64-bit
      // value cannot wrap, however long the word is.
      if (v > 0xFFFFFFFFull) return false;
    }
  } else {
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > 0xFFFFFFFFull) return false;
    }
  }
  // The minus is applied modulo 2^32: -1 gives 0xFFFFFFFF and -0x10 gives 0xFFFFFFF0. The sign is
  // gone from the result, which is why Args looks at the text again where it matters.
  uint32_t r = static_cast<uint32_t>(v);
  *out = neg ? static_cast<uint32_t>(0u - r) : r;
  return true;
}

// Works line by line, so a string has to close on the line where it opens. A line without words
// yields no command; every command returned therefore has a words[0], which the rest of the code
// reads without a check. Empty lines still count, so the line numbers match the file.
std::vector<Command> parse_scenario(const std::string &text) {
  std::vector<Command> out;
  int line = 0;
  // a byte-order mark, as editors on some systems write one, is not a word
  size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string l = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++line;
    // A file with CRLF line ends would otherwise carry the carriage return into its last word.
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
      // Outside quotes # ends the line, also right after a word: run 5#x is run 5. Inside quotes
      // it is an ordinary character.
      if (ch == '#') break;
      Word w;
      if (ch == '"') {
        w.quoted = true;
        ++i;
        bool closed = false;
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
                return h >= '0' && h <= '9'   ? h - '0'
                       : h >= 'a' && h <= 'f' ? h - 'a' + 10
                       : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                              : -1;
              };
              // i stands on the first digit here. Exactly two digits are taken, so \x414 gives the
              // byte 0x41 and then the character 4; both must lie on this line.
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
        // A quote may open a word but not stand within one: ab"c is an error, while "a"b gives the
        // two words a and b, because a quoted word ends at its closing quote.
        while (i < l.size() && l[i] != ' ' && l[i] != '\t' && l[i] != '#') {
          if (l[i] == '"') throw ScenarioError(line, "a quote inside a word");
          w.text += l[i++];
        }
      }
      c.words.push_back(std::move(w));
    }
    if (!c.words.empty()) out.push_back(std::move(c));
    if (eol == text.size()) break;
  }
  return out;
}

namespace {

// Argument access with the syntax checks of the language.
struct Args {
  // A reference, not a copy. A step that needs the words later captures its own copy of the
  // command and builds a new Args over it, as the command parsed here may be gone by then.
  const Command &c;
  // Leaves out the command's name. For an expectation the kind still counts: expect pts 1 "x" has
  // size 3, and word(0) is pts.
  size_t size() const { return c.words.size() - 1; }
  const std::string &name() const { return c.words[0].text; }
  // The words after the command's name (after "expect what" for an expectation).
  void count(size_t lo, size_t hi) const {
    // Callers pass lo and hi on the scale of size(), so for an expectation the kind is taken off
    // both sides before the message is built. expect pts 1 is checked with count(3, 3) and reports
    // 2 arguments expected, got 1. parse_command has refused a bare expect, so n cannot wrap below
    // zero.
    size_t skip = name() == "expect" ? 1 : 0, n = size() - skip;
    lo -= skip;
    hi -= skip;
    if (n >= lo && n <= hi) return;
    auto args = [](size_t k) { return std::to_string(k) + (k == 1 ? " argument" : " arguments"); };
    std::string want = lo == hi ? args(lo) : std::to_string(lo) + " to " + args(hi);
    throw ScenarioError(c.line, full_name() + ": " + want + " expected, got " + std::to_string(n));
  }
  // "run", "expect reset"
  std::string full_name() const {
    return name() == "expect" && size() >= 1 ? name() + " " + word(0) : name();
  }
  const std::string &word(size_t i) const { return c.words.at(i + 1).text; }
  bool quoted(size_t i) const { return c.words.at(i + 1).quoted; }
  // A string is refused even when it holds digits. For other words the code below finds out which
  // message fits: 4294967296 is all digits and does not fit in 32 bits, 12a is not a number. w[0]
  // needs no test, as a word without quotes has at least one character.
  uint32_t num(size_t i) const {
    uint32_t v;
    if (quoted(i))
      throw ScenarioError(c.line, full_name() + ": a number, not a string: " + quote(word(i)));
    if (parse_number(word(i), &v)) return v;
    // digits that parse_number refused are too many for 32 bits
    std::string w = word(i), d = w.substr(w[0] == '-' ? 1 : 0);
    bool hex = d.size() > 2 && (d.compare(0, 2, "0x") == 0 || d.compare(0, 2, "0X") == 0);
    if (hex) d = d.substr(2);
    bool digits = !d.empty() && d.find_first_not_of(hex ? "0123456789abcdefABCDEF"
                                                        : "0123456789") == std::string::npos;
    throw ScenarioError(c.line, full_name() + ": " + w +
                                    (digits ? " does not fit in 32 bits" : " is not a number"));
  }
  // A number of times or things: not negative.
  uint32_t amount(size_t i) const {
    // num has already turned -1 into 0xFFFFFFFF, so the sign can be seen only in the text.
    uint32_t v = num(i);
    if (word(i)[0] == '-')
      throw ScenarioError(c.line,
                          full_name() + ": " + word(i) + " is negative, expected 0 or more");
    return v;
  }
  // A value of so many bits, unsigned or signed.
  uint32_t bits(size_t i, int n) const {
    // The range runs from -128 to 255 for 8 bits and from -32768 to 65535 for 16 bits. The result
    // is not cut down: -1 comes back as 0xFFFFFFFF and the caller narrows it.
    uint32_t v = num(i);
    int32_t sv = static_cast<int32_t>(v);
    bool fits = word(i)[0] == '-' ? sv >= -(1 << (n - 1)) : v < (1u << n);
    if (!fits)
      throw ScenarioError(
          c.line, full_name() + ": " + word(i) + " does not fit in " + std::to_string(n) + " bits");
    return v;
  }
  std::string str(size_t i) const {
    if (!quoted(i))
      throw ScenarioError(c.line, full_name() + ": a string in double quotes, not " + word(i));
    return word(i);
  }
  std::string path(size_t i) const {
    // paths may be written plainly or quoted
    return word(i);
  }
};

}  // namespace

// Counts before it looks at out_, so a run without an output stream still gives the right totals.
// It does not stop the run; a step leaves by returning this call.
void ScenarioRunner::fail(int line, const std::string &expected, const std::string &got) {
  ++result_.failed;
  if (!out_) return;
  if (case_.empty())
    std::fprintf(out_, "FAILED %s:%d: %s, got %s\n", file_.c_str(), line, expected.c_str(),
                 got.c_str());
  else
    std::fprintf(out_, "FAILED %s:%d [%s]: %s, got %s\n", file_.c_str(), line, case_.c_str(),
                 expected.c_str(), got.c_str());
}

// Reads the file afresh on each call, since plug-ins may have written to it in between. A missing
// file gives no lines. A last line without a newline counts as a line, but a final newline adds no
// empty one. Blank lines within the file are kept and have to be expected like others.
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

// The language: one row per usage, the commands that share a name share
// the routine that parses them. A command is parsed once, into the step that
// runs it; parsing is all the checking there is.
struct Commands {
  // expect reset
  static Step expect_reset(const Command &c) {
    Args a{c};
    // Two shapes are allowed: reset ROUTINE SLOT has size 3, and by NAME makes it 5. A size of 5
    // with another word in place of by gets its own message; other sizes fall to count, which
    // speaks of 2 arguments.
    if (a.size() == 5 && a.word(3) != "by")
      throw ScenarioError(c.line, "expect reset: by NAME, not " + a.word(3) + " " + a.word(4));
    if (a.size() != 5) a.count(3, 3);
    std::string routine = a.word(1);
    if (routine != FW_SYM_CAM_FORCED_RESET && routine != FW_SYM_CAM_INIT)
      throw ScenarioError(
          c.line, "expect reset: the routine is Cam_ForcedReset or Cam_Init, not " + routine);
    int32_t slot = static_cast<int32_t>(a.num(2));
    std::string by = a.size() == 5 ? plugin_name(a.word(4)) : std::string();
    return [=, c = c](ScenarioRunner &self) {
      std::string exp = "reset " + routine + " " + std::to_string(slot);
      if (!by.empty()) exp += " by " + by;
      const auto &r = self.rx_->resets();
      if (self.next_reset_ >= r.size()) return self.fail(c.line, exp, "no further reset");
      // The cursor moves on even when the call does not match, so one wrong reset gives one
      // failure and the next expect reset looks at the call after it.
      const ResetCall &got = r[self.next_reset_++];
      // Without by NAME the caller is not compared, and the failure text leaves it out as well.
      if (got.routine == routine && got.slot == slot && (by.empty() || got.by == by))
        return self.pass();
      std::string seen = "reset " + got.routine + " " + std::to_string(got.slot);
      if (!by.empty())
        seen += got.by.empty()
                    ? " with _curTapTask " + std::to_string(got.row) + ", no plug-in's row"
                    : " by " + got.by;
      return self.fail(c.line, exp, seen + " at tick " + std::to_string(got.tick));
    };
  }

  // expect no-reset
  static Step expect_no_reset(const Command &c) {
    Args a{c};
    a.count(1, 1);
    return [=, c = c](ScenarioRunner &self) {
      const auto &r = self.rx_->resets();
      // Only looks and does not move next_reset_: a reset reported here can still be matched by a
      // later expect reset.
      if (self.next_reset_ >= r.size()) return self.pass();
      const ResetCall &got = r[self.next_reset_];
      return self.fail(c.line, "no further reset",
                       "reset " + got.routine + " " + std::to_string(got.slot) + " at tick " +
                           std::to_string(got.tick));
    };
  }

  // expect log, expect logline
  static Step expect_log(const Command &c) {
    Args a{c};
    const std::string what = a.word(0);
    a.count(2, 2);
    std::string msg = a.str(1);
    return [=, c = c](ScenarioRunner &self) {
      auto lines = self.log_lines();
      // One cursor per log file, shared by log and logline. After logfile has switched to another
      // file and back, reading goes on where it stopped. A line counts as read whether it matched
      // or not.
      size_t &pos = self.log_pos_[self.logfile_];
      std::string exp = what + " " + quote(msg);
      if (pos >= lines.size()) return self.fail(c.line, exp, "no further log line");
      std::string line = lines[pos++];
      // log drops the first 20 characters, the time stamp, so a line of 25 characters leaves its
      // last 5. A line shorter than 20 is compared as empty text; without the test substr would
      // throw.
      std::string got =
          what == "log" ? (line.size() >= 20 ? line.substr(20) : std::string()) : line;
      if (got == msg) return self.pass();
      return self.fail(c.line, exp, quote(got));
    };
  }

  // expect no-log
  static Step expect_no_log(const Command &c) {
    Args a{c};
    a.count(1, 1);
    return [=, c = c](ScenarioRunner &self) {
      auto lines = self.log_lines();
      // The cursor stays where it is, so the line shown in the failure is still the next one for
      // expect log.
      size_t pos = self.log_pos_[self.logfile_];
      if (pos >= lines.size()) return self.pass();
      return self.fail(c.line, "no further log line", quote(lines[pos]));
    };
  }

  // expect pts
  static Step expect_pts(const Command &c) {
    Args a{c};
    a.count(3, 3);
    uint32_t pts = a.amount(1);
    if (pts > 1000)
      throw ScenarioError(c.line, "expect pts: terminal number too large: " + a.word(1));
    int n = static_cast<int>(pts);
    std::string bytes = a.str(2);
    return [=, c = c](ScenarioRunner &self) {
      std::string all = self.rx_->pts_output(n);
      // pos marks how many bytes of the terminal were checked before. After AB was checked and CD
      // written, all is ABCD, pos is 2 and got is CD. pos then moves to the end even on a
      // mismatch, so bytes that failed once are not reported again.
      size_t &pos = self.pts_pos_[n];
      std::string got = pos < all.size() ? all.substr(pos) : std::string();
      pos = all.size();
      if (got == bytes) return self.pass();
      return self.fail(c.line, "pts " + std::to_string(n) + " " + quote(bytes), quote(got));
    };
  }

  // expect result
  static Step expect_result(const Command &c) {
    Args a{c};
    a.count(2, 2);
    uint32_t v = a.num(1);
    return [=, c = c](ScenarioRunner &self) {
      if (!self.rx_->last_result_valid())
        return self.fail(c.line, "result " + hex(v), "no handler called");
      if (self.rx_->last_result() == v) return self.pass();
      return self.fail(c.line, "result " + hex(v), hex(self.rx_->last_result()));
    };
  }

  // expect tapcom
  static Step expect_tapcom(const Command &c) {
    Args a{c};
    a.count(3, 3);
    uint32_t st = a.num(1), rv = a.num(2);
    return [=, c = c](ScenarioRunner &self) {
      std::string exp = "tapcom " + std::to_string(st) + " " + std::to_string(rv);
      // tapcom_ starts as all zeros, so without this flag expect tapcom 0 0 would pass with no
      // request made.
      if (!self.have_tapcom_) return self.fail(c.line, exp, "no tapcom command before");
      if (self.tapcom_.status == st && self.tapcom_.return_value == rv) return self.pass();
      return self.fail(c.line, exp,
                       "tapcom " + std::to_string(self.tapcom_.status) + " " +
                           std::to_string(self.tapcom_.return_value));
    };
  }

  // expect loaded, expect ended
  static Step expect_loaded(const Command &c) {
    Args a{c};
    const std::string what = a.word(0);
    a.count(2, 2);
    std::string n = a.word(1);
    return [=, c = c](ScenarioRunner &self) {
      bool l = self.rx_->loaded(n);
      // Serves both expectations: for loaded l must be true; for ended the right side is false, so
      // l must be false too.
      if (l == (what == "loaded")) return self.pass();
      return self.fail(c.line, n + " " + what, l ? "loaded" : "not loaded");
    };
  }

  // expect file
  static Step expect_file(const Command &c) {
    Args a{c};
    a.count(3, 3);
    std::string p = a.path(1), content = a.str(2);
    return [=, c = c](ScenarioRunner &self) {
      auto got = self.rx_->read_file(p);
      if (got && *got == content) return self.pass();
      return self.fail(c.line, "file " + p + " " + quote(content),
                       got ? quote(*got) : "no such file");
    };
  }

  // expect no-file
  static Step expect_no_file(const Command &c) {
    Args a{c};
    a.count(2, 2);
    std::string p = a.path(1);
    return [=, c = c](ScenarioRunner &self) {
      auto got = self.rx_->read_file(p);
      // Something that exists on the host but cannot be read as a file, such as a folder, must
      // fail too, so the host path is tested as well. The error_code form of exists returns false
      // on trouble instead of throwing.
      auto h = self.rx_->host_path(p);
      std::error_code ec;
      bool exists = got.has_value() || (h && std::filesystem::exists(*h, ec));
      if (!exists) return self.pass();
      return self.fail(c.line, "no file " + p, got ? "file " + quote(*got) : "a folder");
    };
  }

  // expect size
  static Step expect_size(const Command &c) {
    Args a{c};
    a.count(3, 3);
    std::string p = a.path(1);
    uint32_t want = a.num(2);
    return [=, c = c](ScenarioRunner &self) {
      auto got = self.rx_->file_size(p);
      if (got && *got == want) return self.pass();
      return self.fail(c.line, "size " + p + " " + std::to_string(want),
                       got ? std::to_string(*got) + " bytes" : "no such file");
    };
  }

  // expect memory
  static Step expect_memory(const Command &c) {
    Args a{c};
    a.count(3, 3);
    std::string n = a.word(1);
    uint32_t blocks = a.amount(2);
    return [=, c = c](ScenarioRunner &self) {
      auto m = self.rx_->memory_of(n);
      // Only the number of blocks decides; the bytes are in the failure text as a help.
      if (m.blocks == blocks) return self.pass();
      return self.fail(
          c.line, n + " holding " + std::to_string(blocks) + " block(s)",
          std::to_string(m.blocks) + " block(s), " + std::to_string(m.bytes) + " bytes");
    };
  }

  // expect fw-handles
  static Step expect_fw_handles(const Command &c) {
    Args a{c};
    a.count(2, 2);
    uint32_t n = a.amount(1);
    return [=, c = c](ScenarioRunner &self) {
      if (static_cast<uint32_t>(self.rx_->firmware_handles()) == n) return self.pass();
      return self.fail(c.line, std::to_string(n) + " firmware handle(s) held",
                       std::to_string(self.rx_->firmware_handles()));
    };
  }

  // expect console
  static Step expect_console(const Command &c) {
    Args a{c};
    a.count(2, 2);
    std::string t = a.str(1);
    return [=, c = c](ScenarioRunner &self) {
      const auto &con = self.rx_->console();
      if (self.console_pos_ >= con.size())
        return self.fail(c.line, "console " + quote(t), "no further output");
      std::string got = con[self.console_pos_++].text;
      if (got == t) return self.pass();
      return self.fail(c.line, "console " + quote(t), quote(got));
    };
  }

  // expect no-violation
  static Step expect_no_violation(const Command &c) {
    Args a{c};
    a.count(1, 1);
    return [=, c = c](ScenarioRunner &self) {
      const auto &v = self.rx_->violations();
      if (self.violation_pos_ >= v.size()) return self.pass();
      std::string got = v[self.violation_pos_].text;
      // Only the first new violation is shown, but all of them are marked as seen, so a later
      // expect no-violation fails only for what came after this one.
      self.violation_pos_ = v.size();
      return self.fail(c.line, "no violation", got);
    };
  }

  // disk
  static Step cmd_disk(const Command &c) {
    Args a{c};
    a.count(2, 2);
    std::string p = a.path(0), bytes = a.str(1);
    return [=, c = c](ScenarioRunner &self) {
      // Throws rather than calling fail: later commands may count on the file, so the run ends
      // with status 2. mkdir, fwdat and disk-sparse do the same.
      if (!self.rx_->write_file(p, bytes)) throw ScenarioError(c.line, "disk: cannot write " + p);
    };
  }

  // mkdir
  static Step cmd_mkdir(const Command &c) {
    Args a{c};
    a.count(1, 1);
    std::string p = a.path(0);
    return [=, c = c](ScenarioRunner &self) {
      if (!self.rx_->make_dir(p)) throw ScenarioError(c.line, "mkdir: cannot create " + p);
    };
  }

  // remove
  static Step cmd_remove(const Command &c) {
    Args a{c};
    a.count(1, 1);
    std::string p = a.path(0);
    return [=](ScenarioRunner &self) { self.rx_->remove_path(p); };
  }

  // fwdat
  static Step cmd_fwdat(const Command &c) {
    Args a{c};
    if (a.size() < 1) throw ScenarioError(c.line, "fwdat: no PATH");
    std::vector<std::pair<uint16_t, int32_t>> recs;
    // The pairs are checked when the scenario is parsed; the step only writes them. Both sides of
    // = must be numbers, so 5= is refused, and the type may be negative.
    for (size_t i = 1; i < a.size(); ++i) {
      const std::string &w = a.word(i);
      size_t eq = w.find('=');
      uint32_t id, type;
      if (eq == std::string::npos || !parse_number(w.substr(0, eq), &id) ||
          !parse_number(w.substr(eq + 1), &type))
        throw ScenarioError(c.line, "fwdat: not SYSID=TYPE: " + w);
      recs.push_back({static_cast<uint16_t>(id), static_cast<int32_t>(type)});
    }
    return [=, c = c](ScenarioRunner &self) {
      Args a{c};
      if (!self.rx_->write_file(a.path(0), Receiver::firmware_dat(recs)))
        throw ScenarioError(c.line, "fwdat: cannot write " + a.path(0));
    };
  }

  // firmware
  static Step cmd_firmware(const Command &c) {
    Args a{c};
    if (a.size() < 1 || a.word(0) != "without")
      throw ScenarioError(c.line, "firmware: without, then the symbols");
    if (a.size() < 2) throw ScenarioError(c.line, "firmware without: no symbol named");
    // Unknown names are caught at parse time. Whether a symbol can still be hidden depends on the
    // loads before this command, so that is found out only in the step.
    for (size_t i = 1; i < a.size(); ++i)
      if (!is_firmware_symbol(a.word(i)))
        throw ScenarioError(c.line, "firmware without: unknown symbol " + a.word(i));
    return [=, c = c](ScenarioRunner &self) {
      Args a{c};
      for (size_t i = 1; i < a.size(); ++i)
        if (!self.rx_->hide_symbol(a.word(i)))
          throw ScenarioError(c.line, "firmware without: only before the first load");
    };
  }

  // clock
  static Step cmd_clock(const Command &c) {
    Args a{c};
    a.count(2, 2);
    if (!parse_clock(a.word(0), a.word(1), nullptr))
      throw ScenarioError(c.line, "clock: not a date and time: " + a.word(0) + " " + a.word(1));
    return [=, c = c](ScenarioRunner &self) {
      Args a{c};
      self.rx_->set_clock(a.word(0), a.word(1));
    };
  }

  // tick
  static Step cmd_tick(const Command &c) {
    Args a{c};
    a.count(1, 1);
    uint32_t v = a.num(0);
    return [=](ScenarioRunner &self) { self.rx_->set_tick(v); };
  }

  // sysid
  static Step cmd_sysid(const Command &c) {
    Args a{c};
    a.count(1, 1);
    uint32_t v = a.num(0);
    return [=](ScenarioRunner &self) { self.rx_->set_sysid(v); };
  }

  // signal
  static Step cmd_signal(const Command &c) {
    Args a{c};
    a.count(1, 1);
    uint32_t v = a.num(0);
    return [=](ScenarioRunner &self) { self.rx_->set_signal(static_cast<int32_t>(v)); };
  }

  // channel
  static Step cmd_channel(const Command &c) {
    Args a{c};
    a.count(3, 3);
    int t = static_cast<int32_t>(a.num(0)), n = static_cast<int32_t>(a.num(1));
    std::optional<uint16_t> flags;
    // noinfo leaves flags empty, which stands for a service without a channel record; any other
    // word must fit in 16 bits. In quotes it is not the keyword, and bits refuses it as a string.
    if (a.word(2) != "noinfo" || a.quoted(2)) flags = static_cast<uint16_t>(a.bits(2, 16));
    return [=](ScenarioRunner &self) { self.rx_->set_channel(t, n, flags); };
  }

  // state
  static Step cmd_state(const Command &c) {
    Args a{c};
    a.count(2, 2);
    uint32_t s = a.num(0), ss = a.num(1);
    return [=](ScenarioRunner &self) { self.rx_->set_state(s, ss); };
  }

  // playback
  static Step cmd_playback(const Command &c) {
    Args a{c};
    a.count(1, 1);
    const std::string &w = a.word(0);
    Receiver::Playback p;
    if (w == "on")
      p = Receiver::Playback::On;
    else if (w == "off")
      p = Receiver::Playback::Off;
    else if (w == "fail")
      p = Receiver::Playback::Fail;
    else
      throw ScenarioError(c.line, "playback: on, off or fail, not " + w);
    return [=](ScenarioRunner &self) { self.rx_->set_playback(p); };
  }

  // svcstatus
  static Step cmd_svcstatus(const Command &c) {
    Args a{c};
    a.count(1, 1);
    uint32_t v = a.num(0);
    return [=](ScenarioRunner &self) { self.rx_->set_svcstatus(v); };
  }

  // selectedcam
  static Step cmd_selectedcam(const Command &c) {
    Args a{c};
    a.count(1, 1);
    uint32_t v = a.bits(0, 8);
    // bits lets both -1 and 255 through, and both become the int8_t value -1.
    return [=](ScenarioRunner &self) { self.rx_->set_selectedcam(static_cast<int8_t>(v)); };
  }

  // pts
  static Step cmd_pts(const Command &c) {
    Args a{c};
    if (a.size() < 1) throw ScenarioError(c.line, "pts: no terminal named");
    std::set<int> present;
    // none counts only as the sole argument and leaves the set empty. Next to numbers it reaches
    // amount and is refused as not a number.
    if (a.size() == 1 && a.word(0) == "none") {
    } else {
      for (size_t i = 0; i < a.size(); ++i) {
        uint32_t n = a.amount(i);
        if (n > 1000) throw ScenarioError(c.line, "pts: terminal number too large: " + a.word(i));
        present.insert(static_cast<int>(n));
      }
    }
    return [=](ScenarioRunner &self) { self.rx_->set_pts(present); };
  }

  // chdir-ok
  static Step cmd_chdir_ok(const Command &c) {
    Args a{c};
    a.count(1, 1);
    uint32_t v = a.num(0);
    return [=](ScenarioRunner &self) { self.rx_->set_chdir_ok(v); };
  }

  // memfail
  static Step cmd_memfail(const Command &c) {
    Args a{c};
    a.count(1, 1);
    uint32_t v = a.amount(0);
    // The step casts the count to int, where a value above 0x7FFFFFFF would turn negative.
    if (v > 0x7FFFFFFF) throw ScenarioError(c.line, "memfail: " + a.word(0) + " is too many");
    return [=](ScenarioRunner &self) { self.rx_->memfail(static_cast<int>(v)); };
  }

  // disk-size
  static Step cmd_disk_size(const Command &c) {
    Args a{c};
    a.count(1, 1);
    uint32_t v = a.num(0);
    return [=](ScenarioRunner &self) { self.rx_->set_disk_size(v); };
  }

  // disk-free
  static Step cmd_disk_free(const Command &c) {
    Args a{c};
    a.count(1, 1);
    uint32_t v = a.num(0);
    // disk_used is read when the step runs, so files written before this command are counted: with
    // 1000 bytes in use, disk-free 500 sets a limit of 1500.
    return [=](ScenarioRunner &self) { self.rx_->set_disk_size(self.rx_->disk_used() + v); };
  }

  // disk-sparse
  static Step cmd_disk_sparse(const Command &c) {
    Args a{c};
    a.count(2, 2);
    std::string p = a.path(0);
    uint32_t v = a.num(1);
    return [=, c = c](ScenarioRunner &self) {
      if (!self.rx_->extend_file(p, v))
        throw ScenarioError(c.line, "disk-sparse: cannot extend " + p);
    };
  }

  // firmware-unavailable
  static Step cmd_firmware_unavailable(const Command &c) {
    Args a{c};
    a.count(0, 0);
    return [=](ScenarioRunner &self) { self.rx_->set_firmware_unavailable(true); };
  }

  // load
  static Step cmd_load(const Command &c) {
    Args a{c};
    a.count(1, 1);
    return [=, c = c](ScenarioRunner &self) {
      Args a{c};
      std::string err;
      // Two plug-ins of one name could not be told apart by the commands that
      // name them, nor over TAPCOM, where they share one TAP ID.
      const std::string name = plugin_name(a.word(0));
      if (self.rx_->loaded(name))
        throw ScenarioError(c.line, "load: " + name + " is resident already (row " +
                                        std::to_string(self.rx_->row_of(name)) +
                                        "); unload it first to load it again");
      // A negative row means that the load failed, and err holds the reason. As this happens in
      // the step, the commands before it have run already.
      if (self.rx_->load(a.word(0), &err) < 0) throw ScenarioError(c.line, err);
    };
  }

  // unload
  static Step cmd_unload(const Command &c) {
    Args a{c};
    a.count(1, 1);
    return [=, c = c](ScenarioRunner &self) {
      Args a{c};
      self.rx_->unload(a.word(0));
    };
  }

  // run, wait
  static Step cmd_run(const Command &c) {
    Args a{c};
    const std::string cmd = a.name();
    a.count(1, 1);
    uint32_t n = a.amount(0);
    return [=](ScenarioRunner &self) {
      if (cmd == "run")
        self.rx_->run(n);
      else
        self.rx_->wait(n);
    };
  }

  // idle, stop
  static Step cmd_idle(const Command &c) {
    Args a{c};
    const std::string cmd = a.name();
    a.count(0, 0);
    return [=](ScenarioRunner &self) { self.rx_->event(cmd == "idle" ? 0x0000 : 0x0900, 0, 0); };
  }

  // status, control
  static Step cmd_status(const Command &c) {
    Args a{c};
    const std::string cmd = a.name();
    a.count(1, 1);
    uint32_t v = a.num(0);
    return [=](ScenarioRunner &self) { self.rx_->event(cmd == "status" ? 0x0400 : 0x0B00, v, 0); };
  }

  // key
  static Step cmd_key(const Command &c) {
    Args a{c};
    a.count(1, 1);
    uint32_t code;
    // A word that reads as a number is taken as a code before names are tried. For a name, 0 means
    // unknown, except for the exact word NoKey, which may send code 0; nokey in small letters does
    // not get this exception.
    if (!parse_number(a.word(0), &code)) {
      code = key_code_by_name(a.word(0));
      if (code == 0 && a.word(0) != "NoKey")
        throw ScenarioError(c.line, "key: unknown key " + a.word(0));
    }
    return [=, c = c](ScenarioRunner &self) {
      Args a{c};
      self.rx_->key(a.word(0), code);
    };
  }

  // event
  static Step cmd_event(const Command &c) {
    Args a{c};
    a.count(3, 3);
    uint32_t code = a.bits(0, 16), p1 = a.num(1), p2 = a.num(2);
    return [=](ScenarioRunner &self) { self.rx_->event(static_cast<uint16_t>(code), p1, p2); };
  }

  // tapcom
  static Step cmd_tapcom(const Command &c) {
    Args a{c};
    // Up to six: SERVER, SERVICE, two parameters, from= and version=. The options may stand
    // anywhere after SERVICE: tapcom 1 2 from=3 7 sends 7 as the first parameter with 3 as the
    // caller. Parameters left out are 0, and a repeated option takes its last value.
    a.count(2, 6);
    uint32_t server = a.num(0), service = a.num(1), p[2] = {0, 0}, from = 0x0000ABCD, version = 14;
    size_t np = 0;
    for (size_t i = 2; i < a.size(); ++i) {
      const std::string &w = a.word(i);
      uint32_t v;
      if (w.compare(0, 5, "from=") == 0) {
        if (!parse_number(w.substr(5), &v))
          throw ScenarioError(c.line, "tapcom: not a number: " + w);
        from = v;
      } else if (w.compare(0, 8, "version=") == 0) {
        if (!parse_number(w.substr(8), &v))
          throw ScenarioError(c.line, "tapcom: not a number: " + w);
        version = v;
      } else {
        if (np >= 2) throw ScenarioError(c.line, "tapcom: a third parameter: " + w);
        p[np++] = a.num(i);
      }
    }
    return [=](ScenarioRunner &self) {
      // Each request replaces the answer kept for expect tapcom, so the check has to come before
      // the next tapcom command.
      self.tapcom_ = self.rx_->tapcom(server, service, p[0], p[1], from, version);
      self.have_tapcom_ = true;
    };
  }

  // faults-may-keep
  static Step cmd_faults_may_keep(const Command &c) {
    Args a{c};
    if (a.size() < 3 || (a.word(1) != "fwdat" && a.word(1) != "block"))
      throw ScenarioError(
          c.line, "faults-may-keep: NAME fwdat, then the paths, or NAME block, then the sizes");
    // num is called only for its check; allowances reads the values again during a fault sweep.
    if (a.word(1) == "block")
      for (size_t i = 2; i < a.size(); ++i) a.num(i);
    // A null step keeps its place in the list, so steps and commands stay in line, and run skips
    // over it.
    return nullptr;
  }

  // faults-may-report
  static Step cmd_faults_may_report(const Command &c) {
    Args a{c};
    if (a.size() < 1) throw ScenarioError(c.line, "faults-may-report: the texts, each in quotes");
    for (size_t i = 0; i < a.size(); ++i) a.str(i);
    return nullptr;
  }

  // logfile
  static Step cmd_logfile(const Command &c) {
    Args a{c};
    a.count(1, 1);
    return [=, c = c](ScenarioRunner &self) {
      Args a{c};
      // Holds until the next logfile command of this case; the next case has a runner of its own
      // and starts with the default again.
      self.logfile_ = a.path(0);
    };
  }
};

namespace {

// parse_command uses the first row of the right name that has a routine, so rows that share a name
// must share the routine as well. An expectation is listed as expect and its kind joined by one
// space, the form parse_command builds for the search.
const CommandSpec kCommands[] = {
    // ---- the receiver ----
    {"The receiver", "disk", "disk PATH STRING", "write the file PATH with the bytes of STRING",
     Commands::cmd_disk},
    {"The receiver", "mkdir", "mkdir PATH", "create the folder PATH and missing parents",
     Commands::cmd_mkdir},
    {"The receiver", "remove", "remove PATH", "delete the file or folder PATH",
     Commands::cmd_remove},
    {"The receiver", "fwdat", "fwdat PATH SYSID=TYPE ...",
     "write a firmware data file, one record per pair", Commands::cmd_fwdat},
    {"The receiver", "firmware", "firmware without NAME ...",
     "hide firmware symbols from the plug-ins (before the first load)", Commands::cmd_firmware},
    {"The receiver", "firmware-unavailable", "firmware-unavailable",
     "dlopen of the firmware image fails", Commands::cmd_firmware_unavailable},
    {"The receiver", "clock", "clock YYYY-MM-DD HH:MM:SS",
     "the receiver's local time now; 100 ticks a second", Commands::cmd_clock},
    {"The receiver", "tick", "tick N", "set the tick counter", Commands::cmd_tick},
    {"The receiver", "sysid", "sysid N", "what TAP_GetSystemId reports", Commands::cmd_sysid},
    {"The receiver", "signal", "signal N", "what TAP_GetSignalQuality reports",
     Commands::cmd_signal},
    {"The receiver", "channel", "channel TYPE NUM FLAGS",
     "the current service and its channel record's flags word", Commands::cmd_channel},
    {"The receiver", "channel", "channel TYPE NUM noinfo",
     "the current service, without a channel record", Commands::cmd_channel},
    {"The receiver", "state", "state STATE SUBSTATE", "what TAP_GetState reports",
     Commands::cmd_state},
    {"The receiver", "playback", "playback on|off|fail",
     "something is played back; nothing; TAP_Hdd_GetPlayInfo fails", Commands::cmd_playback},
    {"The receiver", "svcstatus", "svcstatus WORD", "the firmware's status word _svcStatus",
     Commands::cmd_svcstatus},
    {"The receiver", "selectedcam", "selectedcam N",
     "the firmware's selected slot _currentSelectedCam", Commands::cmd_selectedcam},
    {"The receiver", "pts", "pts N ... | pts none", "which pseudo terminals /dev/pts/N exist",
     Commands::cmd_pts},
    {"The receiver", "chdir-ok", "chdir-ok VALUE", "what TAP_Hdd_ChangeDir returns on success",
     Commands::cmd_chdir_ok},
    {"The receiver", "memfail", "memfail N", "the next N calls of TAP_MemAlloc return null",
     Commands::cmd_memfail},
    {"The receiver", "disk-size", "disk-size BYTES",
     "the disk holds BYTES bytes of files (0: no limit); TAP_Hdd_Fwrite writes what still fits",
     Commands::cmd_disk_size},
    {"The receiver", "disk-free", "disk-free BYTES",
     "the disk has room for BYTES more bytes of files from now on (0: it is full)",
     Commands::cmd_disk_free},
    {"The receiver", "disk-sparse", "disk-sparse PATH BYTES",
     "make the file PATH BYTES long without writing them (a sparse file; a log past 2 GiB)",
     Commands::cmd_disk_sparse},
    // ---- plug-ins ----
    {"Plug-ins", "load", "load NAME", "load a built plug-in or a plug-in file", Commands::cmd_load},
    {"Plug-ins", "unload", "unload NAME", "end the plug-in at once", Commands::cmd_unload},
    // ---- time and events ----
    {"Time and events", "run", "run N", "N times: tick + 1, one idle event", Commands::cmd_run},
    {"Time and events", "wait", "wait N", "tick + N, no event", Commands::cmd_run},
    {"Time and events", "idle", "idle", "one idle event", Commands::cmd_idle},
    {"Time and events", "status", "status WORD",
     "service-status event 0x0400 with param1 WORD (bit 28: main service; bits 24-27: the error)",
     Commands::cmd_status},
    {"Time and events", "key", "key NAME | key CODE",
     "key event 0x0100 (Red, V+, ... or a code); stops at the first handler that returns 0",
     Commands::cmd_key},
    {"Time and events", "stop", "stop", "stop event 0x0900", Commands::cmd_idle},
    {"Time and events", "control", "control N", "control event 0x0B00 with param1 N",
     Commands::cmd_status},
    {"Time and events", "event", "event CODE P1 P2", "any event", Commands::cmd_event},
    {"Time and events", "tapcom", "tapcom SERVER SERVICE [P1 [P2]] [from=ID] [version=V]",
     "a TAPCOM request of the harness (CallerID 0x0000ABCD, Version 14 by default) to the plug-in "
     "with TAP ID SERVER (0: every plug-in)",
     Commands::cmd_tapcom},
    // ---- what the checks read ----
    {"Expectations", "logfile", "logfile PATH",
     "the file the log expectations read (default: the watchdog's log file)",
     Commands::cmd_logfile},
    {"Expectations", "faults-may-keep", "faults-may-keep NAME fwdat PATH ...",
     "under --faults NAME may end holding one block the size of a valid firmware data file at one "
     "of the PATHs",
     Commands::cmd_faults_may_keep},
    {"Expectations", "faults-may-keep", "faults-may-keep NAME block BYTES ...",
     "the same, a block of one of these sizes", Commands::cmd_faults_may_keep},
    {"Expectations", "faults-may-report", "faults-may-report \"TEXT\" ...",
     "under --faults a receiver violation whose text holds TEXT is accepted (not without a fault)",
     Commands::cmd_faults_may_report},
    // ---- expectations ----
    {"Expectations", "expect reset", "expect reset ROUTINE SLOT [by NAME]",
     "the next firmware reset call (made in NAME's row)", Commands::expect_reset},
    {"Expectations", "expect no-reset", "expect no-reset", "no reset call left unexpected",
     Commands::expect_no_reset},
    {"Expectations", "expect log", "expect log \"MESSAGE\"",
     "the next log line without its time stamp", Commands::expect_log},
    {"Expectations", "expect logline", "expect logline \"LINE\"", "the next log line, whole",
     Commands::expect_log},
    {"Expectations", "expect no-log", "expect no-log", "no log line left unexpected",
     Commands::expect_no_log},
    {"Expectations", "expect pts", "expect pts N \"BYTES\"",
     "the bytes written to /dev/pts/N since the last check", Commands::expect_pts},
    {"Expectations", "expect result", "expect result VALUE", "what the last handler returned",
     Commands::expect_result},
    {"Expectations", "expect tapcom", "expect tapcom STATUS RETURN",
     "the answer of the last tapcom command", Commands::expect_tapcom},
    {"Expectations", "expect loaded", "expect loaded NAME", "the plug-in is resident",
     Commands::expect_loaded},
    {"Expectations", "expect ended", "expect ended NAME", "the plug-in is not resident",
     Commands::expect_loaded},
    {"Expectations", "expect file", "expect file PATH \"CONTENT\"",
     "the disk file has exactly that content", Commands::expect_file},
    {"Expectations", "expect no-file", "expect no-file PATH", "the disk file does not exist",
     Commands::expect_no_file},
    {"Expectations", "expect size", "expect size PATH BYTES", "the disk file is BYTES long",
     Commands::expect_size},
    {"Expectations", "expect memory", "expect memory NAME BLOCKS",
     "the plug-in holds that many TAP_MemAlloc blocks", Commands::expect_memory},
    {"Expectations", "expect fw-handles", "expect fw-handles N",
     "the plug-ins hold N firmware handles (dlopen of NULL)", Commands::expect_fw_handles},
    {"Expectations", "expect console", "expect console \"TEXT\"", "the next TAP_Print output",
     Commands::expect_console},
    {"Expectations", "expect no-violation", "expect no-violation",
     "the receiver saw no fault since the last check", Commands::expect_no_violation},
    // ---- cases ----
    {"Cases", "case", "case NAME",
     "a fresh receiver from here on: fresh disk (DIR/NAME with --disk), the defaults, no plug-in",
     nullptr},
};

}  // namespace

std::vector<CommandSpec> command_table() {
  return std::vector<CommandSpec>(std::begin(kCommands), std::end(kCommands));
}

// "expect reset, no-reset, ..." from the table
std::string expectations() {
  // The 7 is the length of "expect ", first to test for it and then to step over it. The list
  // comes from the table, so a new row shows up in the error texts by itself.
  std::string all;
  for (const CommandSpec &row : kCommands)
    if (std::strncmp(row.name, "expect ", 7) == 0)
      all += (all.empty() ? "expect " : ", ") + std::string(row.name + 7);
  return all + " (tapsim --help tells more)";
}

// Joins all rows of the name: for channel it gives channel TYPE NUM FLAGS or channel TYPE NUM
// noinfo. A name that is not in the table gives an empty string.
std::string usage_of(const std::string &name) {
  std::string all;
  for (const CommandSpec &row : kCommands)
    if (name == row.name) all += (all.empty() ? "" : " or ") + std::string(row.usage);
  return all;
}

Step parse_command(const Command &c) {
  std::string name = c.words[0].text;
  if (name == "expect") {
    if (c.words.size() < 2) throw ScenarioError(c.line, "expect: what? " + expectations());
    name += " " + c.words[1].text;
  }
  for (const CommandSpec &row : kCommands)
    if (name == row.name && row.parse) {
      // Rebuilds the error with the usage at its end and the line kept. For run without a number
      // the text becomes: run: 1 argument expected, got 0; usage: run N.
      try {
        return row.parse(c);
      } catch (const ScenarioError &e) {
        // what was wrong, then what was expected
        throw ScenarioError(e.line, e.what() + ("; usage: " + usage_of(name)));
      }
    }
  if (c.words[0].text == "expect")
    throw ScenarioError(c.line, "unknown expectation: " + name + "; " + expectations());
  // A case command would end here too, since its row has no routine; split_cases takes those out
  // before it calls this.
  throw ScenarioError(c.line, "unknown command: " + name);
}

void ScenarioRunner::check(const std::vector<Command> &commands) {
  for (auto &c : commands) parse_command(c);
}

// Parses all commands before the first one runs, so a syntax error near the end leaves the
// receiver untouched.
RunResult ScenarioRunner::run(const std::vector<Command> &commands, std::FILE *out) {
  std::vector<Step> steps;
  for (auto &c : commands) steps.push_back(parse_command(c));
  return run(steps, out);
}

// Resets the counts but not the cursors, so a second run on the same runner goes on reading where
// the first stopped. An exception from a step passes through; result_ then holds the counts so
// far, with status still 0, for partial().
RunResult ScenarioRunner::run(const std::vector<Step> &steps, std::FILE *out) {
  out_ = out;
  result_ = {};
  // at_ is a member and not a local, because after an exception it still names the step that
  // stopped the run; run_cases turns it into a line.
  for (at_ = 0; at_ < steps.size(); ++at_)
    if (steps[at_]) steps[at_](*this);
  result_.status = result_.failed ? 1 : 0;
  return result_;
}

namespace {

// The plug-in name a command refers to (not one it loads), or null.
const Word *named_plugin(const Command &c) {
  // The pointer goes into c and lives no longer than the command. Sizes here count the name:
  // expect reset ROUTINE SLOT by NAME has 6 words, with by at index 4 and NAME at 5.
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

std::vector<Case> split_cases(const std::vector<Command> &commands) {
  // Starts with the unnamed case, so commands before the first case have a place and cases.back()
  // is always valid.
  std::vector<Case> cases(1);
  std::set<std::string> names;
  for (const Command &c : commands) {
    if (c.words[0].text != "case") {
      cases.back().commands.push_back(c);
      continue;
    }
    if (c.words.size() != 2 || c.words[1].quoted)
      throw ScenarioError(c.line, "case: one word, not quoted; usage: " + usage_of("case"));
    const std::string &n = c.words[1].text;
    // the name is a folder of the disk with --disk
    if (n == "." || n == ".." || n.find('/') != std::string::npos)
      throw ScenarioError(c.line, "case: a name that is not a folder name: " + n);
    // Two cases of one name would share a disk folder, and FAILED lines could not tell them apart.
    if (!names.insert(n).second) throw ScenarioError(c.line, "case: a second case " + n);
    cases.push_back(Case{n, c.line, {}, {}});
  }
  // An empty unnamed case is dropped only when others exist, so the result has at least one case
  // even for an empty scenario.
  if (cases.front().commands.empty() && cases.size() > 1) cases.erase(cases.begin());
  for (Case &k : cases) {
    // All steps are parsed first, so named_plugin below sees only commands that passed their
    // checks. The step at index i belongs to commands[i], which run_cases relies on to find the
    // line of a failure.
    for (const Command &c : k.commands) k.steps.push_back(parse_command(c));
    // Collects the loads of the whole case before checking, so their order does not matter here:
    // an unload above its load passes this test. Names go through plugin_name on both sides, so
    // load dir/Foo.tap covers expect loaded Foo.
    std::set<std::string> loaded;
    for (const Command &c : k.commands)
      if (c.words[0].text == "load" && c.words.size() == 2)
        loaded.insert(plugin_name(c.words[1].text));
    for (const Command &c : k.commands)
      if (const Word *w = named_plugin(c)) {
        std::string n = plugin_name(w->text);
        if (!loaded.count(n))
          throw ScenarioError(
              c.line, "no load of " + w->text + (k.name.empty() ? "" : " in case " + k.name));
      }
  }
  return cases;
}

RunResult run_cases(const std::string &file, const std::vector<Case> &cases,
                    const Receiver::Options &options, std::FILE *out, const CaseHooks &hooks) {
  RunResult total;
  for (const Case &k : cases) {
    Receiver::Options o = options;
    // With the folder out, case a works in out/a and the unnamed case in out itself. Without a
    // folder nothing is changed.
    if (!o.disk_dir.empty() && !k.name.empty())
      o.disk_dir = (std::filesystem::path(o.disk_dir) / k.name).string();
    Receiver rx(o);
    if (hooks.begin) hooks.begin(rx, k);
    ScenarioRunner runner(rx, file, k.name);
    RunResult r;
    try {
      r = runner.run(k.steps, out);
    } catch (const ScenarioError &e) {
      // run threw, so r was never assigned; partial() gives the counts up to the failing command.
      // ScenarioError is a std::exception too, so this handler has to stay above the general one.
      r = runner.partial();
      r.status = 2;
      r.error_line = e.line;
      r.error = e.what();
    } catch (const PluginStopped &e) {
      r = runner.partial();
      r.status = e.status();
      // The line is looked up from the step that was running. If at() is past the last command,
      // the line of the case is used, which is 0 for the unnamed one.
      r.error_line = runner.at() < k.commands.size() ? k.commands[runner.at()].line : k.line;
      r.error = e.what();
    } catch (const std::exception &e) {
      // what the host refused (a folder of the disk it may not read, ...)
      r = runner.partial();
      r.status = 2;
      r.error_line = runner.at() < k.commands.size() ? k.commands[runner.at()].line : k.line;
      r.error = std::string("the receiver cannot go on: ") + e.what();
    }
    // Done after a failure too, and before the end hook, so that the hook sees what plug-ins
    // report when they end. The receiver still exists then, and the hook can read its disk.
    rx.shutdown();
    if (hooks.end) hooks.end(rx, k);
    total.passed += r.passed;
    total.failed += r.failed;
    // The first case that cannot go on ends the run, and later cases are not started. Its counts
    // have been added already, so the totals cover all that ran.
    if (r.status >= 2) {
      total.status = r.status;
      total.error_line = r.error_line;
      total.error = r.error;
      return total;
    }
  }
  // Reached only when no case was stopped, so the status here is 0 or 1.
  total.status = total.failed ? 1 : 0;
  return total;
}

}  // namespace tapsim
