#!/bin/sh
# run_scenario.sh TAPSIM FILE: runs FILE and checks its exit status against its
# "# exit: N" line (default 0). A "# args: ..." line adds tapsim options.
tapsim=$1
file=$2
want=$(sed -n 's/^# exit: *\([0-9]*\).*/\1/p' "$file" | head -1)
args=$(sed -n 's/^# args: *//p' "$file" | head -1)
[ -n "$want" ] || want=0
[ "$want" = 0 ] && args="--strict $args"
out=$("$tapsim" $args "$file" 2>&1)
rc=$?
printf '%s\n' "$out"
if [ "$rc" != "$want" ]; then
  echo "exit status $rc, expected $want"
  exit 1
fi
exit 0
