#!/bin/sh
# compare_receivers.sh OLD NEW [host|target]: runs every scenario of OLD's
# tests/scenarios and scenarios through the tapsim of the build of OLD and of
# NEW (both built already), plain and with --trace, --story and --timeline,
# and the files of tests/faults with --faults, all with the plug-in files and
# test fixtures of OLD's build, so that a change of a plug-in does not show;
# then compares standard output and error, exit status, the picture, the disk's files and
# quorvel-report's reading of every log on it byte for byte. The host build
# also sweeps every scenario's faults as the tests do (both modes, 12 calls
# of each kind, seed 1). Exit 0 when all are the same. For a change of the
# receiver that must not change behaviour:
#   git worktree add --detach ../base main && (cd ../base && make host target)
#   sh scripts/compare_receivers.sh ../base . target
# JOBS (default 4) runs at a time; the outputs are kept in WORK (default a
# temporary folder, removed when they are the same).
set -u

# One run: SIDE NAME MODE ARGS...; the disk and the folder it runs in are at
# the same path for both sides, since messages name them.
one() {
  side=$1 name=$2 mode=$3
  shift 3
  out=$w/out/$side/$name.$mode run=$w/run/$name.$mode
  tapsim=$w/$side/tapsim
  [ "$build" = target ] && tapsim=$w/$side/tapsim-qemu
  rm -rf "$run"
  mkdir -p "$run/here"
  # the scenarios load the test fixtures by name from the folder they run in, as ctest runs them
  [ -d "$w/fixtures" ] && cp "$w/fixtures/"* "$run/here/"
  (cd "$run/here" && "$tapsim" --disk "$run/disk" "$@" >"$out.stdout" 2>"$out.stderr"
   echo $? >"$out.rc")
  # a message that names the folder tapsim runs from names each side's own
  sed -i "s#$w/$side/#$w/SIDE/#g; s#$w/$side #$w/SIDE #g" "$out.stdout" "$out.stderr"
  [ -e "$run/here/t.svg" ] && mv "$run/here/t.svg" "$out.svg"
  if [ -d "$run/disk" ]; then
    (cd "$run/disk" && find . -type f | LC_ALL=C sort | xargs -r sha1sum) >"$out.disk"
    (cd "$run/disk" && find . -name '*.log' | LC_ALL=C sort) | while read -r log; do
      "$report" "$run/disk/$log" >"$out.report.$(echo "$log" | tr / _)" 2>&1
    done
  fi
  rm -rf "$run"
}

# The script itself runs each scenario and mode, both sides one after the
# other, with w, build and report from the caller.
if [ "${1:-}" = --both ]; then
  shift
  for side in old new; do one "$side" "$@"; done
  exit 0
fi

[ $# -ge 2 ] || { echo "usage: compare_receivers.sh OLD NEW [host|target]" >&2; exit 2; }
old=$(cd "$1" && pwd) new=$(cd "$2" && pwd) build=${3:-host}
jobs=${JOBS:-4}
own_work=
if [ -z "${WORK:-}" ]; then
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/compare_receivers.XXXXXX") || exit 2
  own_work=1
fi
w=$WORK
report=$old/build/host/bin/quorvel-report
export w build report
rm -rf "$w/old" "$w/new" "$w/out" "$w/run"
# Each side's tapsim beside its own libtap.so, shims and firmware libraries,
# with OLD's plug-ins: tapsim loads what lies beside its executable.
for side in old new; do
  tree=$old
  [ "$side" = new ] && tree=$new
  mkdir -p "$w/$side" "$w/out/$side"
  for f in "$tree/build/$build/bin/tapsim" "$tree/build/$build/bin/tapsim-qemu" \
      "$tree/build/$build/bin/"lib*; do
    [ -e "$f" ] && cp "$f" "$w/$side/"
  done
  [ -x "$w/$side/tapsim" ] || { echo "no tapsim in $tree/build/$build/bin" >&2; exit 2; }
  cp "$old/build/$build/bin/"*.tap "$w/$side/"
done
rm -rf "$w/fixtures"
if [ -d "$old/build/$build/fixtures" ]; then
  mkdir -p "$w/fixtures" && cp "$old/build/$build/fixtures/"*.tap* "$w/fixtures/"
fi

{
  for scn in "$old"/tests/scenarios/*.scn "$old"/scenarios/*.scn; do
    n=$(basename "$scn" .scn)
    args=$(sed -n 's/^# args: *//p' "$scn" | head -1)
    echo "$n plain $args $scn"
    echo "$n trace $args --trace $scn"
    echo "$n story $args --story $scn"
    echo "$n timeline $args --timeline t.svg $scn"
  done
  for scn in "$old"/tests/faults/*.scn; do
    echo "$(basename "$scn" .scn) faults --faults --faults-mode both $scn"
  done
  if [ "$build" = host ]; then
    for scn in "$old"/tests/scenarios/*.scn "$old"/scenarios/*.scn; do
      n=$(basename "$scn" .scn)
      for mode in once from; do
        echo "$n faults-$mode --faults --faults-mode $mode --faults-sample 12 --faults-seed 1 $scn"
      done
    done
  fi
} >"$w/runs"
xargs -P "$jobs" -L 1 sh "$0" --both <"$w/runs"

echo "runs: $(wc -l <"$w/runs") scenario modes, $(find "$w/out/new" -type f | wc -l) files a side"
echo "exit statuses (new): $(cat "$w"/out/new/*.rc | sort | uniq -c | tr -s ' \n' '  ')"
if diff -r "$w/out/old" "$w/out/new" >"$w/diff.txt"; then
  echo "the same, byte for byte"
  [ -n "$own_work" ] && rm -rf "$w"
  exit 0
fi
echo "they differ (all of it in $w/diff.txt):"
head -40 "$w/diff.txt"
exit 1
