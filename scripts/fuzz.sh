#!/bin/sh
# Runs every fuzz target for SECONDS seconds (default 20) on a corpus seeded
# from tests/fuzz/corpus, the built plug-ins and the scenario files; one line
# per target with its executions and crashes. Exit status 1 on any crash.
set -u
seconds=${1:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
cmake --preset fuzz >/dev/null || exit 2
cmake --build "$build" --target fuzz_all -j "$(nproc)" >/dev/null || exit 2
status=0
for t in ini fileinfo fwdat tapcom scenario report; do
  work=$build/corpus/$t
  art=$build/artifacts/$t
  rm -rf "$art"
  mkdir -p "$work" "$art"
  [ -d "$root/tests/fuzz/corpus/$t" ] && cp -n "$root"/tests/fuzz/corpus/$t/* "$work"/ 2>/dev/null
  case $t in
    fileinfo)
      for p in "$root"/build/fuzz/bin/*.tap; do
        n=$(basename "$p" .tap)
        cp "$p" "$work/$n.whole"
        head -c 52 "$p" >"$work/$n.header"
        head -c 4096 "$p" >"$work/$n.cut"
      done ;;
    scenario) cp "$root"/scenarios/*.scn "$root"/tests/scenarios/*.scn "$work"/ 2>/dev/null ;;
  esac
  log=$build/fuzz_$t.log
  (cd "$art" && "$build/bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$art/" -rss_limit_mb=1024 "$work" >"$log" 2>&1)
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  crashes=$(find "$art" -name 'crash-*' -o -name 'leak-*' -o -name 'oom-*' -o -name 'timeout-*' | wc -l)
  [ $rc -ne 0 ] && [ "$crashes" -eq 0 ] && crashes=1
  echo "fuzz $t: ${execs:-0} executions, $crashes crashes (${seconds}s, corpus $(ls "$work" | wc -l))"
  if [ "$crashes" -ne 0 ]; then
    status=1
    grep -m3 -E "ERROR|invariant|SUMMARY" "$log" | sed 's/^/  /'
  fi
done
exit $status
