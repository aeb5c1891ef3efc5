// tapsim: runs scenario files against the plug-ins in the stand-in receiver.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/plugin_guard.h"
#include "core/receiver.h"
#include "core/temp_dirs.h"
#include "observe/story.h"
#include "observe/timeline.h"
#include "platform/remote_keys.h"
#include "tapsim/faults.h"
#include "tapsim/junit.h"
#include "tapsim/scenario.h"
#include "tapsim/trace.h"

namespace {

const char kUsage[] =
    "usage: tapsim [--disk DIR] [--trace | --story] [--timeline FILE.svg] [--strict]\n"
    "              [--hang-limit SECONDS] [--junit FILE.xml] SCENARIO.scn ...\n"
    "       tapsim --faults [--disk DIR] [--hang-limit SECONDS] SCENARIO.scn\n"
    "       tapsim --help | --version | --keys\n"
    "       (the scenario file - is standard input)\n";

// The defaults that --help tells are these values, printed into it.
constexpr unsigned kHangLimit = 60;

const char kOptions[] =
    "\n"
    "Runs SCENARIO.scn against plug-ins in the stand-in receiver. Several scenario\n"
    "files each run as if alone, each with its own summary line; a last line\n"
    "totals them, and the exit status is the highest of theirs.\n"
    "  --disk DIR       keep the simulated disk in DIR (created if missing); with\n"
    "                   several scenario files, each keeps its own in DIR/NAME, NAME\n"
    "                   its file's name without .scn\n"
    "  --junit FILE     also write a JUnit XML report: a testsuite per scenario file,\n"
    "                   a testcase per case, a failure per failed expectation, an\n"
    "                   error for a run that could not go on (status 2, 3 or 4)\n"
    "  --trace          print every observable action, each line starting with the tick\n"
    "  --story          the same in words, with tick and clock time; idle and status\n"
    "                   deliveries that changed nothing are left out\n"
    "  --timeline FILE  draw the run as an SVG picture on a time axis in seconds (a run\n"
    "                   that a plug-in's crash or hang ended: up to it, marked)\n"
    "  --strict         a rule of the receiver that a plug-in broke (a bad handle, a\n"
    "                   file or descriptor left open, an unbalanced directory stack,\n"
    "                   _curTapTask not restored) and memory a plug-in held when it\n"
    "                   ended are failures, not warnings on standard error\n"
    "  --hang-limit SECONDS  a plug-in that has not returned from an event, __TAP_Init_\n"
    "                   or TAP_Main after SECONDS of wall time is stopped and the run\n"
    "                   ends (default %u; 0: no limit; no limit under a debugger)\n"
    "  --faults         run the scenario once to count the calls of TAP_MemAlloc,\n"
    "                   TAP_Hdd_Fopen, TAP_Hdd_Fread, TAP_Hdd_Fwrite, TAP_Hdd_Create,\n"
    "                   the plug-ins' open, read, lseek and write and their dlsym\n"
    "                   lookups in the firmware image, then once per call with that\n"
    "                   call failing; exit 1 unless every fault left no violation and\n"
    "                   no memory behind\n"
    "  --faults-mode once|from|both  once: the call fails and later ones work;\n"
    "                   from: it and every later call of its kind fail (default both)\n"
    "  --faults-sample N  at most N calls of each kind fail in turn: the first, the\n"
    "                   last and the rest drawn at random (default %llu: every call)\n"
    "  --faults-seed S  the seed of that draw (default %llu)\n"
    "  --faults-baseline-fails  the scenario fails expectations even without a fault\n"
    "  --commands       the scenario commands as the guide lists them (Markdown)\n"
    "  --keys           the names of the remote's keys that `key NAME` takes, each\n"
    "                   with its code and the firmware's constant\n"
    "  --help           this text\n"
    "  --version        the version of tapsim and of the plug-ins it comes with\n"
    "\n";

// The receiver's defaults, as the receiver takes them.
void print_defaults(std::FILE *out) {
  using tapsim::Defaults;
  std::fprintf(out,
               "Receiver defaults: tick %u; clock %s; sysid %u; signal %d;\n"
               "  channel %d %d flags 0x%04X (watched); state %u 0x%02X (normal viewing); "
               "playback off;\n"
               "  svcstatus %u; selectedcam %d; pts 0 only; chdir-ok %u; TAP_GetVersion 0x%04X;\n"
               "  disk with /ProgramFiles and /ProgramFiles/Settings only.\n",
               Defaults::tick, Defaults::clock, Defaults::sysid, Defaults::signal,
               Defaults::channel_type, Defaults::channel_num, Defaults::channel_flags,
               Defaults::state, Defaults::substate, Defaults::svcstatus, Defaults::selectedcam,
               Defaults::chdir_ok, Defaults::tap_version);
}

const char kExitStatus[] =
    "\n"
    "Exit status (of several scenario files, the highest of theirs):\n"
    "  0   every expectation held (--faults: every injected fault was survived)\n"
    "  1   an expectation failed (--strict: or a plug-in broke a rule or ended\n"
    "      holding memory;\n"
    "      --faults: a fault was not survived)\n"
    "  2   the scenario could not be run: a wrong option, a scenario file or --disk\n"
    "      folder that cannot be used, bad syntax, an unknown command, wrong arguments,\n"
    "      a plug-in file that cannot be found or loaded; the message on standard\n"
    "      error names the option, or the file and line; no summary line\n"
    "  3   a plug-in crashed (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP in its\n"
    "      code): one line names the plug-in, the signal, the place in its file (its\n"
    "      source line and function, when the file or its unstripped copy FILE.debug\n"
    "      beside it has debug information), the event or loader step, the tick and\n"
    "      the scenario line; or it misused a block the receiver gave it (wrote past\n"
    "      either end, freed it twice, used it after freeing it, freed what it does\n"
    "      not hold): the same line, with the block's size and the event it came from\n"
    "  4   a plug-in did not return within --hang-limit, or sleeps without end (abort):\n"
    "      the same line, with where it was stopped\n"
    "  128+N  ended by signal N (Ctrl-C 130, SIGTERM 143, SIGPIPE 141), the temporary\n"
    "      disk removed first (after tapsim's own crash or SIGKILL, a process it\n"
    "      started removes it before standard output and error close)\n";

// The options, the scenario commands from the language's own table, the
// receiver's defaults.
void help(std::FILE *out) {
  std::fputs(kUsage, out);
  const tapsim::SweepPlan plan;
  std::fprintf(out, kOptions, kHangLimit, static_cast<unsigned long long>(plan.sample),
               static_cast<unsigned long long>(plan.seed));
  std::fputs("Scenario commands (one a line; # starts a comment; numbers decimal or 0x hex):\n",
             out);
  for (const tapsim::CommandSpec &c : tapsim::command_table()) {
    size_t n = std::strlen(c.usage);
    std::fprintf(out, "  %-28s%s%s\n", c.usage, n >= 28 ? "  " : "", c.summary);
  }
  std::fputs("\n", out);
  print_defaults(out);
  std::fputs(kExitStatus, out);
}

// The same list as the guide shows it, a table per group.
void commands_markdown(std::FILE *out) {
  std::string group;
  for (const tapsim::CommandSpec &c : tapsim::command_table()) {
    // A new table starts whenever the group differs from the row before, so the rows of a group
    // must stand together in the command table; a split group would get its heading twice.
    if (group != c.group) {
      if (!group.empty()) std::fputs("\n", out);
      group = c.group;
      std::fprintf(out, "**%s**\n\n| Command | Effect |\n|---|---|\n", c.group);
    }
    std::string usage;
    // A bare | would end the Markdown table cell, even between backquotes: a|b is written as a\|b.
    for (const char *u = c.usage; *u; ++u)
      usage += *u == '|' ? std::string("\\|") : std::string(1, *u);
    std::fprintf(out, "| `%s` | %s |\n", usage.c_str(), c.summary);
  }
}

// The remote's keys as `key NAME` takes them (a name of the firmware's, in
// any case, or its constant), from the firmware's own table.
void keys(std::FILE *out) {
  std::fprintf(out, "%-12s %-8s %s\n", "NAME", "CODE", "CONSTANT");
  for (const RemoteKey &k : kRemoteKeys)
    std::fprintf(out, "%-12s 0x%05X  %s\n", k.text, k.code, k.constant);
}

// A mistake in the command line: what was wrong, then the usage.
int usage_error(const std::string &what) {
  // Goes to standard error, so that output piped elsewhere stays free of it. The status is
  // returned for the caller to pass on.
  std::fprintf(stderr, "tapsim: %s\n%s(tapsim --help tells more)\n", what.c_str(), kUsage);
  return 2;
}

// Why DIR cannot be the disk, or empty: the folder must be one that tapsim
// can read and write, or one that it can create.
std::string unusable_disk(const std::string &dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Made absolute so that a relative name has parents to climb: out/disk has to lead up to the
  // current folder and beyond.
  fs::path p = fs::absolute(dir, ec);
  if (ec) return ec.message();
  fs::path probe = p;
  struct stat st;
  // Climbs to the nearest part of the path that exists. For /tmp/a/b with just /tmp present, probe
  // goes from /tmp/a/b to /tmp/a to /tmp. Nothing is created here.
  while (stat(probe.c_str(), &st) != 0) {
    // ENOTDIR means that some part above is a file; climbing on finds that file, and the folder
    // test below names it. Other errors, such as a refused search permission, end the check at
    // once.
    if (errno != ENOENT && errno != ENOTDIR)
      return (probe == p ? std::string() : probe.string() + ": ") + std::strerror(errno);
    // The root is its own parent, so without this test the loop would not end there.
    if (!probe.has_relative_path()) return "no folder to create it in";
    probe = probe.parent_path();
  }
  if (!S_ISDIR(st.st_mode))
    return probe == p ? std::string("not a folder") : probe.string() + " is not a folder";
  // An existing disk folder must be readable, writable and searchable. A parent in which it is to
  // be created needs no read permission.
  int need = probe == p ? R_OK | W_OK | X_OK : W_OK | X_OK;
  if (access(probe.c_str(), need) != 0)
    return (probe == p ? std::string() : "cannot create it in " + probe.string() + ": ") +
           std::strerror(errno);
  return {};
}

// Why FILE cannot be written, or empty; a file made to find out goes again.
std::string unwritable_output(const std::string &file) {
  struct stat st;
  // Recorded before the open, which creates a missing file and would make the two cases look
  // alike.
  bool existed = stat(file.c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) return "a folder";
  // Without O_TRUNC an existing picture keeps its content until the new one is written. O_NONBLOCK
  // makes a pipe without a reader fail at once instead of waiting for one.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  if (!existed) unlink(file.c_str());
  return {};
}

struct Args {
  tapsim::Receiver::Options opt;
  std::vector<std::string> files;
  std::string timeline_file, junit_file;
  bool strict = false, story = false, faults = false, trace = false;
  unsigned hang_limit = kHangLimit;
  tapsim::SweepPlan plan{{tapsim::FaultMode::Once, tapsim::FaultMode::From}};
};

// The folder in --disk DIR of a scenario file's disk when several run: the
// file's name without .scn.
std::string disk_name(const std::string &file) {
  if (file == "-") return "stdin";
  std::string n = std::filesystem::path(file).filename().string();
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".scn") == 0) n.resize(n.size() - 4);
  return n;
}

