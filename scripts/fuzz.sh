#!/bin/sh
# Runs every fuzz target for SECONDS seconds (default 20) on a corpus seeded
# from tests/fuzz/corpus, the built plug-ins and the scenario files; one line
# per target with its executions, their rate and crashes. Up to JOBS targets
# (default: the number of CPUs) run at once, each in one process, so a rate is
# that of one CPU and an hour's run of all targets takes an hour on a machine
# with a CPU for each. Exit status 1 on any crash.
set -u
seconds=${1:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
targets="ini fileinfo fwdat startup tapcom scenario report"

# One target: its line goes to build/fuzz/fuzz_T.result, its log to fuzz_T.log.
run_one() {
  t=$1
  work=$build/corpus/$t
  art=$build/artifacts/$t
  rm -rf "$art"
  mkdir -p "$work" "$art"
  [ -d "$root/tests/fuzz/corpus/$t" ] && cp -n "$root"/tests/fuzz/corpus/$t/* "$work"/ 2>/dev/null
  limit=
  mode=
  rss=1024
  case $t in
    startup|tapcom)
      # These load the watchdog again and again, and the sanitizer's run-time
      # keeps about 1.3 KB for every load of an instrumented plug-in (its
      # record of the plug-in's globals) that it never gives back: 8 GB an
      # hour for startup. In fork mode the fuzzing runs in child processes
      # that end after at most 5 minutes, so that memory is bounded; at
      # libFuzzer's own default limit of 2 GB, not the 1 GB the others get.
      mode=-fork=1
      rss=2048 ;;
    fileinfo)
      # The files as delivered (stripped, as the target build makes them),
      # not the fuzz build's own, which coverage counters make ten times
      # larger: every input is copied and written whole, so its size is
      # what the rate pays for.
      for p in "$root"/build/target/bin/*.tap "$root"/build/host/bin/*.tap \
          "$root"/build/target/fixtures/*.tap "$root"/build/host/fixtures/*.tap; do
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
    -artifact_prefix="$art/" -rss_limit_mb=$rss $mode $limit "$work" >"$log" 2>&1)
  rc=$?
  if [ -n "$mode" ]; then
    # the fork mode's status lines: "#EXECS: cov: ... exec/s RATE ..."
    execs=$(sed -n 's/^#\([0-9]*\): .*/\1/p' "$log" | tail -1)
    rate=$(sed -n 's/^#[0-9]*: .* exec\/s \([0-9]*\) .*/\1/p' "$log" | tail -1)
  else
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  fi
  crashes=$(find "$art" -name 'crash-*' -o -name 'leak-*' -o -name 'oom-*' -o -name 'timeout-*' | wc -l)
  [ $rc -ne 0 ] && [ "$crashes" -eq 0 ] && crashes=1
  {
    echo "fuzz $t: ${execs:-0} executions, ${rate:-0}/s, $crashes crashes (${seconds}s, corpus $(ls "$work" | wc -l))"
    [ "$crashes" -ne 0 ] && grep -m3 -E "ERROR|invariant|SUMMARY" "$log" | sed 's/^/  /'
  } >"$build/fuzz_$t.result"
  [ "$crashes" -eq 0 ]
}

if [ "${1:-}" = --one ]; then
  seconds=$3
  run_one "$2"
  exit $?
fi

cmake --preset fuzz >/dev/null || exit 2
cmake --build "$build" --target fuzz_all -j "${JOBS:-6}" >/dev/null || exit 2
# The receivers' temporary folders go to a folder of this run, in memory where
# the machine has a tmpfs (see tests/fuzz/fuzz_common.h), and none may be left
# at the end; the folder goes in any case, as it holds memory.
if [ -w /dev/shm ]; then
  TMPDIR=$(mktemp -d /dev/shm/quorvel-fuzz.XXXXXX) || exit 2
else
  TMPDIR=$build/tmp
  sh "$root/scripts/test_tmp.sh" clear "$TMPDIR"
fi
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
trap 'exit 130' INT TERM HUP
for t in $targets; do rm -f "$build/fuzz_$t.result"; done
status=0
printf '%s\n' $targets |
  xargs -P "${JOBS:-$(nproc)}" -I{} sh "$0" --one {} "$seconds" || status=1
for t in $targets; do
  if [ -f "$build/fuzz_$t.result" ]; then cat "$build/fuzz_$t.result"; else
    echo "fuzz $t: no result"; status=1; fi
done
sh "$root/scripts/test_tmp.sh" check "$TMPDIR" || status=1
exit $status
