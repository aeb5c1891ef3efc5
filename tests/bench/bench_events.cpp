// Delivers each scene's events with callgrind collecting only around them,
// one profile dump per scene, and writes what the receiver itself counted
// (system calls, bytes read, allocations) one line per scene. Outside
// valgrind the client requests do nothing and the counts still come out.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>

#include "bench_setup.h"

int main(int argc, char **argv) {
  FILE *out = argc > 1 ? std::fopen(argv[1], "w") : stdout;
  if (!out) {
    std::perror(argv[1]);
    return 2;
  }
  int failed = 0;
  for (const bench::Scene &s : bench::scenes()) {
    if (argc > 2 && std::strcmp(argv[2], s.name.c_str()) != 0) continue;
    tapsim::Receiver rx(bench::receiver_options());
    std::string error = s.setup(rx);
    if (!error.empty()) {
      std::fprintf(stderr, "%s: setup: %s\n", s.name.c_str(), error.c_str());
      ++failed;
      continue;
    }
    const uint64_t syscalls = rx.plugin_syscalls();
    const uint64_t bytes = rx.plugin_bytes_read();
    const uint64_t allocs = rx.fault_calls(tapsim::FaultKind::MemAlloc);
    const size_t violations = rx.violations().size();

    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < s.events; ++i) s.once(rx);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(s.name.c_str());

    const uint64_t d_syscalls = rx.plugin_syscalls() - syscalls;
    const uint64_t d_bytes = rx.plugin_bytes_read() - bytes;
    const uint64_t d_allocs = rx.fault_calls(tapsim::FaultKind::MemAlloc) - allocs;
    error = s.verify(rx, s.events);
    if (error.empty() && rx.violations().size() != violations)
      error = "receiver violation: " + rx.violations().back().text;
    if (!error.empty()) {
      std::fprintf(stderr, "%s: %s\n", s.name.c_str(), error.c_str());
      ++failed;
      continue;
    }
    std::fprintf(
        out,
        "{\"name\": \"%s\", \"label\": \"%s\", \"events\": %d, \"syscalls\": %llu, "
        "\"bytes_read\": %llu, \"allocations\": %llu}\n",
        s.name.c_str(), s.label.c_str(), s.events, static_cast<unsigned long long>(d_syscalls),
        static_cast<unsigned long long>(d_bytes), static_cast<unsigned long long>(d_allocs));
  }
  if (out != stdout) std::fclose(out);
  return failed == 0 ? 0 : 1;
}
