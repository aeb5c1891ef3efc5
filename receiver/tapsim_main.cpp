// tapsim: runs a scenario file against the plug-ins in the stand-in receiver.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "receiver/faults.h"
#include "receiver/receiver.h"
#include "receiver/scenario.h"
#include "receiver/story.h"
#include "receiver/timeline.h"
#include "receiver/trace.h"

namespace {

// Printed to stdout for --help and to stderr after a usage error. It goes out through fputs or as
// a %s argument, not as a format, so a percent sign in it would print as it stands. A new option
// needs its text here and its branch in the loop of main.
const char kHelp[] =
    "usage: tapsim [--disk DIR] [--trace | --story] [--timeline FILE.svg] [--strict] SCENARIO.scn\n"
    "\n"
    "Runs SCENARIO.scn against plug-ins in the stand-in receiver.\n"
    "  --disk DIR       keep the simulated disk in DIR (created if missing)\n"
    "  --trace          print every observable action, each line starting with the tick\n"
    "  --story          the same in words, with tick and clock time; idle and status\n"
    "                   deliveries that changed nothing are left out\n"
    "  --timeline FILE  draw the run as an SVG picture on a time axis in seconds\n"
    "  --strict         count receiver violations (leaked descriptors, bad handles,\n"
    "                   unbalanced directory stack, _curTapTask not restored) as failures\n"
    "  --faults         run the scenario once to count the calls of TAP_MemAlloc,\n"
    "                   TAP_Hdd_Fopen, TAP_Hdd_Fread, TAP_Hdd_Fwrite, TAP_Hdd_Create,\n"
    "                   the plug-ins' open, read, lseek and write and their dlsym\n"
    "                   lookups in the firmware image, then once per call with that\n"
    "                   call failing; exit 1 unless every fault left no violation and\n"
    "                   no memory behind\n"
    "  --faults-mode once|from|both  once: the call fails and later ones work;\n"
    "                   from: it and every later call of its kind fail (default both)\n"
    "  --faults-sample N  at most N calls of each kind fail in turn: the first, the\n"
    "                   last and the rest drawn at random (default 0: every call)\n"
    "  --faults-seed S  the seed of that draw (default 1)\n"
    "  --faults-baseline-fails  the scenario fails expectations even without a fault\n"
    "  --help           this text\n"
    "\n"
    "Scenario commands (one a line; # starts a comment; numbers decimal or 0x hex):\n"
    "  disk PATH STRING            write the file PATH with the bytes of STRING\n"
    "  mkdir PATH                  create the folder PATH and missing parents\n"
    "  remove PATH                 delete the file or folder PATH\n"
    "  fwdat PATH SYSID=TYPE ...   write a firmware data file, one record per pair\n"
    "  firmware without NAME ...   hide firmware symbols from the plug-ins (before the first load)\n"
    "  firmware-unavailable        dlopen of the firmware image fails\n"
    "  clock YYYY-MM-DD HH:MM:SS   the receiver's local time now; 100 ticks a second\n"
    "  tick N                      set the tick counter\n"
    "  sysid N                     what TAP_GetSystemId reports\n"
    "  signal N                    what TAP_GetSignalQuality reports\n"
    "  channel TYPE NUM FLAGS      the current service and its channel record's flags word\n"
    "  channel TYPE NUM noinfo     the current service, without a channel record\n"
    "  state STATE SUBSTATE        what TAP_GetState reports\n"
    "  playback on|off|fail        something is played back; nothing; TAP_Hdd_GetPlayInfo fails\n"
    "  svcstatus WORD              the firmware's status word _svcStatus\n"
    "  selectedcam N               the firmware's selected slot _currentSelectedCam\n"
    "  pts N ... | pts none        which pseudo terminals /dev/pts/N exist\n"
    "  chdir-ok VALUE              what TAP_Hdd_ChangeDir returns on success\n"
    "  memfail N                   the next N calls of TAP_MemAlloc return null\n"
    "  disk-size BYTES             the disk holds BYTES bytes of files (0: no limit);\n"
    "                              TAP_Hdd_Fwrite writes what still fits\n"
    "  disk-sparse PATH BYTES      make the file PATH BYTES long without writing them\n"
    "  load NAME                   load a built plug-in (Quorvel, TestQuorvel_TAPCOM) or a file\n"
    "  unload NAME                 end the plug-in at once\n"
    "  run N                       N times: tick + 1, one idle event\n"
    "  wait N                      tick + N, no event\n"
    "  idle                        one idle event\n"
    "  status WORD                 service-status event 0x0400 with param1 WORD\n"
    "  key NAME | key CODE         key event 0x0100 (Red, V+, ... or a code)\n"
    "  stop                        stop event 0x0900\n"
    "  control N                   control event 0x0B00 with param1 N\n"
    "  event CODE P1 P2            any event\n"
    "  tapcom SERVER SERVICE [P1 [P2]] [from=ID] [version=V]   a TAPCOM request of the harness\n"
    "  logfile PATH                the file the log expectations read\n"
    "  faults-may-keep NAME fwdat PATH ...  under --faults NAME may end holding one block\n"
    "                              the size of a valid firmware data file at one of the PATHs\n"
    "  faults-may-keep NAME block BYTES ...  the same, a block of one of these sizes\n"
    "  faults-may-report \"TEXT\" ...  under --faults a receiver violation holding TEXT\n"
    "                              is accepted (not in the run without a fault)\n"
    "  case NAME                   a fresh receiver from here on (disk DIR/NAME with --disk)\n"
    "  expect reset ROUTINE SLOT [by NAME]  the next firmware reset call (made in NAME's row)\n"
    "  expect no-reset             no reset call left unexpected\n"
    "  expect log \"MESSAGE\"       the next log line without its time stamp\n"
    "  expect logline \"LINE\"      the next log line, whole\n"
    "  expect no-log               no log line left unexpected\n"
    "  expect pts N \"BYTES\"       the bytes written to /dev/pts/N since the last check\n"
    "  expect result VALUE         what the last handler returned\n"
    "  expect tapcom STATUS RETURN the answer of the last tapcom command\n"
    "  expect loaded NAME          the plug-in is resident\n"
    "  expect ended NAME           the plug-in is not resident\n"
    "  expect file PATH \"CONTENT\" the disk file has exactly that content\n"
    "  expect no-file PATH         the disk file does not exist\n"
    "  expect size PATH BYTES      the disk file is BYTES long\n"
    "  expect memory NAME BLOCKS   the plug-in holds that many TAP_MemAlloc blocks\n"
    "  expect fw-handles N         the plug-ins hold N firmware handles (dlopen of NULL)\n"
    "  expect console \"TEXT\"      the next TAP_Print output\n"
    "  expect no-violation         the receiver saw no fault since the last check\n"
    "\n"
    "Receiver defaults: tick 0; clock 2024-01-01 00:00:00; sysid 22010; signal 70;\n"
    "  channel 0 1 flags 0x0004 (watched); state 0 0x1F (normal viewing); playback off;\n"
    "  svcstatus 0; selectedcam 0; pts 0 only; chdir-ok 1; TAP_GetVersion 0x0114;\n"
    "  disk with /ProgramFiles and /ProgramFiles/Settings only.\n";

}  // namespace

