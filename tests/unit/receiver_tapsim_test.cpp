// The stand-in receiver itself: tapsim's command line and scenario language,
// the loader's refusals, and the boundary between the plug-ins and the host.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/temp_dirs.h"
#include "platform/remote_keys.h"
#include "probe_fixture.h"
#include "tapsim/faults.h"
#include "tapsim/scenario.h"
#include "tapsim/trace.h"

namespace {

namespace fs = std::filesystem;

struct TapsimRun {
  int status;
  std::string out;  // standard output and standard error together
};

// Runs the tapsim executable on a scenario text, as a user would; the shell
// puts `prefix` (variables, redirections) before the command.
TapsimRun tapsim(const std::string &scenario, const std::string &args = "",
                 const std::string &prefix = "") {
  static int n = 0;
  std::string file = fs::temp_directory_path() / ("tapsim-test-" + std::to_string(getpid()) + "-" +
                                                  std::to_string(n++) + ".scn");
  std::ofstream(file, std::ios::binary) << scenario;
  // in the fixtures' folder, where `load NAME` finds the tests' plug-ins
  std::string cmd = std::string("cd '") + TAPSIM_FIXTURE_DIR + "' && " + prefix + " " +
                    TAPSIM_BIN_DIR + "/tapsim " + args + " " + file + " 2>&1";
  TapsimRun r{-1, {}};
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, got);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  fs::remove(file);
  return r;
}

std::string last_line(const std::string &out) {
  std::string s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
}

// --keys lists every key of the remote once, and each name and constant it
// shows is one that `key NAME` takes for that code.
TEST(TapsimTest, TheKeyListIsWhatKeyTakes) {
  TapsimRun r = tapsim("", "--keys");
  EXPECT_EQ(r.status, 0) << r.out;
  std::istringstream lines(r.out);
  std::string line, name, code, constant;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.rfind("NAME", 0), 0u) << line;
  size_t rows = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    ASSERT_TRUE(words >> name >> code >> constant) << line;
    uint32_t value = 0;
    ASSERT_TRUE(tapsim::parse_number(code, &value)) << line;
    EXPECT_EQ(kRemoteKeys[rows].code, value) << line;
    // NoKey is no key a remote sends: its code 0 is the lookup's "none"
    if (value != 0) {
      EXPECT_EQ(tapsim::key_code_by_name(name), value) << line;
      EXPECT_EQ(tapsim::key_code_by_name(constant), value) << line;
    }
    ++rows;
  }
  EXPECT_EQ(rows, static_cast<size_t>(kRemoteKeyCount)) << r.out;
}

TEST(TapsimTest, ExitStatusAndSummaryFollowTheExpectations) {
  TapsimRun ok = tapsim("load Quorvel\nexpect loaded Quorvel\nexpect no-reset\n");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(last_line(ok.out), "2 passed, 0 failed");

  TapsimRun bad = tapsim("load Quorvel\nexpect ended Quorvel\nexpect loaded Quorvel\n");
  EXPECT_EQ(bad.status, 1) << bad.out;
  EXPECT_EQ(last_line(bad.out), "1 passed, 1 failed");
  EXPECT_NE(bad.out.find(".scn:2: Quorvel ended, got loaded"), std::string::npos) << bad.out;
  EXPECT_EQ(bad.out.find("FAILED "), bad.out.find("FAILED /")) << "FAILED names the file";
}

