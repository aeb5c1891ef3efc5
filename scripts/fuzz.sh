#!/bin/sh
# Runs every fuzz target for SECONDS seconds (default 20) on a corpus seeded
# from tests/fuzz/corpus, the built plug-ins and the scenario files; one line
# per target with its executions, their rate and crashes. Exit status 1 on
# any crash.
set -u
seconds=${1:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
cmake --preset fuzz >/dev/null || exit 2
cmake --build "$build" --target fuzz_all -j "${JOBS:-6}" >/dev/null || exit 2
status=0
# The receivers' temporary folders go to a folder of the build, and none may
# be left at the end.
export TMPDIR=$build/tmp
sh "$root/scripts/test_tmp.sh" clear "$TMPDIR"
for t in ini fileinfo fwdat startup tapcom scenario report; do
  work=$build/corpus/$t
  art=$build/artifacts/$t
  rm -rf "$art"
  mkdir -p "$work" "$art"
  [ -d "$root/tests/fuzz/corpus/$t" ] && cp -n "$root"/tests/fuzz/corpus/$t/* "$work"/ 2>/dev/null
  limit=
  case $t in
    fileinfo)
      # The files as delivered (stripped, as the target build makes them),
      # not the fuzz build's own, which coverage counters make ten times
      # larger: every input is copied and written whole, so its size is
      # what the rate pays for.
      for p in "$root"/build/target/bin/*.tap "$root"/build/host/bin/*.tap; do
        [ -f "$p" ] || continue
        n=$(basename "$(dirname "$(dirname "$p")")")-$(basename "$p" .tap)
        i686-linux-gnu-strip -o "$work/$n.whole" "$p" 2>/dev/null || cp "$p" "$work/$n.whole"
        head -c 52 "$work/$n.whole" >"$work/$n.header"
        head -c 4096 "$work/$n.whole" >"$work/$n.cut"
      done
      find "$work" -size +64k -delete
      limit=-max_len=65536 ;;
    scenario) cp "$root"/scenarios/*.scn "$root"/tests/scenarios/*.scn "$work"/ 2>/dev/null ;;
  esac
  log=$build/fuzz_$t.log
  (cd "$art" && "$build/bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$art/" -rss_limit_mb=1024 $limit "$work" >"$log" 2>&1)
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  crashes=$(find "$art" -name 'crash-*' -o -name 'leak-*' -o -name 'oom-*' -o -name 'timeout-*' | wc -l)
  [ $rc -ne 0 ] && [ "$crashes" -eq 0 ] && crashes=1
  echo "fuzz $t: ${execs:-0} executions, ${rate:-0}/s, $crashes crashes (${seconds}s, corpus $(ls "$work" | wc -l))"
  if [ "$crashes" -ne 0 ]; then
    status=1
    grep -m3 -E "ERROR|invariant|SUMMARY" "$log" | sed 's/^/  /'
  fi
done
sh "$root/scripts/test_tmp.sh" check "$TMPDIR" || status=1
exit $status
