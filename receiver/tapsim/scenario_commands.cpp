// The scenario language's commands: the table of them, which --help and the
// guide list and which is all the parsing knows of a command's name, and the
// reading of a command's arguments that the routines of the table share.
#include "scenario_commands.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/plugin_file.h"
#include "platform/remote_keys.h"

namespace tapsim {

// A plug-in as the scenario names it: a built plug-in or a file, with or
// without ".tap"; what is left is the name of its row.
std::string plugin_name(const std::string &word) {
  // The folders are dropped first and the suffix after that, so "out/foo.tap", "foo.tap" and "foo"
  // all give foo. Commands that name one plug-in in different ways can thus be compared by the
  // result.
  return without_tap_suffix(std::filesystem::path(word).filename().string());
}

uint32_t key_code_by_name(const std::string &name) {
  // The exact spelling is looked for in the whole table before case is ignored. In a single pass,
  // an earlier row that differs only in case could win over the row that was really meant.
  for (auto &k : kRemoteKeys)
    if (name == k.text) return k.code;
  // The second pass ignores case and also accepts the name of the key's constant. If several rows
  // match, the first one in the table is taken.
  for (auto &k : kRemoteKeys)
    if (strcasecmp(name.c_str(), k.text) == 0 || strcasecmp(name.c_str(), k.constant) == 0)
      return k.code;
  // 0 means not found, but a row with code 0 returns the same value, so a caller that accepts such
  // a key has to compare the name itself, as cmd_key does with NoKey.
  return 0;
}

// Throws unless the number of arguments lies within lo and hi, both included. Routines call it
// first, because it makes the later reads by index valid.
void Args::count(size_t lo, size_t hi) const {
  // For expect, the words include the name of the expectation, and so must the bounds passed in.
  // One is taken off all three numbers, so that the message counts what the user sees as
  // arguments: "expect size PATH" checked with bounds 3 and 3 has n = 1 and wants 2. The bounds of
  // an expectation must therefore be at least 1, or the unsigned subtraction wraps.
  size_t skip = name() == "expect" ? 1 : 0, n = size() - skip;
  lo -= skip;
  hi -= skip;
  if (n >= lo && n <= hi) return;
  auto args = [](size_t k) { return std::to_string(k) + (k == 1 ? " argument" : " arguments"); };
  // A fixed count reads "1 argument expected", a range "2 to 6 arguments expected"; only the upper
  // number takes the noun, singular or plural.
  std::string want = lo == hi ? args(lo) : std::to_string(lo) + " to " + args(hi);
  throw ScenarioError(c.line, full_name() + ": " + want + " expected, got " + std::to_string(n));
}

std::string Args::full_name() const {
  // Expectations are named by two words, as in the table, so an error says "expect size" and not
  // just "expect". The size test covers an expect that stands alone.
  return name() == "expect" && size() >= 1 ? name() + " " + word(0) : name();
}

// Reads argument i as 32 bits or throws. A negative number comes back as its two's complement, so
// callers that care about the sign use amount() or bits(), or cast the result.
uint32_t Args::num(size_t i) const {
  uint32_t v;
  // Quotes make a word a string even if it holds digits: "5" in quotes is refused where 5 is
  // accepted.
  if (quoted(i))
    throw ScenarioError(c.line, full_name() + ": a number, not a string: " + quote(word(i)));
  if (parse_number(word(i), &v)) return v;
  // digits that parse_number refused are too many for 32 bits
  std::string w = word(i), d = w.substr(w[0] == '-' ? 1 : 0);
  // The prefix counts as hex only if something follows it. A bare 0x stays decimal here, its x is
  // no digit, and it is reported as not a number.
  bool hex = d.size() > 2 && (d.compare(0, 2, "0x") == 0 || d.compare(0, 2, "0X") == 0);
  if (hex) d = d.substr(2);
  // Decides between the two messages: 4294967296 consists of digits and so does not fit, while
  // 12ab is not a number. A lone minus sign leaves d empty, and the empty test keeps it from
  // passing as digits.
  bool digits = !d.empty() && d.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") ==
                                  std::string::npos;
  throw ScenarioError(
      c.line, full_name() + ": " + w + (digits ? " does not fit in 32 bits" : " is not a number"));
}

// For counts and sizes, where a negative value makes no sense. The full range up to 4294967295
// stays available, so a caller with a smaller limit must test that itself.
uint32_t Args::amount(size_t i) const {
  // num() goes first, so a malformed word that starts with a minus sign is reported as not a
  // number and not as negative. The sign must then be looked up in the text, because -1 and
  // 4294967295 give the same v.
  uint32_t v = num(i);
  if (word(i)[0] == '-')
    throw ScenarioError(c.line, full_name() + ": " + word(i) + " is negative, expected 0 or more");
  return v;
}

// Accepts whatever n bits can hold, read as signed or as unsigned: for n = 8, -128 to 255. The
// result is not cut to n bits: -1 returns 0xFFFFFFFF, and the caller casts it to the narrow type.
uint32_t Args::bits(size_t i, int n) const {
  uint32_t v = num(i);
  int32_t sv = static_cast<int32_t>(v);
  // The sign in the text picks the range. With n = 16, -32768 and 65535 fit, while -32769 and
  // 65536 do not. n must stay between 1 and 31, because shifting 1u by 32 is undefined.
  bool fits = word(i)[0] == '-' ? sv >= -(1 << (n - 1)) : v < (1u << n);
  if (!fits)
    throw ScenarioError(
        c.line, full_name() + ": " + word(i) + " does not fit in " + std::to_string(n) + " bits");
  return v;
}

// The counterpart of num(): an unquoted word is refused, so a number or a name put where text
// belongs is noticed while parsing.
std::string Args::str(size_t i) const {
  if (!quoted(i))
    throw ScenarioError(c.line, full_name() + ": a string in double quotes, not " + word(i));
  return word(i);
}

namespace {

// A plain setting's command, as its row in observe/settings.h words it; it
// stands in the table for its place in the guide's list.
constexpr CommandSpec setting_command(Setting s) {
  const SettingRow &r = setting_row(s);
  return {"The receiver", r.command, r.usage, r.what, Actions::cmd_setting};
}

const CommandSpec kCommands[] = {
    // ---- the receiver ----
    {"The receiver", "disk", "disk PATH STRING", "write the file PATH with the bytes of STRING",
     Actions::cmd_disk},
    {"The receiver", "mkdir", "mkdir PATH", "create the folder PATH and missing parents",
     Actions::cmd_mkdir},
    {"The receiver", "remove", "remove PATH", "delete the file or folder PATH",
     Actions::cmd_remove},
    {"The receiver", "fwdat", "fwdat PATH SYSID=TYPE ...",
     "write a firmware data file, one record per pair", Actions::cmd_fwdat},
    {"The receiver", "firmware", "firmware without NAME ...",
     "hide firmware symbols from the plug-ins (before the first load)", Actions::cmd_firmware},
    {"The receiver", "firmware-unavailable", "firmware-unavailable",
     "dlopen of the firmware image fails", Actions::cmd_firmware_unavailable},
    {"The receiver", "clock", "clock YYYY-MM-DD HH:MM:SS",
     "the receiver's local time now; 100 ticks a second", Actions::cmd_clock},
    {"The receiver", "tick", "tick N", "set the tick counter", Actions::cmd_tick},
    setting_command(Setting::sysid),
    setting_command(Setting::signal),
    {"The receiver", "channel", "channel TYPE NUM FLAGS",
     "the current service and its channel record's flags word", Actions::cmd_channel},
    {"The receiver", "channel", "channel TYPE NUM noinfo",
     "the current service, without a channel record", Actions::cmd_channel},
    {"The receiver", "state", "state STATE SUBSTATE", "what TAP_GetState reports",
     Actions::cmd_state},
    {"The receiver", "playback", "playback on|off|fail",
     "something is played back; nothing; TAP_Hdd_GetPlayInfo fails", Actions::cmd_playback},
    setting_command(Setting::svcstatus),
    setting_command(Setting::selectedcam),
    {"The receiver", "pts", "pts N ... | pts none", "which pseudo terminals /dev/pts/N exist",
     Actions::cmd_pts},
    setting_command(Setting::chdir_ok),
    setting_command(Setting::memfail),
    {"The receiver", "disk-size", "disk-size BYTES",
     "the disk holds BYTES bytes of files (0: no limit); TAP_Hdd_Fwrite writes what still fits",
     Actions::cmd_disk_size},
    {"The receiver", "disk-free", "disk-free BYTES",
     "the disk has room for BYTES more bytes of files from now on (0: it is full)",
     Actions::cmd_disk_free},
    {"The receiver", "disk-sparse", "disk-sparse PATH BYTES",
     "make the file PATH BYTES long without writing them (a sparse file; a log past 2 GiB)",
     Actions::cmd_disk_sparse},
    // ---- plug-ins ----
    {"Plug-ins", "load", "load NAME",
     "load a plug-in file: a path (a relative one from the scenario's folder, then the current "
     "folder), or a name found in the scenario's folder, the current folder or beside tapsim",
     Actions::cmd_load},
    {"Plug-ins", "load", "load FILE as NAME",
     "start another row from FILE (found as for load) under NAME, which the other commands use",
     Actions::cmd_load},
    {"Plug-ins", "unload", "unload NAME", "end the plug-in at once", Actions::cmd_unload},
    // ---- time and events ----
    {"Time and events", "run", "run N", "N times: tick + 1, one idle event", Actions::cmd_run},
    {"Time and events", "wait", "wait N", "tick + N, no event", Actions::cmd_run},
    {"Time and events", "idle", "idle", "one idle event", Actions::cmd_idle},
    {"Time and events", "status", "status WORD",
     "service-status event 0x0400 with param1 WORD (bit 28: main service; bits 24-27: the error)",
     Actions::cmd_status},
    {"Time and events", "key", "key NAME | key CODE",
     "key event 0x0100 (Red, V+, ... or a code); stops at the first handler that returns 0",
     Actions::cmd_key},
    {"Time and events", "stop", "stop", "stop event 0x0900", Actions::cmd_idle},
    {"Time and events", "control", "control N", "control event 0x0B00 with param1 N",
     Actions::cmd_status},
    {"Time and events", "event", "event CODE P1 P2", "any event", Actions::cmd_event},
    {"Time and events", "tapcom", "tapcom SERVER SERVICE [P1 [P2]] [from=ID] [version=V]",
     "a TAPCOM request of the harness (CallerID 0x0000ABCD, Version 14 by default) to the plug-in "
     "with TAP ID SERVER (0: every plug-in)",
     Actions::cmd_tapcom},
    // ---- what the checks read ----
    {"Expectations", "logfile", "logfile PATH [stamp=N]",
     "the file the log expectations read (default: the watchdog's log file); expect log cuts N "
     "characters of stamp and the blank behind (default 19; 0: nothing); a CR before LF is no part "
     "of a line",
     Expectations::cmd_logfile},
    {"Expectations", "faults-may-keep", "faults-may-keep NAME fwdat PATH ...",
     "under --faults NAME may end holding one block the size of a valid firmware data file at one "
     "of the PATHs",
     Expectations::cmd_faults_may_keep},
    {"Expectations", "faults-may-keep", "faults-may-keep NAME block BYTES ...",
     "the same, a block of one of these sizes", Expectations::cmd_faults_may_keep},
    {"Expectations", "faults-may-report", "faults-may-report \"TEXT\" ...",
     "under --faults a receiver violation whose text holds TEXT is accepted (not without a fault)",
     Expectations::cmd_faults_may_report},
    // ---- expectations ----
    {"Expectations", "expect reset", "expect reset ROUTINE SLOT [by NAME]",
     "the next firmware reset call (made in NAME's row)", Expectations::expect_reset},
    {"Expectations", "expect no-reset", "expect no-reset", "no reset call left unexpected",
     Expectations::expect_no_reset},
    {"Expectations", "expect log", "expect log \"MESSAGE\"",
     "the next log line without its time stamp", Expectations::expect_log},
    {"Expectations", "expect logline", "expect logline \"LINE\"", "the next log line, whole",
     Expectations::expect_log},
    {"Expectations", "expect no-log", "expect no-log", "no log line left unexpected",
     Expectations::expect_no_log},
    {"Expectations", "expect pts", "expect pts N \"BYTES\"",
     "the bytes written to /dev/pts/N since the last check", Expectations::expect_pts},
    {"Expectations", "expect result", "expect result VALUE", "what the last handler returned",
     Expectations::expect_result},
    {"Expectations", "expect tapcom", "expect tapcom STATUS RETURN",
     "the answer of the last tapcom command", Expectations::expect_tapcom},
    {"Expectations", "expect loaded", "expect loaded NAME", "the plug-in is resident",
     Expectations::expect_loaded},
    {"Expectations", "expect ended", "expect ended NAME", "the plug-in is not resident",
     Expectations::expect_loaded},
    {"Expectations", "expect file", "expect file PATH \"CONTENT\"",
     "the disk file has exactly that content", Expectations::expect_file},
    {"Expectations", "expect no-file", "expect no-file PATH", "the disk file does not exist",
     Expectations::expect_no_file},
    {"Expectations", "expect size", "expect size PATH BYTES", "the disk file is BYTES long",
     Expectations::expect_size},
    {"Expectations", "expect memory", "expect memory NAME BLOCKS",
     "the plug-in holds that many TAP_MemAlloc blocks (one that ended: what it held at its end)",
     Expectations::expect_memory},
    {"Expectations", "expect fw-handles", "expect fw-handles N",
     "the plug-ins hold N firmware handles (dlopen of NULL)", Expectations::expect_fw_handles},
    {"Expectations", "expect console", "expect console \"TEXT\"", "the next TAP_Print output",
     Expectations::expect_console},
    {"Expectations", "expect no-violation", "expect no-violation",
     "the receiver saw no fault since the last check", Expectations::expect_no_violation},
    // ---- cases ----
    {"Cases", "case", "case NAME",
     "a fresh receiver from here on: fresh disk (DIR/NAME with --disk), the defaults, no plug-in",
     nullptr},
    {"Shared setup", "use", "use FILE",
     "the commands of FILE here, as if written here; FILE relative to the file that names it",
     nullptr},
};

}  // namespace

// The rows are copied, but their texts are string literals that live as long as the program, so
// the pointers in the copy stay valid.
std::vector<CommandSpec> command_table() {
  return std::vector<CommandSpec>(std::begin(kCommands), std::end(kCommands));
}

// "expect reset, no-reset, ..." from the table
std::string expectations() {
  std::string all;
  // The seven characters of "expect " select the rows and are then cut off, so the prefix appears
  // once, before the first name. Other commands, such as logfile, are left out even though they
  // share the group.
  for (const CommandSpec &row : kCommands)
    if (std::strncmp(row.name, "expect ", 7) == 0)
      all += (all.empty() ? "expect " : ", ") + std::string(row.name + 7);
  return all + " (tapsim --help tells more)";
}

// Joins the usages of all rows with this name: channel gives "channel TYPE NUM FLAGS or channel
// TYPE NUM noinfo". A name that is not in the table gives an empty string.
std::string usage_of(const std::string &name) {
  std::string all;
  for (const CommandSpec &row : kCommands)
    if (name == row.name) all += (all.empty() ? "" : " or ") + std::string(row.usage);
  return all;
}

namespace {

// The edits that make one word the other: a letter put in, left out,
// changed, or two neighbours swapped ("laod" is one from "load").
size_t edits(const std::string &a, const std::string &b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// "; did you mean load?" for a name a slip away from one of the table's
// (commands, or with "expect " the expectations), or nothing.
std::string did_you_mean(const std::string &name) {
  const bool expectation = name.compare(0, 7, "expect ") == 0;
  std::string best;
  size_t best_edits = 0;
  for (const CommandSpec &row : kCommands) {
    const std::string known = row.name;
    if ((known.compare(0, 7, "expect ") == 0) != expectation) continue;
    std::string lower = name;
    for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const size_t n = edits(lower, known);
    if (best.empty() || n < best_edits) {
      best = known;
      best_edits = n;
    }
  }
  // a short word's slip is one edit; a longer one's two
  const size_t word = name.size() - (expectation ? 7 : 0);
  return !best.empty() && best_edits <= (word <= 4 ? 1u : 2u) ? "; did you mean " + best + "?"
                                                              : std::string();
}

}  // namespace

Step parse_command(const Command &c, Case &k) {
  std::string name = c.words[0].text;
  if (name == "expect") {
    if (c.words.size() < 2) throw ScenarioError(c.line, "expect: what? " + expectations());
    name += " " + c.words[1].text;
  }
  for (const CommandSpec &row : kCommands)
    if (name == row.name && row.parse) {
      try {
        return row.parse(c, k);
      } catch (const ScenarioError &e) {
        // what was wrong, then what was expected
        throw ScenarioError(e.line, e.what() + ("; usage: " + usage_of(name)));
      }
    }
  if (c.words[0].text == "expect")
    throw ScenarioError(
        c.line, "unknown expectation: " + name + "; " + expectations() + did_you_mean(name));
  throw ScenarioError(c.line, "unknown command: " + name + did_you_mean(name));
}

}  // namespace tapsim
