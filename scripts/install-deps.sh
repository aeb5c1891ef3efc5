#!/bin/sh
# Installs the Debian 12 packages the project builds and tests with, only when
# something is missing. Never g++-multilib: it removes the MIPS cross compiler.
set -e
PKGS="g++-i686-linux-gnu libasan8-i386-cross libubsan1-i386-cross g++-mipsel-linux-gnu
qemu-user cmake ninja-build valgrind googletest clang libclang-rt-14-dev python3
librsvg2-bin zip make clang-format gdb gdb-multiarch
clang-14 lld-14 wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32 libclang-rt-14-dev-wasm32
chromium firefox-esr"
I386="libc6:i386 libstdc++6:i386 libasan8:i386 libubsan1:i386 libc6-dbg:i386 libbenchmark-dev:i386"

missing=""
for p in $PKGS $I386; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

cmds="dpkg --add-architecture i386
apt-get update
apt-get install -y --no-install-recommends$missing"
if [ "$(id -u)" != 0 ]; then
  echo "Missing packages:$missing"
  echo "Run as root:"
  echo "$cmds" | sed 's/^/  /'
  exit 1
fi
echo "Installing:$missing"
dpkg --add-architecture i386
apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