// A scenario's numbers: decimal or 0x/0X hex, a minus before either, each
// of 32 bits (a negative one down to -2^31, never wrapped round to a small
// positive one); anything else, an empty prefix or a digit of the other base
// among them, is no number.
TEST(TapsimTest, NumbersAreDecimalOrHexOf32Bits) {
  const struct {
    const char *text;
    bool ok;
    uint32_t value = 0;
  } cases[] = {
      {"0", true, 0},
      {"4294967295", true, 0xFFFFFFFF},
      {"-1", true, 0xFFFFFFFF},
      {"0x1", true, 1},
      {"0X1F", true, 31},
      {"0xaF", true, 0xAF},
      {"0x9", true, 9},
      {"0xf", true, 15},
      {"0xA", true, 10},
      {"0xFFFFFFFF", true, 0xFFFFFFFF},
      {"-0x10", true, 0xFFFFFFF0},
      {"-2147483648", true, 0x80000000},
      {"-0x80000000", true, 0x80000000},
      {"-2147483649", false},
      {"-0xFFFFFFFF", false},
      {"-4294967295", false},
      {"007", true, 7},
      {"", false},
      {"-", false},
      {"0x", false},
      {"-0x", false},
      {"4294967296", false},
      {"0x100000000", false},
      {"12x", false},
      {"x1", false},
      {"00x1", false},
      {"0xg", false},
      {"0x:", false},
      {"0x@", false},
      {"0xG", false},
      {"0x`", false},
      {"--1", false},
  };
  for (const auto &c : cases) {
    uint32_t v = 12345;
    EXPECT_EQ(tapsim::parse_number(c.text, &v), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
  }
}

// A scenario line as words: a string's escapes, \x with two hex digits of
// either case; a line feed with its carriage return ends a line as well.
TEST(TapsimTest, ALineIsReadAsItsWords) {
  const std::vector<tapsim::Command> read =
      tapsim::parse_scenario("disk p \"\\x9f\\xaF\\x0A\\xFa\\x00\"\r\nrun 1\r\n");
  ASSERT_EQ(read.size(), 2u);
  ASSERT_EQ(read[0].words.size(), 3u);
  EXPECT_EQ(read[0].words[2].text, std::string("\x9f\xaf\x0a\xfa\x00", 5));
  EXPECT_TRUE(read[0].words[2].quoted);
  ASSERT_EQ(read[1].words.size(), 2u);
  EXPECT_EQ(read[1].words[1].text, "1");
  EXPECT_EQ(read[1].line, 2);
  // \x needs two digits; two at the line's end are two, what lacks is the
  // quote; a backslash at the line's end starts no escape
  const char *two_digits = "\\x needs two hex digits";
  for (const auto &[wrong, said] :
       {std::pair{"disk p \"\\x4", two_digits}, std::pair{"disk p \"\\x4\"", two_digits},
        std::pair{"disk p \"\\x\"", two_digits}, std::pair{"disk p \"\\xg1\"", two_digits},
        std::pair{"disk p \"\\x41", "string without its closing quote"},
        std::pair{"disk p \"\\", "unfinished escape in a string"}}) {
    try {
      tapsim::parse_scenario(wrong);
      ADD_FAILURE() << wrong << " was read";
    } catch (const tapsim::ScenarioError &e) {
      EXPECT_STREQ(e.what(), said) << wrong;
    }
  }
}

// With --strict every rule of the receiver that a plug-in broke is a failed
// expectation, told at the line that ran when it happened, naming the
// plug-in, with the tick; without it the same is a warning and the run
// passes. The fault fixture closes the handle of an open that failed, and
// here its file is missing.
TEST(TapsimTest, StrictTellsEveryViolationAsAFailure) {
  const std::string got =
      ": no receiver violation by FaultFixture (--strict), got FaultFixture "
      "called TAP_Hdd_Fclose with a handle that is not an open file at tick ";
  TapsimRun one = tapsim("load FaultFixture\n", "--strict");
  EXPECT_EQ(one.status, 1) << one.out;
  EXPECT_NE(one.out.find(".scn:1" + got + "0\n"), std::string::npos) << one.out;
  EXPECT_EQ(last_line(one.out), "0 passed, 1 failed");

  TapsimRun cases = tapsim(
      "case one\ntick 5\nload FaultFixture\nexpect ended FaultFixture\n"
      "case two\nload FaultFixture\nload FaultFixture\n",
      "--strict");
  EXPECT_EQ(cases.status, 1) << cases.out;
  EXPECT_NE(cases.out.find(".scn:3 [one]" + got + "5\n"), std::string::npos) << cases.out;
  EXPECT_NE(cases.out.find(".scn:6 [two]" + got + "0\n"), std::string::npos) << cases.out;
  EXPECT_NE(cases.out.find(".scn:7 [two]" + got + "0\n"), std::string::npos)
      << "both loads broke it: " << cases.out;
  EXPECT_EQ(last_line(cases.out), "1 passed, 3 failed");

  TapsimRun lax = tapsim("load FaultFixture\n");
  EXPECT_EQ(lax.status, 0) << lax.out;
  EXPECT_EQ(lax.out.find("FAILED"), std::string::npos) << lax.out;
  EXPECT_NE(lax.out.find("WARNING "), std::string::npos) << lax.out;
}

// A fault sweep names its mode and every kind of call it failed, in both
// modes and in the order the modes run.
TEST(TapsimTest, FaultSweepNamesItsModesAndKinds) {
  const char *kinds[] = {"TAP_MemAlloc",   "TAP_Hdd_Fopen", "TAP_Hdd_Fread", "TAP_Hdd_Fwrite",
                         "TAP_Hdd_Create", "open",          "read",          "lseek",
                         "write",          "dlsym"};
  TapsimRun r =
      tapsim("load Quorvel\nrun 1\nexpect loaded Quorvel\n", "--faults --faults-mode both");
  EXPECT_EQ(r.status, 0) << r.out;
  std::istringstream lines(r.out);
  std::string line;
  for (const char *mode : {"once", "from"}) {
    for (const char *kind : kinds) {
      ASSERT_TRUE(std::getline(lines, line)) << r.out;
      EXPECT_EQ(line.substr(0, line.find(':')), std::string(mode) + " " + kind) << r.out;
    }
    ASSERT_TRUE(std::getline(lines, line)) << r.out;
    EXPECT_EQ(line.rfind(std::string(mode) + ": faults injected: ", 0), 0u) << line;
  }
}

// Whatever cannot be run ends with status 2 and a message naming file and line,
// before any command has run.
// `load NAME` takes the built plug-in of that name, or else the file NAME or
// NAME.tap in the current folder.
TEST(TapsimTest, ANameThatNamesNoBuiltPluginIsLookedForHere) {
  const fs::path here =
      fs::temp_directory_path() / ("tapsim-test-here-" + std::to_string(getpid()));
  fs::create_directories(here);
  fs::copy_file(probe::fixture("TapProbe"), here / "Mine.tap");
  const std::string in_here = "cd '" + here.string() + "' &&";
  for (const char *name : {"Mine", "Mine.tap"}) {
    TapsimRun r = tapsim(std::string("load ") + name + "\nexpect loaded Mine\n", "", in_here);
    EXPECT_EQ(r.status, 0) << name << ": " << r.out;
  }
  TapsimRun none = tapsim("load Nowhere\n", "", in_here);
  EXPECT_EQ(none.status, 2) << none.out;
  EXPECT_NE(none.out.find("plug-in file not found: "), std::string::npos) << none.out;
  fs::remove_all(here);
}

// Every setting of the receiver is told as it is made, in the order of the
// scenario: the observers hear of them from the receiver alone.
TEST(TapsimTest, EverySettingIsToldAsMade) {
  TapsimRun story = tapsim(
      "clock 2024-03-01 12:00:00\nchannel 1 5 0x0004\nchannel 1 6 noinfo\nsignal 10\nstate 1 0\n"
      "playback on\nsvcstatus 0x100\nselectedcam 1\ndisk /ProgramFiles/a.txt \"ab\"\n",
      "--story");
  ASSERT_EQ(story.status, 0) << story.out;
  size_t at = 0;
  for (const char *line :
       {"the receiver's clock is set to 2024-03-01 12:00:00",
        "the viewer tunes to channel 1/5 (its record has the watch flag 0x0004)",
        "the viewer tunes to channel 1/6, which has no channel record",
        "the signal quality is now 10", "the receiver's state is now 1 0x0 (not normal viewing)",
        "playback: on", "the firmware's status word _svcStatus is now 0x00000100",
        "the firmware's selected CAM slot is now 1",
        "the file /ProgramFiles/a.txt is put on the disk: \"ab\""}) {
    at = story.out.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << " in\n" << story.out;
    if (at == std::string::npos) break;
  }
}

// What the viewer and the firmware do is told in the order it happened, with the
// words each event was sent with: a key, a status report, the request to stop.
TEST(TapsimTest, KeysBroadcastsAndRequestsAreToldAsSent) {
  const std::string text =
      "load Quorvel\nkey Red\nstatus 0x11000000\ntapcom 0x12345678 1 2 3 from=0x42 version=13\n"
      "stop\n";
  TapsimRun story = tapsim(text, "--story");
  ASSERT_EQ(story.status, 0) << story.out;
  size_t at = 0;
  for (const char *line :
       {"the viewer presses the key Red", "Quorvel lets the key pass",
        "the firmware reports the main service's status 0x11000000",
        "a TAPCOM request from the harness (caller 0x00000042) asks 0x12345678 to serve service "
        "0x00000001",
        "the answer: NoServer", "the firmware asks the plug-ins to stop",
        "Quorvel has ended (TAP_Exit)"}) {
    at = story.out.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << " in\n" << story.out;
    if (at == std::string::npos) break;
  }
  TapsimRun trace = tapsim(text, "--trace");
  ASSERT_EQ(trace.status, 0) << trace.out;
  for (const char *line : {"key Red pressed", "key 0x0100(0x0001003F, 0x00000000) -> Quorvel",
                           "status 0x0400(0x11000000, 0x00000000) -> Quorvel",
                           "tapcom request to 0x12345678: service 0x00000001, params 0x00000002 "
                           "0x00000003, caller 0x00000042, version 13",
                           "tapcom answer: status 1 (NoServer), return value 0",
                           "stop 0x0900(0x00000000, 0x00000000) -> Quorvel"})
    EXPECT_NE(trace.out.find(line), std::string::npos) << line << " in\n" << trace.out;
}

TEST(TapsimTest, ScenariosThatCannotRunEndWithStatusTwo) {
  struct Case {
    const char *text;
    int line;
    const char *message;
  } cases[] = {
      {"load Quorvel\nfrobnicate 3\n", 2, "unknown command"},
      {"tick 12x\n", 1, "tick: 12x is not a number; usage: tick N"},
      {"tick 0x100000000\n", 1, "tick: 0x100000000 does not fit in 32 bits"},
      {"disk /a \"unterminated\n", 1, "closing quote"},
      {"disk /a \"bad \\q escape\"\n", 1, "unknown escape"},
      {"expect log Start\n", 1, "double quotes"},
      {"key NoSuchKey\n", 1, "unknown key"},
      {"load NoSuchPlugin\n", 1, "not found"},
      {"load Quorvel\nfirmware without _svcStatus\n", 2, "before the first load"},
      {"playback maybe\n", 1, "playback"},
      {"run\n", 1, "run: 1 argument expected, got 0; usage: run N"},
      {"run -5\n", 1, "run: -5 is negative, expected 0 or more; usage: run N"},
      {"disk ../outside \"x\"\n", 1, "cannot write"},
      {"disk /ProgramFiles \"x\"\n", 1, "disk: cannot write /ProgramFiles"},
      {"mkdir ../outside\n", 1, "mkdir: cannot create"},
      {"disk /a \"x\"\nmkdir /a/b\n", 2, "mkdir: cannot create /a/b"},
      {"disk-sparse ../outside 10\n", 1, "disk-sparse: cannot extend"},
      {"disk-sparse / 10\n", 1, "disk-sparse: cannot extend"},
      {"disk /a \"x\"\ndisk-sparse /a/b 10\n", 2, "disk-sparse: cannot extend /a/b"},
      {"load Quorvel\nuse\n", 2, "use: one file; usage: use FILE"},
      {"use tapsim-test-no-such-file.scn\n", 1, "use: cannot read"},
      {"use /\n", 1, "use: cannot read /: a folder, not a scenario file"},
      // each command takes exactly what its usage says: one word short or one too many
      {"disk /a\n", 1, "disk: 2 arguments expected, got 1"},
      {"disk /a \"x\" \"y\"\n", 1, "disk: 2 arguments expected, got 3"},
      {"mkdir /a /b\n", 1, "mkdir: 1 argument expected, got 2"},
      {"remove /a /b\n", 1, "remove: 1 argument expected, got 2"},
      {"clock 2024-01-01\n", 1, "clock: 2 arguments expected, got 1"},
      {"clock 2024-01-01 00:00:00 x\n", 1, "clock: 2 arguments expected, got 3"},
      {"tick 1 2\n", 1, "tick: 1 argument expected, got 2"},
      {"sysid 1 2\n", 1, "sysid: 1 argument expected, got 2"},
      {"memfail 1 2\n", 1, "memfail: 1 argument expected, got 2"},
      {"fwdat\n", 1, "fwdat: no PATH"},
      {"firmware\n", 1, "firmware: without, then the symbols"},
      {"firmware without\n", 1, "firmware without: no symbol named"},
      {"firmware without nosuchsymbol _svcStatus\n", 1, "unknown symbol nosuchsymbol"},
      // what an expectation can never see: a third reset routine, a terminal past the last,
      // an expectation of no name in the table
      {"expect reset Cam_Reset 0\n", 1,
       "expect reset: the routine is Cam_ForcedReset or Cam_Init, not Cam_Reset"},
      {"expect pts 1001 \"\"\n", 1, "expect pts: terminal number too large: 1001"},
      // a slip of one letter or two gets the name it missed; what is no slip gets none
      {"laod Quorvel\n", 1, "unknown command: laod; did you mean load?\n"},
      {"Idle\n", 1, "unknown command: Idle; did you mean idle?\n"},
      {"tapcmo 1 2\n", 1, "unknown command: tapcmo; did you mean tapcom?\n"},
      {"frobnicate 3\n", 1, "unknown command: frobnicate\n"},
      {"sue x.scn\n", 1, "unknown command: sue; did you mean use?\n"},
      {"expect no-rest\n", 1, "(tapsim --help tells more); did you mean expect no-reset?\n"},
      {"expect lgo \"x\"\n", 1, "(tapsim --help tells more); did you mean expect log?\n"},
      {"expect frob\n", 1, "unknown expectation: expect frob; expect reset, no-reset, "},
      {"disk /a \"\\x4\"\n", 1, "\\x needs two hex digits"},
      {"disk /a \"\\x4g\"\n", 1, "\\x needs two hex digits"},
      {"memfail 0x80000000\n", 1, "memfail: 0x80000000 is too many"},
      // a second row from one file has a name of its own, which the other commands use
      {"load Quorvel\nload Quorvel\n", 2, "load: Quorvel is resident already (row 0)"},
      {"load Quorvel\nload Quorvel as Q\nload Quorvel.tap\n", 3,
       "load: Quorvel is resident already (row 0)"},
      {"load Quorvel as Q\nload TestQuorvel_TAPCOM as Q.tap\n", 2,
       "load: Q is resident already (row 0)"},
      {"load Quorvel as\n", 1,
       "load: 1 or 3 arguments expected, got 2; usage: load NAME or "
       "load FILE as NAME"},
      {"load Quorvel like Q\n", 1, "load: FILE as NAME, not Quorvel like Q"},
      {"load Quorvel as a/b\n", 1, "load: as a name, not a path: \"a/b\""},
      {"load Quorvel as Q x\n", 1, "load: 1 or 3 arguments expected, got 4"},
      {"load Quorvel as Q\nexpect loaded Quorvel\n", 2, "no load of Quorvel"},
      {"logfile /a.log 8\n", 1, "logfile: stamp=N after the path, not 8; usage: logfile PATH"},
      {"logfile /a.log \"stamp=8\"\n", 1, "logfile: stamp=N after the path, not \"stamp=8\""},
      {"logfile /a.log stamp=\n", 1, "logfile: stamp= takes a width of 0 to 4096 characters, not "},
      {"logfile /a.log stamp=-1\n", 1, "stamp= takes a width of 0 to 4096 characters, not -1"},
      {"logfile /a.log stamp=4097\n", 1, "stamp= takes a width of 0 to 4096 characters, not 4097"},
      {"logfile /a.log stamp=8 x\n", 1, "logfile: 1 to 2 arguments expected, got 3"},
  };
  for (const Case &c : cases) {
    TapsimRun r = tapsim(c.text);
    EXPECT_EQ(r.status, 2) << c.text << r.out;
    EXPECT_NE(r.out.find(".scn:" + std::to_string(c.line) + ":"), std::string::npos)
        << c.text << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.text << r.out;
  }
  // the commands' smallest forms are taken: a firmware file of no record, one symbol hidden
  // and their largest: every call of TAP_MemAlloc failed, the last terminal
  TapsimRun least = tapsim(
      "fwdat /ProgramFiles/none.dat\nfirmware without _svcStatus\nmemfail 0x7FFFFFFF\n"
      "expect pts 1000 \"\"\n");
  EXPECT_EQ(least.status, 0) << least.out;
  // a syntax error late in the file stops the run before the first command
  TapsimRun late = tapsim("load Quorvel\nrun 10\ntick zz\n", "--trace");
  EXPECT_EQ(late.status, 2);
  EXPECT_EQ(late.out.find("load Quorvel"), std::string::npos) << late.out;
}

// What stops a command of a used file is told at that file's line, with the
// line of the use that brought it in: a syntax error, a command that cannot
// run, a plug-in that crashes.
TEST(TapsimTest, WhatStopsAUsedCommandNamesTheUsedFileAndTheUse) {
  const std::string used = "tapsim-test-used-" + std::to_string(getpid()) + ".scn";
  struct Case {
    const char *used_text;
    int status, line;
    const char *message;
  } cases[] = {
      {"tick 1\ndisk /a \"x\n", 2, 2, "string without its closing quote"},
      {"tick 1\ntick zz\n", 2, 2, "tick: zz is not a number"},
      {"tick 1\n\ndisk ../outside \"x\"\n", 2, 3, "disk: cannot write ../outside"},
      {"load CrashInEvent\ncontrol 5\n", 3, 2, "plug-in CrashInEvent crashed: SIGABRT"},
  };
  for (const Case &c : cases) {
    std::ofstream(fs::temp_directory_path() / used, std::ios::binary) << c.used_text;
    TapsimRun r = tapsim("# the use is on line 2\nuse " + used + "\nrun 1\n");
    EXPECT_EQ(r.status, c.status) << c.used_text << r.out;
    const std::string place = used + ":" + std::to_string(c.line) + " (from ";
    EXPECT_NE(r.out.find(place), std::string::npos) << c.used_text << r.out;
    EXPECT_NE(r.out.find(".scn:2): " + std::string(c.message)), std::string::npos)
        << c.used_text << r.out;
  }
  fs::remove(fs::temp_directory_path() / used);
}

// Whatever else a step throws (a subscriber of the receiver's events that
// runs out of memory, say) ends the run with status 2, at the step's line,
// with what it counted so far; the cases after it do not run.
TEST(TapsimTest, WhatElseAStepThrowsEndsTheRunAtItsLine) {
  struct Refuser : tapsim::Subscriber {
    void on(const tapsim::Event &e) override {
      if (auto *t = std::get_if<tapsim::event::TickSet>(&e.body); t && t->tick == 7)
        throw std::runtime_error("out of memory");
    }
  } refuser;
  const fs::path dir = fs::temp_directory_path();
  const std::string used = "tapsim-test-refused-" + std::to_string(getpid()) + ".scn";
  std::ofstream(dir / used, std::ios::binary) << "expect no-reset\ntick 7\nexpect no-reset\n";
  const std::string main_file = (dir / "main.scn").string();
  struct Case {
    std::string text;
    int passed, line;
    std::string place;
  } cases[] = {
      {"tick 1\nexpect no-reset\ntick 7\nexpect no-reset\n", 1, 3, ""},
      {"case a\nexpect no-reset\ncase b\ntick 1\ntick 7\ncase c\nexpect no-reset\n", 1, 5, ""},
      {"tick 1\nuse " + used + "\nexpect no-reset\n", 1, 2,
       (dir / used).string() + ":2 (from " + main_file + ":2)"},
  };
  for (const Case &c : cases) {
    tapsim::Receiver::Options o;
    o.bin_dir = TAPSIM_BIN_DIR;
    tapsim::CaseHooks hooks;
    hooks.begin = [&](tapsim::Receiver &rx, const tapsim::Case &) { rx.subscribe(&refuser); };
    std::FILE *quiet = std::fopen("/dev/null", "w");
    tapsim::RunResult r = tapsim::run_cases(
        main_file, tapsim::split_cases(tapsim::read_scenario(main_file, c.text)), o, quiet, hooks);
    std::fclose(quiet);
    EXPECT_EQ(r.status, 2) << c.text;
    EXPECT_EQ(r.passed, c.passed) << c.text;
    EXPECT_EQ(r.failed, 0) << c.text;
    EXPECT_EQ(r.error_line, c.line) << c.text;
    EXPECT_EQ(r.error_place, c.place) << c.text;
    EXPECT_EQ(r.error, "the receiver cannot go on: out of memory") << c.text;
  }
  fs::remove(dir / used);
}

// A plug-in name that no load of its case names would make a check pass or
// do nothing; wherever it stands, the scenario is refused before it runs.
// A byte-order mark at the start of a file is no part of its first command,
// and the file - is standard input.
TEST(TapsimTest, ByteOrderMarkAndStandardInput) {
  TapsimRun bom = tapsim(
      "\xEF\xBB\xBF"
      "load Quorvel\nexpect loaded Quorvel\n");
  EXPECT_EQ(bom.status, 0) << bom.out;
  TapsimRun inner = tapsim(
      "load Quorvel\n\xEF\xBB\xBF"
      "expect loaded Quorvel\n");
  EXPECT_EQ(inner.status, 2) << "only at the start of the file: " << inner.out;

  std::string cmd = "printf 'load Quorvel\\nexpect ended Quorvel\\n' | " +
                    std::string(TAPSIM_BIN_DIR) + "/tapsim - 2>&1";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 1) << out;
  }
  EXPECT_NE(out.find("FAILED -:2: Quorvel ended, got loaded"), std::string::npos) << out;
}