// Reads the command line into *args; returns -1 to go on, else the exit status.
int parse_args(int argc, char **argv, Args *args) {
  bool have_disk = false, have_timeline = false, have_junit = false, only_file = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // an option with a value: --disk DIR or --disk=DIR
    auto value = [&](const char *name, const char *what, bool *seen, std::string *out) {
      std::string n = name;
      if (a != n && a.compare(0, n.size() + 1, n + "=") != 0) return false;
      if (*seen) throw std::invalid_argument(n + " given twice");
      *seen = true;
      if (a.size() > n.size()) {
        *out = a.substr(n.size() + 1);
      } else if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
        *out = argv[++i];
      } else {
        throw std::invalid_argument(n + " needs " + what + ": " + n + " " +
                                    (n == "--disk"       ? "DIR"
                                     : n == "--timeline" ? "FILE.svg"
                                                         : "FILE.xml"));
      }
      if (out->empty()) throw std::invalid_argument(n + " needs " + what + ", not an empty word");
      return true;
    };
    if (only_file || a.empty() || a[0] != '-' || a == "-") {
      args->files.push_back(a);
    } else if (a == "--") {
      only_file = true;
    } else if (a == "--help" || a == "-h") {
      help(stdout);
      return 0;
    } else if (a == "--commands") {
      commands_markdown(stdout);
      return 0;
    } else if (a == "--keys") {
      keys(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("tapsim %s (Quorvel %s), %s build\n", TAPSIM_VERSION, TAPSIM_VERSION,
                  TAPSIM_BUILD);
      return 0;
    } else if (a == "--trace") {
      args->trace = true;
    } else if (a == "--story") {
      args->story = true;
    } else if (a == "--strict") {
      args->strict = true;
    } else if (a == "--faults") {
      args->faults = true;
    } else if (a == "--faults-mode" && i + 1 < argc) {
      const std::string m = argv[++i];
      if (m == "once")
        args->plan.modes = {tapsim::FaultMode::Once};
      else if (m == "from")
        args->plan.modes = {tapsim::FaultMode::From};
      else if (m != "both")
        throw std::invalid_argument("--faults-mode once, from or both, not " + m);
    } else if ((a == "--faults-sample" || a == "--faults-seed") && i + 1 < argc) {
      char *end = nullptr;
      const unsigned long long v = std::strtoull(argv[++i], &end, 10);
      if (!end || *end || !argv[i][0]) throw std::invalid_argument(a + " takes a number");
      (a == "--faults-sample" ? args->plan.sample : args->plan.seed) = v;
    } else if (a == "--hang-limit" || a.compare(0, 13, "--hang-limit=") == 0) {
      const char *v = a.size() > 12 ? argv[i] + 13 : i + 1 < argc ? argv[++i] : "";
      char *end = nullptr;
      const unsigned long n = std::strtoul(v, &end, 10);
      if (!*v || *end || *v == '-' || n > 86400)
        throw std::invalid_argument("--hang-limit takes seconds, 0 to 86400: --hang-limit SECONDS");
      args->hang_limit = static_cast<unsigned>(n);
    } else if (a == "--faults-baseline-fails") {
      args->plan.baseline_fails = true;
    } else if (value("--disk", "a folder", &have_disk, &args->opt.disk_dir) ||
               value("--timeline", "a file to write", &have_timeline, &args->timeline_file) ||
               value("--junit", "a file to write", &have_junit, &args->junit_file)) {
    } else {
      throw std::invalid_argument("unknown option " + a);
    }
  }
  if (args->files.empty()) throw std::invalid_argument("no scenario file given");
  if (args->files.size() > 1) {
    // a sweep's lines and a picture are of one scenario
    if (args->faults) throw std::invalid_argument("--faults takes one scenario file");
    if (have_timeline) throw std::invalid_argument("--timeline draws one scenario file");
    int stdin_uses = 0;
    for (const std::string &f : args->files) stdin_uses += f == "-";
    if (stdin_uses > 1) throw std::invalid_argument("standard input (-) given twice");
    // each file's disk is a folder of its own, named after the file
    std::set<std::string> names;
    if (have_disk)
      for (const std::string &f : args->files)
        if (!names.insert(disk_name(f)).second)
          throw std::invalid_argument("--disk with two scenario files of one name, " +
                                      disk_name(f) + ": each keeps its disk in DIR/" +
                                      disk_name(f));
  }
  if (args->faults && have_junit) throw std::invalid_argument("--faults writes no --junit report");
  if (args->trace && args->story)
    throw std::invalid_argument("--trace or --story, not both: their lines would interleave");
  if (args->faults && (args->trace || args->story || have_timeline))
    throw std::invalid_argument(
        "--faults runs the scenario many times: no --trace, --story or "
        "--timeline with it");
  return -1;
}

