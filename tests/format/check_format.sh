#!/bin/sh
# check_format.sh CLANG_FORMAT SOURCE: every C and C++ file of the tree is as
# CLANG_FORMAT with the tree's .clang-format writes it. Lists the files that
# differ and the command that rewrites them.
clang_format=$1
cd "$2" || exit 2
if [ -d .git ] || [ -f .git ]; then
  files=$(git ls-files '*.c' '*.cpp' '*.h')
else
  files=$(find . -path ./build -prune -o \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print)
fi
[ -n "$files" ] || { echo "no C or C++ files found in $2"; exit 2; }
bad=0
for f in $files; do
  if ! "$clang_format" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f"
    bad=$((bad + 1))
  fi
done
total=$(echo "$files" | wc -l)
if [ "$bad" != 0 ]; then
  echo "$bad of $total files differ from .clang-format; to rewrite them:"
  echo "  $clang_format -i \$(git ls-files '*.c' '*.cpp' '*.h')"
  exit 1
fi
echo "all $total files formatted"