// A read that fails part-way gives its reason, not the scenario cut short:
// the read calls of the receiver's own are made to fail after the first.
ssize_t reads_then_fails(int, void *buf, size_t n) {
  static int calls = 0;
  if (calls++ % 2 == 1) {
    errno = EIO;
    return -1;
  }
  const char part[] = "load Quorvel\n";
  const size_t k = std::min(n, sizeof part - 1);
  std::memcpy(buf, part, k);
  return static_cast<ssize_t>(k);
}
ssize_t interrupted_once(int fd, void *buf, size_t n) {
  static bool interrupted = false;
  if (!interrupted) {
    interrupted = true;
    errno = EINTR;
    return -1;
  }
  return read(fd, buf, n);
}

TEST(TapsimTest, AReadThatFailsIsNoScenario) {
  std::string text = "untouched";
  EXPECT_EQ(tapsim::read_whole(-1, &text, reads_then_fails), "Input/output error");
  EXPECT_EQ(text, "untouched") << "nothing of what was read before the error";
  // an interrupted read is tried again
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "tick 1\n", 7), 7);
  close(fds[1]);
  EXPECT_EQ(tapsim::read_whole(fds[0], &text, interrupted_once), "");
  close(fds[0]);
  EXPECT_EQ(text, "tick 1\n");
  // a used file whose first read fails (the command line check has the scenario file)
  TapsimRun used = tapsim("load Quorvel\nuse /proc/self/mem\nexpect loaded Quorvel\n");
  EXPECT_EQ(used.status, 2) << used.out;
  EXPECT_NE(used.out.find(".scn:2: use: cannot read /proc/self/mem: Input/output error"),
            std::string::npos)
      << used.out;
  EXPECT_EQ(used.out.find("passed"), std::string::npos) << used.out;
  // a file of the disk that an expectation reads, whose read fails: no
  // judgement on what it gave before
  const fs::path disk = fs::temp_directory_path() / ("tapsim-unread-" + std::to_string(getpid()));
  fs::remove_all(disk);
  fs::create_directories(disk);
  fs::create_symlink("/proc/self/mem", disk / "unread.txt");
  for (const char *expect : {"expect file /unread.txt \"\"\n", "expect no-file /unread.txt\n"}) {
    TapsimRun r = tapsim(expect, "--disk " + disk.string());
    EXPECT_EQ(r.status, 2) << expect << r.out;
    EXPECT_NE(r.out.find("cannot read /unread.txt: Input/output error"), std::string::npos)
        << expect << r.out;
  }
  fs::remove_all(disk);
}

