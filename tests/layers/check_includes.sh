#!/bin/sh
# check_includes.sh SOURCE_DIR: the receiver's layers and the report include
# only by name through their include paths, which hold the faces they may
# lean on; an include by a relative path (../) would pass any include path.
cd "$1" || exit 2
found=$(grep -rn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"\.\./' receiver report)
if [ -n "$found" ]; then
  printf 'an include across folders by a relative path:\n%s\n' "$found"
  exit 1
fi
echo "no include by a relative path in receiver/ and report/"