// Reads the options, parses the whole scenario, then either hands it to the fault sweep or runs
// its cases with the chosen subscribers attached. The exit code is 0 when nothing failed, 1 when
// an expectation, a strict check or the sweep failed, and 2 when the command line, the scenario or
// an output file was the trouble.
int main(int argc, char **argv) {
  tapsim::Receiver::Options opt;
  std::string file;
  bool strict = false, story = false, faults = false, trace = false;
  tapsim::SweepPlan plan;
  // Both modes are set before the options are read, so the sweep uses them unless --faults-mode
  // narrows the list to one.
  plan.modes = {tapsim::FaultMode::Once, tapsim::FaultMode::From};
  std::string timeline_file;
  // An option that takes a value tests i + 1 < argc and consumes the next argument with ++i. As
  // the last argument, without its value, it matches none of those branches and falls through to
  // the one for unknown options: "tapsim a.scn --disk" ends with that message and exit code 2. The
  // test for a leading dash must therefore stay behind all the known options. Options may stand
  // before or after the scenario file.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--trace") {
      trace = true;
    } else if (a == "--story") {
      story = true;
    } else if (a == "--timeline" && i + 1 < argc) {
      timeline_file = argv[++i];
    } else if (a == "--strict") {
      strict = true;
    } else if (a == "--faults") {
      faults = true;
    } else if (a == "--faults-mode" && i + 1 < argc) {
      std::string m = argv[++i];
      if (m == "once")
        plan.modes = {tapsim::FaultMode::Once};
      else if (m == "from")
        plan.modes = {tapsim::FaultMode::From};
      else if (m != "both") {
        std::fprintf(stderr, "tapsim: --faults-mode once, from or both\n");
        return 2;
      }
    } else if ((a == "--faults-sample" || a == "--faults-seed") && i + 1 < argc) {
      char *end = nullptr;
      // The end pointer stops at the first character that is not a decimal digit of the number, so
      // "12x" is refused and so is "0x10", which stops at the x. Both options share this parsing;
      // the conditional below chooses which field of the plan receives the value.
      const unsigned long long v = std::strtoull(argv[++i], &end, 10);
      if (!end || *end) {
        std::fprintf(stderr, "tapsim: %s takes a number\n", a.c_str());
        return 2;
      }
      (a == "--faults-sample" ? plan.sample : plan.seed) = v;
    } else if (a == "--faults-baseline-fails") {
      plan.baseline_fails = true;
    } else if (a == "--disk" && i + 1 < argc) {
      opt.disk_dir = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      // Also reached by a known option that lacks its value.
      std::fprintf(stderr, "tapsim: unknown option %s\n%s", a.c_str(), kHelp);
      return 2;
    } else if (file.empty()) {
      file = a;
    } else {
      std::fprintf(stderr, "tapsim: one scenario file only\n");
      return 2;
    }
  }
  // Without a scenario this is a usage error, hence stderr and 2, whereas --help prints the same
  // text to stdout and returns 0.
  if (file.empty()) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  // Binary mode hands the parser the file's bytes unchanged, line ends included.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read the scenario file\n", file.c_str());
    // The totals are printed even though no case ran, as after a parse error below, so that a
    // reader of stdout finds the same closing line as after a run.
    std::printf("0 passed, 0 failed\n");
    return 2;
  }
  std::ostringstream text;
  // An empty file inserts no characters and sets the fail bit of the string stream; str() still
  // gives an empty string, so the parser gets an empty scenario.
  text << in.rdbuf();
  std::vector<tapsim::Case> cases;
  try {
    // The whole text is parsed before the first case runs, so a ScenarioError thrown here stops
    // the program before any case has had an effect. Its line number goes into the message as
    // "FILE:LINE: reason".
    cases = tapsim::split_cases(tapsim::parse_scenario(text.str()));
  } catch (const tapsim::ScenarioError &e) {
    std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), e.line, e.what());
    std::printf("0 passed, 0 failed\n");
    return 2;
  }
  if (faults) {
    // The sweep does its own runs and this branch returns, so none of the subscribers or hooks
    // below are set up for it. Success needs both an empty failure list and every injected fault
    // survived: 40 injected and 39 survived gives exit code 1.
    tapsim::FaultSweep sweep = tapsim::run_fault_sweep(file, cases, opt, stdout, plan);
    return sweep.failures.empty() && sweep.injected == sweep.survived ? 0 : 1;
  }
  // The trace, the story and the timeline are subscribers of each case's
  // receiver from its start to its end.
  std::unique_ptr<tapsim::TracePrinter> tracer;
  // The receivers get plain pointers from get(), so these owners must outlive run_cases. Each
  // object serves all the cases of the run; a null pointer means that its option was not given.
  std::unique_ptr<tapsim::Story> teller;
  std::unique_ptr<tapsim::Timeline> timeline;
  if (trace) tracer = std::make_unique<tapsim::TracePrinter>(stdout);
  if (story) teller = std::make_unique<tapsim::Story>(stdout);
  if (!timeline_file.empty()) timeline = std::make_unique<tapsim::Timeline>();
  tapsim::CaseHooks hooks;
  int strict_failures = 0;
  // Runs once a case's receiver exists. The story and the timeline are told of the new case before
  // they are subscribed, so that the first event they receive already belongs to it. The timeline
  // also needs the receiver's tick, because a fresh receiver counts anew while the picture goes on
  // from the case before. The tracer has no state for a case and is only subscribed.
  hooks.begin = [&](tapsim::Receiver &rx, const tapsim::Case &k) {
    if (tracer) rx.subscribe(tracer.get());
    if (teller) {
      teller->begin_case(k.name);
      rx.subscribe(teller.get());
    }
    if (timeline) {
      timeline->begin_case(rx.tick());
      rx.subscribe(timeline.get());
    }
  };
  hooks.end = [&](tapsim::Receiver &rx, const tapsim::Case &k) {
    // Comes before the strict check, so that whatever the story still has to print stands ahead of
    // the FAILED lines on the same stream.
    if (teller) teller->finish();
    // Without --strict the violations are not counted here and leave the exit code alone.
    if (!strict) return;
    for (auto &v : rx.violations()) {
      // A case without a name is reported by the file alone; a named one adds its line and name,
      // as in "FAILED a.scn:12 [NAME]: ...".
      if (k.name.empty())
        std::printf("FAILED %s: the receiver saw a fault at tick %u, got %s\n", file.c_str(),
                    v.tick, v.text.c_str());
      else
        std::printf("FAILED %s:%d [%s]: the receiver saw a fault at tick %u, got %s\n",
                    file.c_str(), k.line, k.name.c_str(), v.tick, v.text.c_str());
      // Counts violations, not cases: a case with three of them adds 3. The count is kept apart
      // because the run's result does not exist until run_cases returns.
      ++strict_failures;
    }
  };
  // Calls the hooks around each case. They capture the locals of main by reference, so those must
  // stay in scope until this returns.
  tapsim::RunResult r = tapsim::run_cases(file, cases, opt, stdout, hooks);
  // Added before the status is looked at, so that both of the closing totals below include the
  // strict failures.
  r.failed += strict_failures;
  // The run stopped at an error in the scenario. This returns 2 even if expectations had failed
  // before, and no timeline is written.
  if (r.status == 2) {
    // Stdout may be buffered while stderr is not; flushing first keeps the FAILED lines ahead of
    // the error when both go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), r.error_line, r.error.c_str());
    std::printf("%d passed, %d failed\n", r.passed, r.failed);
    return 2;
  }
  // Written once, after the last case, since one picture covers all of them. If it cannot be
  // written, the run becomes an error only when nothing failed, so that a failed expectation is
  // not hidden behind code 2.
  if (timeline && !timeline->write_svg(timeline_file)) {
    std::fprintf(stderr, "tapsim: cannot write %s\n", timeline_file.c_str());
    if (!r.failed) r.status = 2;
  }
  std::printf("%d passed, %d failed\n", r.passed, r.failed);
  // Failures outrank the status: 3 failed and an unwritable picture give 1, none failed and an
  // unwritable picture give 2.
  return r.failed ? 1 : r.status == 2 ? 2 : 0;
}