TEST(TapsimTest, PluginNamesMustBeLoadedInTheirCase) {
  struct Case {
    const char *text;
    int line;
  } cases[] = {
      {"load Quorvel\nunload Quorvl\n", 2},
      {"load Quorvel\nexpect loaded quorvel\n", 2},
      {"expect ended Quorvel\n", 1},
      {"load Quorvel\nrun 1\nexpect reset Cam_ForcedReset 0 by TestQuorvel_TAPCOM\n", 3},
      {"load Quorvel\nexpect memory Quorve 0\n", 2},
      {"load Quorvel\ncase b\nexpect loaded Quorvel\n", 3},
      {"case a\nexpect loaded Quorvel\ncase b\nload Quorvel\n", 2},
  };
  for (const Case &c : cases) {
    TapsimRun r = tapsim(c.text, "--trace");
    EXPECT_EQ(r.status, 2) << c.text << r.out;
    EXPECT_NE(r.out.find(".scn:" + std::to_string(c.line) + ": no load of"), std::string::npos)
        << c.text << r.out;
    EXPECT_EQ(r.out.find("load Quorvel (TAP ID"), std::string::npos) << "nothing ran: " << r.out;
  }
  // a load anywhere in the case counts, a path or .tap names the same plug-in
  TapsimRun ok =
      tapsim("expect ended Quorvel\nload Quorvel.tap\nexpect loaded Quorvel\nunload Quorvel\n");
  EXPECT_EQ(ok.status, 0) << ok.out;
  // case lines that cannot be folders or say nothing
  for (const char *bad : {"case\n", "case a b\n", "case a/b\n", "case ..\n", "case a\ncase a\n"}) {
    TapsimRun r = tapsim(bad);
    EXPECT_EQ(r.status, 2) << bad << r.out;
  }
}

