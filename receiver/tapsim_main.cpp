// tapsim: runs a scenario file against the plug-ins in the stand-in receiver.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "receiver/receiver.h"
#include "receiver/scenario.h"

namespace {

const char kHelp[] =
    "usage: tapsim [--disk DIR] [--trace] [--strict] SCENARIO.scn\n"
    "\n"
    "Runs SCENARIO.scn against plug-ins in the stand-in receiver.\n"
    "  --disk DIR   keep the simulated disk in DIR (created if missing)\n"
    "  --trace      print every observable action, each line starting with the tick\n"
    "  --strict     count receiver violations (leaked descriptors, bad handles,\n"
    "               unbalanced directory stack, _curTapTask not restored) as failures\n"
    "  --help       this text\n";

}  // namespace

int main(int argc, char **argv) {
  tapsim::Receiver::Options opt;
  std::string file;
  bool strict = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--trace") {
      opt.trace = true;
    } else if (a == "--strict") {
      strict = true;
    } else if (a == "--disk" && i + 1 < argc) {
      opt.disk_dir = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "tapsim: unknown option %s\n%s", a.c_str(), kHelp);
      return 2;
    } else if (file.empty()) {
      file = a;
    } else {
      std::fprintf(stderr, "tapsim: one scenario file only\n");
      return 2;
    }
  }
  if (file.empty()) {
    std::fputs(kHelp, stderr);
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
  std::vector<tapsim::Command> commands;
  try {
    commands = tapsim::parse_scenario(text.str());
  } catch (const tapsim::ScenarioError &e) {
    std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), e.line, e.what());
    std::printf("0 passed, 0 failed\n");
    return 2;
  }
  tapsim::Receiver rx(opt);
  tapsim::ScenarioRunner runner(rx, file);
  tapsim::RunResult r;
  try {
    runner.check(commands);
    r = runner.run(commands, stdout);
  } catch (const tapsim::ScenarioError &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), e.line, e.what());
    std::printf("%d passed, %d failed\n", r.passed, r.failed);
    return 2;
  }
  rx.shutdown();
  if (strict)
    for (auto &v : rx.violations()) {
      std::printf("FAILED %s: the receiver saw a fault at tick %u, got %s\n", file.c_str(), v.tick,
                  v.text.c_str());
      ++r.failed;
    }
  std::printf("%d passed, %d failed\n", r.passed, r.failed);
  return r.failed ? 1 : 0;
}
