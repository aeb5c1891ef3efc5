#!/bin/sh
# make bench: builds the host and target trees, profiles the event scenes
# under callgrind, and writes the cost table to docs/performance.md.
set -e
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
cmake --preset host >/dev/null && cmake --build build/host -j "$JOBS" >/dev/null
cmake --preset target >/dev/null && cmake --build build/target -j "$JOBS" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$work/cg.out" \
  build/host/bin/bench_events "$work/rows.jsonl" 2>"$work/valgrind.log" ||
  { cat "$work/valgrind.log" >&2; exit 1; }
python3 tests/bench/cg_objects.py "$work"/cg.out.* >"$work/objects.jsonl"

for p in Quorvel TestQuorvel_TAPCOM Floor; do
  f=build/target/bin/$p.tap
  set -- $(mipsel-linux-gnu-size "$f" | tail -1)
  echo "$p $(stat -c %s "$f") $1 $2 $3"
done >"$work/sizes.txt"

# A simulated day, timed; the scenario fails on any receiver violation.
speed() {
  start=$(date +%s.%N)
  "$2" --strict tests/bench/speed.scn >/dev/null
  end=$(date +%s.%N)
  echo "$1 24 $(python3 -c "print($end - $start)")"
}
{ speed "host (i686)" build/host/bin/tapsim; speed "target (mipsel, qemu)" build/target/bin/tapsim-qemu; } >"$work/speed.txt"

{ i686-linux-gnu-g++ --version | head -1; mipsel-linux-gnu-g++ --version | head -1
  valgrind --version; } >"$work/compilers.txt"
mkdir -p docs
# The owner's guide gives the log's growth with Debug=1 as measured here.
python3 tests/docs/log_growth.py build/host/bin/tapsim docs/receiver-guide.md --write >/dev/null
python3 tests/bench/report.py "$work/rows.jsonl" "$work/objects.jsonl" "$work/sizes.txt" \
  "$work/speed.txt" "$work/compilers.txt" docs/performance.md