// With --disk DIR the commands before the first case use DIR, a named case
// DIR/NAME, each as it finds it.
TEST(TapsimTest, EveryCaseHasItsOwnDiskFolder) {
  std::string dir = fs::temp_directory_path() / ("tapsim-cases-" + std::to_string(getpid()));
  fs::remove_all(dir);
  TapsimRun r = tapsim(
      "disk /top \"0\"\n"
      "case one\ndisk /mine \"1\"\nexpect no-file /top\n"
      "case two\nexpect no-file /mine\nload Quorvel\n",
      "--disk " + dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_regular_file(dir + "/top"));
  EXPECT_TRUE(fs::is_regular_file(dir + "/one/mine"));
  EXPECT_TRUE(fs::is_directory(dir + "/one/ProgramFiles/Settings"));
  EXPECT_TRUE(fs::is_regular_file(dir + "/two/ProgramFiles/Quorvel.tap"));
  EXPECT_FALSE(fs::exists(dir + "/two/mine"));
  // a second run finds each case's folder as the first one left it
  TapsimRun again = tapsim("case one\nexpect file /mine \"1\"\n", "--disk " + dir);
  EXPECT_EQ(again.status, 0) << again.out;
  fs::remove_all(dir);
}

// A write the host's disk refuses at the end (a device that is full) is no
// file written, and the disk's root is no path a command may remove.
TEST(TapsimTest, TheDiskReportsAFailedWriteAndKeepsItsRoot) {
  std::string dir = fs::temp_directory_path() / ("tapsim-disk-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::create_symlink("/dev/full", dir + "/full");
  TapsimRun full = tapsim("disk /full \"x\"\n", "--disk " + dir);
  EXPECT_EQ(full.status, 2) << full.out;
  EXPECT_NE(full.out.find("disk: cannot write /full"), std::string::npos) << full.out;
  TapsimRun root = tapsim("disk /a \"x\"\nremove /\nexpect file /a \"x\"\n", "--disk " + dir);
  EXPECT_EQ(root.status, 0) << root.out;
  fs::remove_all(dir);
}

// Without a standard input the first file opened is descriptor 0, a file as
// any other: the disk's, and the first terminal the watchdog writes to.
TEST(TapsimTest, WithoutAStandardInputDescriptorZeroIsAFileLikeAnyOther) {
  const std::string line = "2024-03-01 12:00:00 \\x00Quorvel\\x00: \\x00";
  TapsimRun closed = tapsim(
      "disk /y \"y\"\nexpect file /y \"y\"\n"
      "disk-sparse /x 10\nexpect size /x 10\n"
      "disk /ProgramFiles/Settings/Quorvel/Quorvel.ini \"Debug=1\\r\\n\"\n"
      "clock 2024-03-01 12:00:00\nload Quorvel\nexpect pts 0 \"" +
          line + "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 25\\n\\x00" +
          line + "svcStatus Err Main 0\\n\\x00" + line + "svcStatus Err Sub 0\\n\\x00\"\n",
      "", "0<&-");
  EXPECT_EQ(closed.status, 0) << closed.out;
}

// Every case has a fresh temporary disk, removed when the case ends, however
// TMPDIR names its folder: none is left, and no case runs out of them.
TEST(TapsimTest, TemporaryDisksGoCaseAfterCaseWhateverTmpdirSays) {
  std::string dir = fs::temp_directory_path() / ("tapsim-tmpdir-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir + "/sub");
  std::string cases;
  for (int i = 0; i < 12; ++i) cases += "case c" + std::to_string(i) + "\ndisk /a \"x\"\n";
  for (const std::string &tmp : {dir + "/.", dir + "/sub/..", dir + "//sub"}) {
    TapsimRun r = tapsim(cases, "", "TMPDIR=" + tmp);
    EXPECT_EQ(r.status, 0) << tmp << "\n" << r.out;
    std::vector<std::string> left;
    for (const auto &e : fs::recursive_directory_iterator(dir)) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<std::string>{dir + "/sub"}) << tmp;
  }
  fs::remove_all(dir);
}

TEST(TapsimTest, NumbersAndStringsOfTheLanguage) {
  // -2, 0xFFFFFFFE and 4294967294 are one 32-bit value
  TapsimRun r = tapsim(
      "load TapProbe\n"
      "control -2\nexpect result 0xFFFFFFFE\n"
      "control 4294967294\nexpect result -2\n"
      "disk /ProgramFiles/x \"a\\tb\\r\\n\\\\\\\"\\x00\\xff # not a comment\" # a comment\n"
      "expect file /ProgramFiles/x \"a\\tb\\r\\n\\\\\\\"\\x00\\xFF # not a comment\"\n"
      // a key's name in any case, or its constant's (the probe answers with the key's code)
      "key red\nexpect result 0x1003F\nkey rkey_newf1\nexpect result 0x1003F\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(last_line(r.out), "5 passed, 0 failed");
}

TEST(TapsimTest, TraceLinesStartWithTheTickAndNameTheActions) {
  TapsimRun r =
      tapsim("load Quorvel\nstatus 0x11000000\nrun 501\ntapcom 0x8E0AFFFF 7\n", "--trace");
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream lines(r.out);
  std::string line;
  int traced = 0;
  bool reset = false, tapcom = false, load = false;
  while (std::getline(lines, line)) {
    if (line == last_line(r.out)) break;
    ++traced;
    unsigned tick;
    EXPECT_EQ(std::sscanf(line.c_str(), "%u", &tick), 1) << line;
    reset |= line.find("Cam_ForcedReset(0)") != std::string::npos;
    tapcom |= line.find("status 3 (Rejected)") != std::string::npos;
    load |= line.find("load Quorvel") != std::string::npos;
  }
  EXPECT_GT(traced, 500);  // an event line for every idle event
  EXPECT_TRUE(reset && tapcom && load) << r.out.substr(0, 2000);
}

// A plug-in file that is not one, a file without __TAP_Init_, a full table:
// refused with a message, nothing else changed.
class LoaderTest : public probe::ProbeTest {};

TEST_F(LoaderTest, RefusesWhatItCannotLoadAndChangesNothing) {
  std::string err;
  std::string junk = rx().work_dir() + "/Junk.tap";
  std::ofstream(junk) << "not an ELF file";
  EXPECT_LT(rx().load(junk, &err), 0);
  EXPECT_NE(err.find("cannot load"), std::string::npos) << err;
  EXPECT_FALSE(rx().read_file("/ProgramFiles/Junk.tap")) << "the refused file stays off the disk";
  // libtap.so is a shared object, but no plug-in
  EXPECT_LT(rx().load(std::string(TAPSIM_BIN_DIR) + "/libtap.so", &err), 0);
  EXPECT_NE(err.find("__TAP_Init_"), std::string::npos) << err;
  EXPECT_EQ(rx().rows().count(), 1);

  for (int i = 1; i < 16; ++i) ASSERT_GE(load_probe_copy("P" + std::to_string(i), 0x100 + i), 0);
  EXPECT_EQ(rx().rows().count(), 16);
  EXPECT_LT(rx().load("Quorvel", &err), 0);
  EXPECT_NE(err.find("full"), std::string::npos) << err;
  EXPECT_EQ(rx().rows().count(), 16);
  EXPECT_FALSE(rx().loaded("Quorvel"));
}

// Two loads of one file are two plug-ins with state of their own, both
// identified by the file on the disk.
TEST_F(LoaderTest, EveryLoadHasItsOwnState) {
  int second = load(probe::fixture("TapProbe"));
  ASSERT_GT(second, row);
  *sym<int>("probe_event_count") = 0;
  *sym<int>("probe_event_count", second) = 0;
  rx().deliver(second, 0x1234, 1, 2);
  EXPECT_EQ(*sym<int>("probe_event_count"), 0);
  EXPECT_EQ(*sym<int>("probe_event_count", second), 1);
  EXPECT_EQ(rx().rows().tap_id(second), probe::kProbeId);
}

// The plug-ins' own C library calls reach the simulated disk and terminals
// and nothing of the host.
TEST_F(LoaderTest, PluginFilesStayInsideTheDisk) {
  using OpenAbs = decltype(&ELFOpenAbsFile);
  rx().write_file("/ProgramFiles/inside.bin", std::string(64, 'x'));
  EXPECT_EQ(call<OpenAbs>("ELFOpenAbsFile", "/mnt/hd/ProgramFiles/inside.bin"), 1);
  call<decltype(&ELFCleanup)>("ELFCleanup");
  for (const char *outside :
       {"/etc/passwd", "/mnt/hd/../../../../etc/passwd", "/mnt/hd/ProgramFiles/../../etc/passwd",
        "/mnt/hdx/etc/passwd", "/dev/pts/7", "/dev/ptmx"}) {
    EXPECT_EQ(call<OpenAbs>("ELFOpenAbsFile", outside), 0) << outside;
    call<decltype(&ELFCleanup)>("ELFCleanup");
  }
  EXPECT_EQ(rx().open_descriptors(), 0);
}

// Every file routine of the plug-ins names its file through this: a path of
// the disk, taken from the root or the plug-in's folder, or nothing where it
// would climb above the root.
TEST_F(LoaderTest, TapPathsResolveOnTheDisk) {
  struct Case {
    const char *path, *cwd;
    std::optional<std::string> want;
  } cases[] = {
      {"Quorvel.ini", "/ProgramFiles/Settings", "/ProgramFiles/Settings/Quorvel.ini"},
      {"/ProgramFiles//Settings/", "/DataFiles", "/ProgramFiles/Settings"},
      {"./a/./b/../c", "/x", "/x/a/c"},
      {"..", "/ProgramFiles/Settings", "/ProgramFiles"},
      {"../..", "/ProgramFiles", std::nullopt},
      {"/..", "/ProgramFiles", std::nullopt},
      {"a/../..", "", std::nullopt},
      {"/", "/ProgramFiles", ""},
      {"", "/ProgramFiles/Settings", "/ProgramFiles/Settings"},
      {"...", "/", "/..."},
      {"a..", "/b", "/b/a.."},
  };
  for (const Case &c : cases)
    EXPECT_EQ(tapsim::Disk::resolve(c.path, c.cwd), c.want) << c.path << " in " << c.cwd;
}

TEST_F(LoaderTest, TapPathsCannotLeaveTheDisk) {
  auto chdir_fw =
      reinterpret_cast<dword (**)(const char *)>(dlsym(RTLD_DEFAULT, "TAP_Hdd_ChangeDir"));
  auto exist_fw = reinterpret_cast<int (**)(const char *)>(dlsym(RTLD_DEFAULT, "TAP_Hdd_Exist"));
  ASSERT_TRUE(chdir_fw && exist_fw);
  std::string host_parent = fs::path(rx().disk_dir()).parent_path().string();
  struct Case {
    const char *path;
    bool ok;
  } cases[] = {
      {"/ProgramFiles/Settings", true}, {"..", true},        {"/..", false},
      {"/ProgramFiles/../..", false},   {"../../..", false}, {"/ProgramFiles/./Settings/..", true},
      {"NoSuchFolder", false},
  };
  for (const Case &c : cases) {
    dword got = 1;
    rx().as_plugin(row, [&] {
      (*chdir_fw)("/ProgramFiles");
      got = (*chdir_fw)(c.path);
    });
    EXPECT_EQ(got, c.ok ? 1u : 0u) << c.path;
  }
  int seen = 1;
  rx().as_plugin(row, [&] {
    seen = (*exist_fw)(("../../" + fs::path(host_parent).filename().string()).c_str());
  });
  EXPECT_EQ(seen, 0);
}

// Scenario lines run against a receiver whose probe did what no scenario
// command can make a plug-in do (print on the console, break a rule of the
// receiver), and their settings seen from inside the probe.
class ScenarioOnProbeTest : public probe::ProbeTest {
 protected:
  struct Ran {
    tapsim::RunResult result;
    std::string out;  // the FAILED lines
  };
  Ran run_lines(const std::string &text) {
    tapsim::Case k;
    k.commands = tapsim::parse_scenario(text);
    for (const tapsim::Command &c : k.commands) k.steps.push_back(tapsim::parse_command(c, k));
    char *buf = nullptr;
    size_t len = 0;
    std::FILE *out = open_memstream(&buf, &len);
    tapsim::ScenarioRunner runner(rx(), "t.scn");
    Ran ran{runner.run(k, out), {}};
    std::fclose(out);
    ran.out.assign(buf, len);
    std::free(buf);
    return ran;
  }
  template <class Fn>
  Fn routine(const char *name) {
    auto p = reinterpret_cast<Fn *>(dlsym(RTLD_DEFAULT, name));
    EXPECT_TRUE(p && *p) << name;
    return *p;
  }
  void print(const char *text) {
    auto tap_print = routine<int (*)(const char *, ...)>("TAP_Print");
    rx().as_plugin(row, [&] { tap_print("%s", text); });
  }
  // The probe frees a block it never had.
  void free_what_it_does_not_hold() {
    auto tap_free = routine<void (*)(void *)>("TAP_MemFree");
    static int not_a_block;
    rx().as_plugin(row, [&] { tap_free(&not_a_block); });
  }
  void TearDown() override {}  // the violations are what some of these tests look at
};

TEST_F(ScenarioOnProbeTest, ConsoleAndViolationExpectationsReadEachItemOnce) {
  print("one\n");
  print("two\n");
  free_what_it_does_not_hold();
  struct Case {
    const char *lines;
    int passed, failed;
    std::vector<std::string> said;  // in this order
  } cases[] = {
      {"expect console \"one\\n\"\nexpect console \"two\\n\"\n", 2, 0, {}},
      // a wrong one consumes its line: the next is compared with the next
      {"expect console \"one\"\nexpect console \"two\\n\"\n",
       1,
       1,
       {"FAILED t.scn:1: console \"one\", got \"one\\n\""}},
      {"expect console \"two\\n\"\n", 0, 1, {"FAILED t.scn:1: console \"two\\n\", got \"one\\n\""}},
      {"expect console \"one\\n\"\nexpect console \"two\\n\"\nexpect console \"\"\n",
       2,
       1,
       {"FAILED t.scn:3: console \"\", got no further output"}},
      // a violation is reported once, then the expectation holds again
      {"expect no-violation\nexpect no-violation\n",
       1,
       1,
       {"FAILED t.scn:1: no violation, got TapProbe called TAP_MemFree with a block that it does "
        "not hold\n"}},
  };
  for (const Case &c : cases) {
    Ran ran = run_lines(c.lines);
    EXPECT_EQ(ran.result.passed, c.passed) << c.lines << ran.out;
    EXPECT_EQ(ran.result.failed, c.failed) << c.lines << ran.out;
    size_t at = 0;
    for (const std::string &line : c.said) {
      at = ran.out.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << " in\n" << ran.out;
    }
    if (c.said.empty()) {
      EXPECT_EQ(ran.out, "") << c.lines;
    }
  }
}

// What --trace tells of what the plug-ins did: each event they answered by
// its name, their console output, a rule of the receiver broken, a call
// failed on purpose, a TAPCOM answer that is not the block, and terminal
// bytes that would break the line, each on one line.
TEST_F(ScenarioOnProbeTest, TheTraceTellsWhatThePlugInsDidOneLineEach) {
  char *buf = nullptr;
  size_t len = 0;
  std::FILE *out = open_memstream(&buf, &len);
  tapsim::TracePrinter trace(out);
  rx().subscribe(&trace);
  print("said \"hi\"\n\n");
  free_what_it_does_not_hold();
  auto alloc = routine<void *(*)(dword)>("TAP_MemAlloc");
  auto tap_free = routine<void (*)(void *)>("TAP_MemFree");
  const uint64_t second = rx().fault_calls(tapsim::FaultKind::MemAlloc) + 2;
  rx().fail_call(tapsim::FaultKind::MemAlloc, second);
  rx().as_plugin(row, [&] {
    void *blocks[] = {alloc(8), alloc(8), alloc(8)};
    for (void *b : blocks) tap_free(b);
  });
  *sym<dword>("probe_answer") = 5;
  rx().tapcom(probe::kProbeId, 1, 0, 0, 0xABCD, 14);
  rx().event(EVT_IDLE, 0);
  rx().event(EVT_TAPCOM_CONTROL, 3);
  rx().event(0x1234, 5, 6);
  LIB(PrintNet)("a\\b\"c\n\x01\x1f ~\x7f");
  rx().unsubscribe(&trace);
  std::fclose(out);
  const std::string text(buf, len);
  std::free(buf);
  const std::string injected =
      "  fault injected: call " + std::to_string(second) + " of TAP_MemAlloc fails\n";
  for (const char *line : {
           "  console: said \"hi\"\n",
           "  VIOLATION TapProbe called TAP_MemFree with a block that it does not hold\n",
           injected.c_str(),
           "  tapcom 0x0FFF(block, 0x00000000) -> TapProbe returned 0x00000005\n",
           // each event by its name, one the trace has no name for as an event
           "  idle 0x0000(0x00000000, 0x00000000) -> TapProbe returned 0x00000005\n",
           "  control 0x0B00(0x00000003, 0x00000000) -> TapProbe returned 0x00000005\n",
           "  event 0x1234(0x00000005, 0x00000006) -> TapProbe returned 0x00000005\n",
           // printable from the blank to the tilde, the rest escaped
           "  pts 0: \"a\\\\b\\\"c\\n\\x01\\x1f ~\\x7f\\x00\"\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  EXPECT_EQ(rx().violations().size(), 1u) << "only the one broken on purpose";
}

// chdir-ok and memfail, as the probe's calls of the firmware see them.
TEST_F(ScenarioOnProbeTest, ChdirOkAndMemfailChangeWhatTheFirmwareAnswers) {
  auto change_dir = routine<dword (*)(const char *)>("TAP_Hdd_ChangeDir");
  auto alloc = routine<void *(*)(dword)>("TAP_MemAlloc");
  auto tap_free = routine<void (*)(void *)>("TAP_MemFree");
  struct ChdirCase {
    const char *line;
    dword ok, failed;
  } chdirs[] = {{"chdir-ok 7\n", 7, 0}, {"chdir-ok 0\n", 0, 1}, {"chdir-ok 1\n", 1, 0}};
  for (const ChdirCase &c : chdirs) {
    EXPECT_EQ(run_lines(c.line).result.failed, 0);
    dword ok = 99, failed = 99;
    rx().as_plugin(row, [&] {
      ok = change_dir("/ProgramFiles");
      failed = change_dir("NoSuchFolder");
    });
    EXPECT_EQ(ok, c.ok) << c.line;
    EXPECT_EQ(failed, c.failed) << c.line;
  }
  for (int n : {0, 1, 3}) {
    run_lines("memfail " + std::to_string(n) + "\n");
    std::vector<void *> got;
    rx().as_plugin(row, [&] {
      for (int i = 0; i < n + 1; ++i) got.push_back(alloc(16));
      for (void *b : got) tap_free(b);
    });
    for (int i = 0; i < n; ++i) EXPECT_EQ(got[i], nullptr) << "memfail " << n << ", call " << i;
    EXPECT_NE(got[n], nullptr) << "memfail " << n << ": the call after them";
  }
  EXPECT_TRUE(rx().violations().empty());
}

}  // namespace

namespace {

// A signal that ends the run while a plug-in's code runs: the receiver's own
// open, close and lseek stand in front of the C library's for the plug-ins,
// and the removal of the temporary folders must not go through them.
TEST(TapsimTest, ASignalInPluginCodeStillRemovesTheTemporaryFolders) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(sig);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipefd[0]);
      signal(sig, SIG_DFL);
      tapsim::remove_temp_dirs_on_signals();
      tapsim::Receiver::Options o;
      o.bin_dir = TAPSIM_BIN_DIR;
      tapsim::Receiver rx(o);
      const int row = rx.load("Quorvel", nullptr);
      const std::string dirs = rx.disk_dir() + "\n" + rx.work_dir() + "\n";
      if (row < 0 ||
          write(pipefd[1], dirs.data(), dirs.size()) != static_cast<ssize_t>(dirs.size()))
        _exit(3);
      close(pipefd[1]);
      rx.as_plugin(row, [&] { raise(sig); });
      _exit(4);  // not reached: the signal ends the process
    }
    close(pipefd[1]);
    std::string dirs;
    char buf[512];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) dirs.append(buf, n);
    close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    std::istringstream lines(dirs);
    int seen = 0;
    for (std::string d; std::getline(lines, d);) {
      ++seen;
      EXPECT_FALSE(fs::exists(d)) << d << " was left behind";
    }
    EXPECT_EQ(seen, 2);
  }
}

}  // namespace

