#!/bin/sh
# run_scenario.sh TAPSIM FILE: runs FILE and checks its exit status against its
# "# exit: N" line (default 0). A "# args: ..." line adds tapsim options; every
# "# output: TEXT" line is text that the output must contain, every
# "# no-output: TEXT" line text that it must not.
tapsim=$1
file=$2
want=$(sed -n 's/^# exit: *\([0-9]*\).*/\1/p' "$file" | head -1)
args=$(sed -n 's/^# args: *//p' "$file" | head -1)
[ -n "$want" ] || want=0
[ "$want" = 0 ] && args="--strict $args"
out=$("$tapsim" $args "$file" 2>&1)
rc=$?
printf '%s\n' "$out"
status=0
if [ "$rc" != "$want" ]; then
  echo "exit status $rc, expected $want"
  status=1
fi
sed -n 's/^# output: //p' "$file" > "${TMPDIR:-/tmp}/run_scenario.$$"
while IFS= read -r text; do
  case "$out" in
    *"$text"*) ;;
    *) echo "output lacks: $text"; status=1 ;;
  esac
done < "${TMPDIR:-/tmp}/run_scenario.$$"
sed -n 's/^# no-output: //p' "$file" > "${TMPDIR:-/tmp}/run_scenario.$$"
while IFS= read -r text; do
  case "$out" in
    *"$text"*) echo "output has: $text"; status=1 ;;
  esac
done < "${TMPDIR:-/tmp}/run_scenario.$$"
rm -f "${TMPDIR:-/tmp}/run_scenario.$$"
exit $status
