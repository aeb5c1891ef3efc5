// Delivers each scene's events with callgrind collecting only around them,
// one profile dump per scene, and writes what the receiver itself counted
// (system calls, bytes read, allocations) one line per scene. Outside
// valgrind the client requests do nothing and the counts still come out.
//
// bench_events [--events N] [--maps] [--guarded] OUT [SCENE]
//   --events N  deliver N events of each scene instead of its own number;
//               qemu counts the MIPS instructions of a run with N and one
//               with 2N, and the difference is what N events cost
//   --maps      after the scene's setup, write the plug-ins' code mappings
//               (first, last address + 1, file) to OUT and deliver nothing,
//               so that qemu's log can be limited to them
//   --guarded   the crash guard installed first, as tapsim installs it, with
//               its checks after every call into a plug-in; each scene's
//               profile and row are named "guarded SCENE"
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else  // the target build: no valgrind for the MIPS receiver
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(name) (void)(name)
#endif

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_setup.h"
#include "core/plugin_guard.h"

namespace {

// The executable mappings of the plug-in files, as the process sees them.
void write_maps(FILE *out) {
  FILE *maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return;
  char line[512];
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &lo, &hi, perms, &path_at) < 3) continue;
    std::string path = line + path_at;
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    if (perms[2] != 'x' || path.size() < 4 || path.compare(path.size() - 4, 4, ".tap") != 0)
      continue;
    std::fprintf(out, "0x%lx 0x%lx %s\n", lo, hi, path.c_str());
  }
  std::fclose(maps);
}

}  // namespace

int main(int argc, char **argv) {
  int events = 0;
  bool maps = false;
  std::string prefix;
  int a = 1;
  for (; a < argc && std::strncmp(argv[a], "--", 2) == 0; ++a) {
    if (std::strcmp(argv[a], "--maps") == 0) {
      maps = true;
    } else if (std::strcmp(argv[a], "--guarded") == 0) {
      tapsim::plugin_guard::install(0);
      prefix = "guarded ";
    } else if (std::strcmp(argv[a], "--events") == 0 && a + 1 < argc) {
      events = std::atoi(argv[++a]);
    } else {
      std::fprintf(stderr, "usage: bench_events [--events N] [--maps] [--guarded] OUT [SCENE]\n");
      return 2;
    }
  }
  FILE *out = a < argc ? std::fopen(argv[a], "w") : stdout;
  if (!out) {
    std::perror(argv[a]);
    return 2;
  }
  const char *only = a + 1 < argc ? argv[a + 1] : nullptr;
  int failed = 0;
  for (const bench::Scene &s : bench::scenes()) {
    if (only && std::strcmp(only, s.name.c_str()) != 0) continue;
    tapsim::Receiver rx(bench::receiver_options());
    std::string error = s.setup(rx);
    if (!error.empty()) {
      std::fprintf(stderr, "%s: setup: %s\n", s.name.c_str(), error.c_str());
      ++failed;
      continue;
    }
    if (maps) {
      write_maps(out);
      continue;
    }
    const int n = events > 0 ? events : s.events;
    const uint64_t syscalls = rx.plugin_syscalls();
    const uint64_t bytes = rx.plugin_bytes_read();
    const uint64_t allocs = rx.fault_calls(tapsim::FaultKind::MemAlloc);
    const size_t violations = rx.violations().size();

    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < n; ++i) s.once(rx);
    CALLGRIND_TOGGLE_COLLECT;
    const std::string name = prefix + s.name;
    CALLGRIND_DUMP_STATS_AT(name.c_str());

    const uint64_t d_syscalls = rx.plugin_syscalls() - syscalls;
    const uint64_t d_bytes = rx.plugin_bytes_read() - bytes;
    const uint64_t d_allocs = rx.fault_calls(tapsim::FaultKind::MemAlloc) - allocs;
    error = s.verify(rx, n);
    if (error.empty() && rx.violations().size() != violations)
      error = "receiver violation: " + rx.violations().back().text;
    if (!error.empty()) {
      std::fprintf(stderr, "%s: %s\n", s.name.c_str(), error.c_str());
      ++failed;
      continue;
    }
    std::fprintf(out,
                 "{\"name\": \"%s\", \"label\": \"%s\", \"events\": %d, \"syscalls\": %llu, "
                 "\"bytes_read\": %llu, \"allocations\": %llu}\n",
                 name.c_str(), s.label.c_str(), n, static_cast<unsigned long long>(d_syscalls),
                 static_cast<unsigned long long>(d_bytes),
                 static_cast<unsigned long long>(d_allocs));
  }
  if (out != stdout) std::fclose(out);
  return failed == 0 ? 0 : 1;
}
