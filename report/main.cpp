// quorvel-report: the watchdog's log, copied from the receiver, as a health
// report in words and, with --svg, as a timeline picture.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "report/health.h"
#include "report/log_events.h"

namespace {

const char kUsage[] =
    "usage: quorvel-report [--svg FILE.svg] [--strict] [--quiet] Quorvel.log\n"
    "       (the log - is standard input)\n";

// Printed after kUsage by --help. The paragraph on the exit status describes main's own returns,
// so a change of one needs a change of the other.
const char kHelp[] =
    "Reads the log that Quorvel writes with Debug=1 (/ProgramFiles/Settings/Quorvel/Quorvel.log,\n"
    "copied from the receiver) and prints first a verdict on the CAM (healthy, flaky, failing):\n"
    "how often it froze on a good signal and how each freeze ended, how long the signal was too\n"
    "weak (weather, not the CAM), holds and refused requests; then the same per day, week or\n"
    "month; then per day and per CAM slot the resets (automatic, by key, requested and by which\n"
    "caller), the freezes, the requests refused and the bursts of resets; then each in a list.\n"
    "\n"
    "  --svg FILE.svg  also draw the timeline picture of the whole log, on an axis of dates\n"
    "                  and times of day; marks too close to tell apart are counted\n"
    "  --strict        a line that is not one of the watchdog's records is an error (status 1)\n"
    "  --quiet         no warnings on standard error for lines not read\n"
    "  --help, --version\n"
    "\n"
    "How the log is read. The log has no line for an error that clears, so:\n"
    "  - An error spell is a run of the lines that the watchdog writes only while an error stands\n"
    "    (svcStatus Err with an error bit, Start counter, Reset request too early, Bad signal\n"
    "    quality, Channel changed before Reset, an automatic reset; svcStatus Err Sub only with\n"
    "    CheckSub on, else it is only counted), each at most 16 seconds\n"
    "    after the one before (the 15-second rest after a reset and the stamp's rounding). It\n"
    "    lasts from its first line to its last: the error stood at least that long.\n"
    "  - A freeze is a spell in which the watchdog counted down or reset: the signal was good.\n"
    "    From a \"Bad signal quality\" line to the next line of the spell the signal was too\n"
    "    weak, and that time is not the CAM's. A freeze ended with one reset when no error line\n"
    "    followed its only reset within 60 seconds; with more when it needed more resets or an\n"
    "    error line followed its last within the minute; before a reset when it had none; cut\n"
    "    when the log or Quorvel ended first.\n"
    "  - The verdict: failing with more than 10 freezes a day, or when one reset did not end 2\n"
    "    or more freezes and at least a third of those with a reset; else flaky with more than\n"
    "    one a day, or when one reset did not end one of them; else healthy. A log shorter\n"
    "    than a day counts as a day.\n"
    "  - A reset is automatic when no good request comes just before it, requested when it\n"
    "    follows \"Good TAPCOM request\" (the caller is that line's CallerID), by key for \"Key\n"
    "    reset\". A reset of both slots is one reset of each slot.\n"
    "  - A reset made in an error spell is followed by recovery within a minute when no line of\n"
    "    an error follows within 60 seconds and a later line shows that the minute passed; not\n"
    "    followed by recovery when one does; else the log ended, Quorvel was stopped (Goodbye),\n"
    "    or the receiver was switched off (the next line is a start) before the minute was over.\n"
    "  - A good request refused: no reset line follows it (within 15 seconds of the last reset)\n"
    "    or \"Reset request too early\" does (a countdown was running). A bad request is "
    "rejected.\n"
    "  - A burst: 3 or more resets of a slot, each within 60 seconds of the one before.\n"
    "  - What the log cannot show: an error that stands without a line (a channel not watched,\n"
    "    after three requested resets, TimeOut=0) reads as recovery; a clock set forward reads\n"
    "    as a quiet time; a clock set back is counted as if it had stood still, and its\n"
    "    jump forward to the time it had shown adds nothing.\n"
    "\n"
    "Exit status: 0 the report was written; 1 lines not read with --strict; 2 usage error,\n"
    "the log cannot be read or holds no record of the watchdog (an empty log: Quorvel runs\n"
    "with Debug=0; the report says what to do), or the picture cannot be written.\n";

}  // namespace

