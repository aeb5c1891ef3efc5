#!/bin/sh
# test_tmp.sh clear|check DIR: DIR is the tests' TMPDIR (see CMakePresets.json).
# Before a test run it is emptied; after it, no temporary folder of tapsim
# (tapsim-disk-*, tapsim-work-*) may be left there.
what=$1
dir=$2
case $what in
  clear)
    rm -rf "$dir"
    mkdir -p "$dir"
    ;;
  check)
    left=$(find "$dir" -mindepth 1 -maxdepth 1 \( -name 'tapsim-disk-*' -o -name 'tapsim-work-*' \) 2>/dev/null)
    if [ -n "$left" ]; then
      echo "the test run left temporary folders in $dir:" >&2
      echo "$left" >&2
      exit 1
    fi
    echo "no temporary folder left in $dir"
    ;;
  *)
    echo "usage: test_tmp.sh clear|check DIR" >&2
    exit 2
    ;;
esac