// What the run of one scenario file gave: its counts and exit status, and
// its testsuite for --junit.
struct FileRun {
  int passed = 0, failed = 0, status = 0;
  std::string suite;
};

FileRun run_file(const Args &args, const std::string &file, const tapsim::Receiver::Options &opt) {
  FileRun out;
  std::vector<std::string> names;
  // What stops the run before it starts is said with the system's reason;
  // nothing ran, so there is no summary line.
  auto cannot = [&](const std::string &what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    out.status = 2;
    out.suite = tapsim::junit_suite(file, {}, {}, what);
    return out;
  };
  std::string text;
  std::string why = tapsim::unreadable_scenario(file, &text);
  if (!why.empty()) return cannot(file + ": cannot read the scenario file: " + why);
  if (!opt.disk_dir.empty()) {
    why = unusable_disk(opt.disk_dir);
    if (!why.empty()) return cannot("tapsim: --disk " + opt.disk_dir + ": " + why);
  }
  if (!args.timeline_file.empty()) {
    why = unwritable_output(args.timeline_file);
    if (!why.empty())
      return cannot("tapsim: --timeline " + args.timeline_file + ": cannot write it: " + why);
  }
  std::vector<tapsim::Case> cases;
  try {
    cases = tapsim::split_cases(tapsim::read_scenario(file, text));
  } catch (const tapsim::ScenarioError &e) {
    return cannot((e.place.empty() ? file + ":" + std::to_string(e.line) : e.place) + ": " +
                  e.what());
  }
  for (const tapsim::Case &k : cases) names.push_back(k.name);
  if (args.faults) {
    tapsim::FaultSweep sweep = tapsim::run_fault_sweep(file, cases, opt, stdout, args.plan);
    out.status = sweep.stopped                                                ? sweep.stopped
                 : sweep.failures.empty() && sweep.injected == sweep.survived ? 0
                                                                              : 1;
    return out;
  }
  // The trace, the story and the timeline are subscribers of each case's
  // receiver from its start to its end.
  std::unique_ptr<tapsim::TracePrinter> tracer;
  std::unique_ptr<tapsim::Story> teller;
  std::unique_ptr<tapsim::Timeline> timeline;
  if (args.trace) tracer = std::make_unique<tapsim::TracePrinter>(stdout);
  if (args.story) teller = std::make_unique<tapsim::Story>(stdout);
  if (!args.timeline_file.empty()) timeline = std::make_unique<tapsim::Timeline>();
  tapsim::CaseHooks hooks;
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
  hooks.end = [&](tapsim::Receiver &, const tapsim::Case &) {
    if (teller) teller->finish();
  };
  tapsim::RunResult r =
      tapsim::run_cases(file, cases, opt, stdout, hooks, tapsim::Findings{stderr, args.strict});
  // the picture of a run that a plug-in's crash or hang ended shows it up to
  // that, marked; a scenario that could not go on has no picture. Why it
  // could not be written, or empty.
  auto draw = [&]() -> std::string {
    if (!timeline || r.status == 2 || timeline->write_svg(args.timeline_file)) return {};
    std::fflush(stdout);
    const std::string why = "tapsim: --timeline " + args.timeline_file +
                            ": cannot write it: " + (errno ? std::strerror(errno) : "write error");
    std::fprintf(stderr, "%s\n", why.c_str());
    return why;
  };
  // the totals of several files add up the summary lines printed, and a run
  // that status 2 stopped prints none
  if (r.status != 2) {
    out.passed = r.passed;
    out.failed = r.failed;
  }
  if (r.status >= 2) {
    draw();
    std::fflush(stdout);
    const std::string place =
        r.error_place.empty() ? file + ":" + std::to_string(r.error_line) : r.error_place;
    std::fprintf(stderr, "%s: %s\n", place.c_str(), r.error.c_str());
    // a plug-in's crash or hang ends a run that did start: what it counted
    if (r.status != 2) std::printf("%d passed, %d failed\n", r.passed, r.failed);
    out.status = r.status;
    out.suite = tapsim::junit_suite(file, r, names, place + ": " + r.error);
    return out;
  }
  const std::string error = draw();
  if (!error.empty() && !r.failed) r.status = 2;
  std::printf("%d passed, %d failed\n", r.passed, r.failed);
  out.status = r.failed ? 1 : r.status == 2 ? 2 : 0;
  out.suite = tapsim::junit_suite(file, r, names, error);
  return out;
}

