#!/bin/sh
# The demo: a CAM error, the watchdog's countdown and resets, the CAM's
# recovery and the test client's five requests, told in words; then the
# watchdog's log as it stands at the end, and the timeline picture.
set -e
cd "$(dirname "$0")/.."
out=build/demo
rm -rf "$out/disk"
mkdir -p "$out"
echo "== The story (tick, the receiver's clock, what happened) =="
build/host/bin/tapsim --strict --disk "$out/disk" --story \
  --timeline "$out/demo-timeline.svg" scenarios/demo.scn
echo
echo "== The watchdog's log, /ProgramFiles/Settings/Quorvel/Quorvel.log, at the end =="
# During a countdown the watchdog logs on every idle event; a run of the same
# line is shown once with its count.
awk '{ msg = substr($0, 21) }
     msg == last { n++; next }
     { if (n) printf "                    (the line above %d more times)\n", n; n = 0; print; last = msg }
     END { if (n) printf "                    (the line above %d more times)\n", n }' \
  "$out/disk/ProgramFiles/Settings/Quorvel/Quorvel.log"
echo
echo "== The same log as the owner's health report (build/host/bin/quorvel-report) =="
build/host/bin/quorvel-report --svg "$out/demo-report.svg" \
  "$out/disk/ProgramFiles/Settings/Quorvel/Quorvel.log"
echo
echo "The timeline picture: $out/demo-timeline.svg; the report's: $out/demo-report.svg"
