// tapsim: runs a scenario file against the plug-ins in the stand-in receiver.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "receiver/core/receiver.h"
#include "receiver/tapsim/faults.h"
#include "receiver/tapsim/scenario.h"
#include "receiver/tapsim/story.h"
#include "receiver/tapsim/timeline.h"
#include "receiver/tapsim/trace.h"

namespace {

const char kOptions[] =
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
    "  --commands       the scenario commands as the guide lists them (Markdown)\n"
    "  --help           this text\n"
    "\n";

const char kDefaults[] =
    "Receiver defaults: tick 0; clock 2024-01-01 00:00:00; sysid 22010; signal 70;\n"
    "  channel 0 1 flags 0x0004 (watched); state 0 0x1F (normal viewing); playback off;\n"
    "  svcstatus 0; selectedcam 0; pts 0 only; chdir-ok 1; TAP_GetVersion 0x0114;\n"
    "  disk with /ProgramFiles and /ProgramFiles/Settings only.\n";

// The options, the scenario commands from the language's own table, the
// receiver's defaults.
void help(std::FILE *out) {
  std::fputs(kOptions, out);
  std::fputs("Scenario commands (one a line; # starts a comment; numbers decimal or 0x hex):\n",
             out);
  for (const tapsim::CommandSpec &c : tapsim::command_table()) {
    size_t n = std::strlen(c.usage);
    std::fprintf(out, "  %-28s%s%s\n", c.usage, n >= 28 ? "  " : "", c.summary);
  }
  std::fputs("\n", out);
  std::fputs(kDefaults, out);
}

// The same list as the guide shows it, a table per group.
void commands_markdown(std::FILE *out) {
  std::string group;
  for (const tapsim::CommandSpec &c : tapsim::command_table()) {
    if (group != c.group) {
      if (!group.empty()) std::fputs("\n", out);
      group = c.group;
      std::fprintf(out, "**%s**\n\n| Command | Effect |\n|---|---|\n", c.group);
    }
    std::string usage;
    for (const char *u = c.usage; *u; ++u)
      usage += *u == '|' ? std::string("\\|") : std::string(1, *u);
    std::fprintf(out, "| `%s` | %s |\n", usage.c_str(), c.summary);
  }
}

}  // namespace

int main(int argc, char **argv) {
  tapsim::Receiver::Options opt;
  std::string file;
  bool strict = false, story = false, faults = false, trace = false;
  tapsim::SweepPlan plan;
  plan.modes = {tapsim::FaultMode::Once, tapsim::FaultMode::From};
  std::string timeline_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      help(stdout);
      return 0;
    } else if (a == "--commands") {
      commands_markdown(stdout);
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
      std::fprintf(stderr, "tapsim: unknown option %s\n", a.c_str());
      help(stderr);
      return 2;
    } else if (file.empty()) {
      file = a;
    } else {
      std::fprintf(stderr, "tapsim: one scenario file only\n");
      return 2;
    }
  }
  if (file.empty()) {
    help(stderr);
    return 2;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read the scenario file\n", file.c_str());
    std::printf("0 passed, 0 failed\n");
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<tapsim::Case> cases;
  try {
    cases = tapsim::split_cases(tapsim::parse_scenario(text.str()));
  } catch (const tapsim::ScenarioError &e) {
    std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), e.line, e.what());
    std::printf("0 passed, 0 failed\n");
    return 2;
  }
  if (faults) {
    tapsim::FaultSweep sweep = tapsim::run_fault_sweep(file, cases, opt, stdout, plan);
    return sweep.failures.empty() && sweep.injected == sweep.survived ? 0 : 1;
  }
  // The trace, the story and the timeline are subscribers of each case's
  // receiver from its start to its end.
  std::unique_ptr<tapsim::TracePrinter> tracer;
  std::unique_ptr<tapsim::Story> teller;
  std::unique_ptr<tapsim::Timeline> timeline;
  if (trace) tracer = std::make_unique<tapsim::TracePrinter>(stdout);
  if (story) teller = std::make_unique<tapsim::Story>(stdout);
  if (!timeline_file.empty()) timeline = std::make_unique<tapsim::Timeline>();
  tapsim::CaseHooks hooks;
  int strict_failures = 0;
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
    if (teller) teller->finish();
    if (!strict) return;
    for (auto &v : rx.violations()) {
      if (k.name.empty())
        std::printf("FAILED %s: the receiver saw a fault at tick %u, got %s\n", file.c_str(),
                    v.tick, v.text.c_str());
      else
        std::printf("FAILED %s:%d [%s]: the receiver saw a fault at tick %u, got %s\n",
                    file.c_str(), k.line, k.name.c_str(), v.tick, v.text.c_str());
      ++strict_failures;
    }
  };
  tapsim::RunResult r = tapsim::run_cases(file, cases, opt, stdout, hooks);
  r.failed += strict_failures;
  if (r.status == 2) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), r.error_line, r.error.c_str());
    std::printf("%d passed, %d failed\n", r.passed, r.failed);
    return 2;
  }
  if (timeline && !timeline->write_svg(timeline_file)) {
    std::fprintf(stderr, "tapsim: cannot write %s\n", timeline_file.c_str());
    if (!r.failed) r.status = 2;
  }
  std::printf("%d passed, %d failed\n", r.passed, r.failed);
  return r.failed ? 1 : r.status == 2 ? 2 : 0;
}