// One scenario file's run in this process: a plug-in's crash or hang is a
// finding; a debugger's breakpoint stops the clock that the limit reads, so
// it has none there.
FileRun run_here(const Args &args, const std::string &file, const tapsim::Receiver::Options &opt) {
  tapsim::plugin_guard::install(tapsim::plugin_guard::under_debugger() ? 0 : args.hang_limit);
  std::string what;
  try {
    return run_file(args, file, opt);
  } catch (const tapsim::ReceiverError &e) {
    // the receiver of a case could not start; the run ends there
    what = std::string("tapsim: ") + e.what();
  } catch (const std::exception &e) {
    // nothing the receiver throws may end the run without its reason
    what = "tapsim: " + file + ": " + e.what();
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", what.c_str());
  return FileRun{0, 0, 2, tapsim::junit_suite(file, {}, {}, what)};
}

// Several scenario files, each as if alone: in a process of its own, so that
// one plug-in's crash, hang or damage cannot touch the next file's run; what
// it counted comes back through a pipe, its lines go where this process's do.
FileRun run_apart(const Args &args, const std::string &file, const tapsim::Receiver::Options &opt) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  // the run's own output and a standard input of "-" are not this pipe
  if (!tapsim::fds_above_standard(fds))
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // A signal that ends this tapsim (a test runner's SIGTERM at its time
    // limit) ends the file's run too, which removes its disk as tapsim
    // would: a plug-in's loop must not outlive the call, holding its disk.
    // A parent already gone before the request ends it at once.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) raise(SIGTERM);
    close(fds[0]);
    const FileRun r = run_here(args, file, opt);
    const std::string told = std::to_string(r.passed) + " " + std::to_string(r.failed) + " " +
                             std::to_string(r.status) + "\n" + r.suite;
    for (size_t at = 0; at < told.size();) {
      const ssize_t n = write(fds[1], told.data() + at, told.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(r.status);
  }
  close(fds[1]);
  std::string told;
  tapsim::read_whole(fds[0], &told);
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  FileRun r;
  const size_t eol = told.find('\n');
  if (WIFEXITED(st) && eol != std::string::npos &&
      std::sscanf(told.c_str(), "%d %d %d", &r.passed, &r.failed, &r.status) == 3) {
    r.suite = told.substr(eol + 1);
    return r;
  }
  // it ended without telling: what ended it is its status
  const std::string what =
      WIFSIGNALED(st) ? file + ": tapsim ended by signal " + std::to_string(WTERMSIG(st))
                      : file + ": tapsim ended with status " + std::to_string(WEXITSTATUS(st));
  std::fprintf(stderr, "%s\n", what.c_str());
  r.status = WIFSIGNALED(st) ? 128 + WTERMSIG(st) : std::max(2, WEXITSTATUS(st));
  r.suite = tapsim::junit_suite(file, {}, {}, what);
  return r;
}

int run(const Args &args) {
  // a report that cannot be written is known before anything runs
  if (!args.junit_file.empty()) {
    const std::string why = unwritable_output(args.junit_file);
    if (!why.empty()) {
      std::fprintf(stderr, "tapsim: --junit %s: cannot write it: %s\n", args.junit_file.c_str(),
                   why.c_str());
      return 2;
    }
  }
  std::vector<FileRun> runs;
  if (args.files.size() == 1) {
    runs.push_back(run_here(args, args.files[0], args.opt));
  } else {
    for (const std::string &file : args.files) {
      tapsim::Receiver::Options opt = args.opt;
      if (!opt.disk_dir.empty())
        opt.disk_dir = (std::filesystem::path(opt.disk_dir) / disk_name(file)).string();
      runs.push_back(run_apart(args, file, opt));
    }
  }
  int status = 0, passed = 0, failed = 0;
  std::vector<std::string> suites;
  for (const FileRun &r : runs) {
    status = std::max(status, r.status);
    passed += r.passed;
    failed += r.failed;
    suites.push_back(r.suite);
  }
  if (args.files.size() > 1) std::printf("%d passed, %d failed\n", passed, failed);
  if (!args.junit_file.empty()) {
    std::fflush(stdout);
    std::ofstream xml(args.junit_file, std::ios::binary | std::ios::trunc);
    xml << tapsim::junit_document(suites);
    xml.close();
    if (!xml) {
      std::fprintf(stderr, "tapsim: --junit %s: cannot write it: %s\n", args.junit_file.c_str(),
                   errno ? std::strerror(errno) : "write error");
      status = std::max(status, 2);
    }
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // Ctrl-C, timeout's SIGTERM, a closed terminal or a reader that went away
  // (tapsim --trace x.scn | head) leave no temporary disk behind.
  tapsim::remove_temp_dirs_on_signals();
  Args args;
  try {
    int status = parse_args(argc, argv, &args);
    if (status >= 0) return status;
  } catch (const std::invalid_argument &e) {
    return usage_error(e.what());
  }
  // Nor does tapsim's own crash, a sanitizer's report or SIGKILL.
  tapsim::supervise_temp_dirs();
  try {
    return run(args);
  } catch (const std::exception &e) {
    // what keeps the files from running (no pipe, no process for one)
    std::fflush(stdout);
    std::fprintf(stderr, "tapsim: %s\n", e.what());
    return 2;
  }
}