// Reads the log once into Health, prints the report from it, and with --svg reads the log again
// into LogEvents to draw the picture. The picture's file, the log and the spool, if one is needed,
// are opened before the first reading. The report goes out before the picture is begun, so a
// picture that fails still leaves the words on standard output.
int main(int argc, char **argv) {
  std::string log, svg;
  bool strict = false, quiet = false;
  // Options and the log may come in any order. --help and --version return as soon as they are
  // met, but a bad argument ahead of them is refused first.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--version") {
      std::puts("quorvel-report " QUORVEL_VERSION);
      return 0;
    } else if (a == "--svg") {
      // The next argument is the name whatever it looks like: --svg --strict writes to a file
      // called --strict. A later --svg replaces an earlier one.
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quorvel-report: --svg needs a file name\n%s", kUsage);
        return 2;
      }
      svg = argv[++i];
    } else if (a == "--strict") {
      strict = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone - does not come here, since its size is 1, and goes on to be taken as the log.
      std::fprintf(stderr, "quorvel-report: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    } else if (!log.empty()) {
      std::fprintf(stderr, "quorvel-report: one log at a time (%s and %s)\n%s", log.c_str(),
                   a.c_str(), kUsage);
      return 2;
    } else {
      log = a;
    }
  }
  if (log.empty()) {
    std::fprintf(stderr, "quorvel-report: no log named\n%s", kUsage);
    return 2;
  }
  // The picture's file is opened before the log is read, so that a path that
  // cannot be written fails at once.
  std::FILE *svg_file = nullptr;
  // Mode wb empties a file that is already there. From here until the picture is written, a
  // failure closes and removes it, so that no empty picture is left.
  if (!svg.empty() && !(svg_file = std::fopen(svg.c_str(), "wb"))) {
    std::fprintf(stderr, "quorvel-report: %s: %s\n", svg.c_str(), std::strerror(errno));
    return 2;
  }

  // "-" is standard input, as the tools of the system read it
  std::FILE *in = log == "-" ? stdin : std::fopen(log.c_str(), "rb");
  if (!in) {
    std::fprintf(stderr, "quorvel-report: %s: %s\n", log.c_str(), std::strerror(errno));
    if (svg_file) std::fclose(svg_file), std::remove(svg.c_str());
    return 2;
  }
  // Closes the log on every return below. For standard input the pointer is null, and unique_ptr
  // does not call its deleter on null.
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> owned(in == stdin ? nullptr : in, std::fclose);
  // The picture reads the log a second time (see LogEvents). What cannot be
  // read again (standard input, a pipe) is kept in a file of its own for it;
  // a file is read again only as far as the first reading went, since the
  // receiver may be adding lines to it that the text did not count.
  struct stat st;
  // Asked of the open stream, not of the name, so standard input redirected from a regular file is
  // read again in place as well.
  const bool again_in_place = fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode);
  std::FILE *spool = nullptr;
  // Needed only for a picture. The file of tmpfile vanishes when it is closed or the program ends
  // normally, so no return below removes it.
  if (svg_file && !again_in_place && !(spool = std::tmpfile())) {
    std::fprintf(stderr, "quorvel-report: no room for a copy of %s: %s\n",
                 log == "-" ? "standard input" : log.c_str(), std::strerror(errno));
    std::fclose(svg_file), std::remove(svg.c_str());
    return 2;
  }
  // held only until the text is written: the picture needs the room
  auto health = std::make_unique<quorvel_log::Health>(svg_file != nullptr);
  uint64_t warned = 0;
  quorvel_log::Reader reader([&](const quorvel_log::Record &r) { health->on_record(r); },
                             [&](const quorvel_log::Damage &d) {
                               // Told to Health even with --quiet: --strict and the test for an
                               // empty log rest on its counts.
                               health->on_damage(d);
                               // Goes on counting after the tenth warning: with 13 damaged lines
                               // ten are printed and the summary after the reading says 3 more.
                               // With --quiet warned stays 0.
                               if (!quiet && warned++ < 10)
                                 std::fprintf(stderr, "%s:%llu: %s\n", log.c_str(),
                                              static_cast<unsigned long long>(d.line),
                                              d.why.c_str());
                             });
  std::string err;
  if (!quorvel_log::read_stream(in, reader, &err, spool)) {
    std::fprintf(stderr, "quorvel-report: %s: %s\n", log.c_str(), err.c_str());
    if (svg_file) std::fclose(svg_file), std::remove(svg.c_str());
    return 2;
  }
  // How far the first reading went in a regular file, and so the limit of the second. For a pipe
  // the value goes unused, because the spool is read instead.
  const off_t read_to = ftello(in);
  health->finish();
  if (!quiet && warned > 10)
    std::fprintf(stderr, "%s: %llu more lines not read\n", log.c_str(),
                 static_cast<unsigned long long>(warned - 10));
  if (health->records == 0) {
    // what the log's emptiness means goes to the owner as the report; the
    // one line of standard error says it to a script
    std::fputs(quorvel_log::text_report(*health, log).c_str(), stdout);
    // Nothing but blank lines, or nothing at all: a file of no bytes gives 0 == 0.
    if (health->damaged == health->blank_lines)
      std::fprintf(stderr, "%s: empty log: Quorvel writes it only with Debug=1\n", log.c_str());
    else
      std::fprintf(stderr, "%s:%llu: not a Quorvel log: no line is a record of the watchdog\n",
                   log.c_str(), static_cast<unsigned long long>(health->damage.front().line));
    if (svg_file) std::fclose(svg_file), std::remove(svg.c_str());
    return 2;
  }
  std::fputs(quorvel_log::text_report(*health, log).c_str(), stdout);
  // Copied out because --strict asks for them at the end, when health is gone. The list of damage
  // is looked into only when something was damaged.
  const uint64_t damaged = health->damaged,
                 first_damaged = damaged ? health->damage.front().line : 0;
  // LogEvents holds a reference to its clock, so this copy must stand outside health and outlive
  // events.
  const quorvel_log::ClockLine clock = health->clock;
  std::vector<uint64_t> long_weak_freezes = std::move(health->long_weak_freezes);
  // The callbacks of reader still refer to health, so reader must not be fed from here on.
  health.reset();
  if (svg_file) {
    quorvel_log::LogEvents events(clock, log, std::move(long_weak_freezes));
    // Damage was counted and warned of in the first reading, so here it is dropped.
    quorvel_log::Reader again([&](const quorvel_log::Record &r) { events.on_record(r); },
                              [](const quorvel_log::Damage &) {});
    std::FILE *from = spool ? spool : in;
    // The seek also turns the spool from writing to reading. When the seek itself fails, err is
    // still empty, and the reason is taken from errno.
    if (std::fseek(from, 0, SEEK_SET) != 0 ||
        !quorvel_log::read_stream(from, again, &err, nullptr,
                                  spool ? UINT64_MAX : static_cast<uint64_t>(read_to))) {
      if (err.empty()) err = std::strerror(errno);
      std::fprintf(stderr, "quorvel-report: %s: %s\n", log.c_str(), err.c_str());
      std::fclose(svg_file), std::remove(svg.c_str());
      return 2;
    }
    // LogEvents holds events back while a later record could still tell something before them, so
    // the picture is asked for only after the end is told.
    events.finish();
    const std::string pic = events.picture().svg();
    bool ok = std::fwrite(pic.data(), 1, pic.size(), svg_file) == pic.size();
    // A full disk may show only when closing writes out the buffer, so fclose counts too. It
    // stands before ok so that it runs even after a short write.
    ok = std::fclose(svg_file) == 0 && ok;
    if (!ok) {
      std::fprintf(stderr, "quorvel-report: %s: %s\n", svg.c_str(), std::strerror(errno));
      return 2;
    }
  }
  // Comes last, so that report and picture are written even when the status is 1. --quiet does not
  // silence this line.
  if (strict && damaged) {
    std::fprintf(stderr, "%s:%llu: %llu line%s not read (--strict)\n", log.c_str(),
                 static_cast<unsigned long long>(first_damaged),
                 static_cast<unsigned long long>(damaged), damaged == 1 ? "" : "s");
    return 1;
  }
  return 0;
}
