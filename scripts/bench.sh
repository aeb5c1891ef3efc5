#!/bin/sh
# make bench: builds the host and target trees, profiles the event scenes
# under callgrind and counts them under qemu, and writes the cost tables to
# docs/performance.md.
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
# The memory guard's check after every call into a plug-in, in a process
# with the crash guard installed as tapsim installs it: no block held, and
# 100 blocks held by the plug-in.
for scene in guard0 guard100; do
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$work/cg-$scene.out" \
    build/host/bin/bench_events --guarded "$work/rows-$scene.jsonl" "$scene" \
    2>"$work/valgrind.log" || { cat "$work/valgrind.log" >&2; exit 1; }
  cat "$work/rows-$scene.jsonl" >>"$work/rows.jsonl"
  python3 tests/bench/cg_objects.py "$work/cg-$scene.out".* >>"$work/objects.jsonl"
done

# The same scenes on the receiver's own CPU. qemu, as tapsim-qemu runs it
# (the target toolchain's emulator), logs every instruction of the plug-ins' code (single-stepped,
# unchained, limited to their mappings); a run with N events and one with 2N
# are counted, and their difference is what N events cost: the setup and the
# checks after the events are the same in both.
QEMU=$(sed -n 's|^exec \(.*\) "$here/tapsim" "$@"$|\1|p' build/target/bin/tapsim-qemu)
[ -n "$QEMU" ] || { echo "bench: no emulator in build/target/bin/tapsim-qemu" >&2; exit 1; }
N=100
mkdir "$work/mips"
for scene in idle after_wait status countdown wait wait_clear key1 key2; do
  $QEMU build/target/bin/bench_events --maps "$work/mips/maps-$scene.txt" "$scene"
  filter=
  while read -r lo hi path; do filter="$filter${filter:+,}$lo+$((hi - lo))"; done \
    <"$work/mips/maps-$scene.txt"
  for k in $N $((2 * N)); do
    # The log goes to descriptor 3, a pipe, not a file: the countdown's
    # checks alone run some 10^5 instructions of the watchdog.
    $QEMU -singlestep -d in_asm,exec,nochain -dfilter "$filter" -D /dev/fd/3 \
      build/target/bin/bench_events --events "$k" "$work/mips/rows-$scene-$k.jsonl" "$scene" \
      3>&1 >/dev/null | python3 tests/bench/qemu_count.py "$work/mips/maps-$scene.txt" \
      >"$work/mips/count-$scene-$k.json"
    # bench_events writes its row only when the scene's checks passed.
    [ -s "$work/mips/rows-$scene-$k.jsonl" ] || { echo "bench: $scene failed under qemu" >&2; exit 1; }
  done
done
# The receiver's own cost: the same runs with the whole process logged (no
# -dfilter); what ran outside the plug-ins' mappings is the receiver's.
for scene in receiver1 receiver2; do
  $QEMU build/target/bin/bench_events --maps "$work/mips/maps-$scene.txt" "$scene"
  for k in $N $((2 * N)); do
    $QEMU -singlestep -d in_asm,exec,nochain -D /dev/fd/3 \
      build/target/bin/bench_events --events "$k" "$work/mips/rows-$scene-$k.jsonl" "$scene" \
      3>&1 >/dev/null | python3 tests/bench/qemu_count.py --whole "$work/mips/maps-$scene.txt" \
      >"$work/mips/count-$scene-$k.json"
    [ -s "$work/mips/rows-$scene-$k.jsonl" ] || { echo "bench: $scene failed under qemu" >&2; exit 1; }
  done
done

for f in bin/Quorvel bin/TestQuorvel_TAPCOM fixtures/Floor; do
  f=build/target/$f.tap
  p=$(basename "$f" .tap)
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
  valgrind --version; qemu-mipsel --version | head -1; } >"$work/compilers.txt"
mkdir -p docs
# The owner's guide gives the log's growth with Debug=1 as measured here.
python3 tests/docs/log_growth.py build/host/bin/tapsim docs/receiver-guide.md --write >/dev/null
python3 tests/bench/report.py "$work/rows.jsonl" "$work/objects.jsonl" "$work/sizes.txt" \
  "$work/speed.txt" "$work/compilers.txt" docs/performance.md "$work/mips" "$N"