long open_descriptors() {
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
}

// A file of the disk read for a scenario holds no descriptor afterwards.
TEST(TapsimTest, ADiskFileReadHoldsNoDescriptor) {
  const fs::path dir = fs::temp_directory_path() / ("tapsim-read-" + std::to_string(getpid()));
  fs::remove_all(dir);
  tapsim::Disk disk;
  disk.open(dir.string(), false);
  ASSERT_TRUE(disk.write_file("/a", "x"));
  const auto before = open_descriptors();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(disk.read_file("/a"), std::optional<std::string>("x"));
  EXPECT_EQ(open_descriptors(), before);
  fs::remove_all(dir);
}

// A fault sweep gives back what it opened for itself: a caller that sweeps
// again and again (a fuzzer, a long session) would run out of descriptors.
TEST(TapsimTest, AFaultSweepLeavesNoDescriptorOpen) {
  const std::vector<tapsim::Case> cases =
      tapsim::split_cases(tapsim::read_scenario("sweep.scn", "run 2\n"));
  std::FILE *out = std::fopen("/dev/null", "w");
  ASSERT_NE(out, nullptr);
  const auto before = open_descriptors();
  for (int round = 0; round < 2; ++round) {
    const tapsim::FaultSweep sweep =
        tapsim::run_fault_sweep("sweep.scn", cases, tapsim::Receiver::Options{}, out, {});
    EXPECT_EQ(sweep.failures, std::vector<std::string>{});
    EXPECT_EQ(open_descriptors(), before) << "after sweep " << round + 1;
  }
  std::fclose(out);
}
