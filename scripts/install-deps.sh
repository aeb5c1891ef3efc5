#!/bin/sh
# Installs the Debian 12 packages the project builds and tests with, only when
# something is missing. Never g++-multilib: it removes the MIPS cross compiler.
set -e
PKGS="g++-i686-linux-gnu libasan8-i386-cross libubsan1-i386-cross g++-mipsel-linux-gnu
qemu-user cmake ninja-build valgrind googletest clang libclang-rt-14-dev python3
librsvg2-bin zip make clang-format gdb gdb-multiarch
clang-14 lld-14 wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32 libclang-rt-14-dev-wasm32
chromium firefox-esr"
I386="libc6:i386 libstdc++6:i386 libasan8:i386 libubsan1:i386 libc6-dbg:i386 libbenchmark-dev:i386
libdw-dev:i386"
# elfutils' libdw for the MIPS tapsim, which reads the plug-ins' debug
# information: Debian's mipsel packages, unpacked into a folder of their own
# and linked statically. They cannot be installed beside the PC's packages:
# libdw-dev:mipsel needs libc6:mipsel of exactly the PC's libc6 version, and
# the archive's security updates carry none for mipsel.
MIPSEL_ELFUTILS=/opt/quorvel/mipsel-elfutils
MIPSEL_DEBS="libdw-dev:mipsel libelf-dev:mipsel zlib1g-dev:mipsel liblzma-dev:mipsel libbz2-dev:mipsel"

missing=""
for p in $PKGS $I386; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
unpacked=yes
[ -f "$MIPSEL_ELFUTILS/usr/lib/mipsel-linux-gnu/libdw.a" ] || unpacked=""
[ -z "$missing" ] && [ -n "$unpacked" ] && exit 0

cmds="dpkg --add-architecture i386
dpkg --add-architecture mipsel
apt-get update"
[ -z "$missing" ] || cmds="$cmds
apt-get install -y --no-install-recommends$missing"
[ -n "$unpacked" ] || cmds="$cmds
cd \$(mktemp -d) && apt-get download $MIPSEL_DEBS
for d in *.deb; do dpkg-deb -x \$d $MIPSEL_ELFUTILS; done"
what="$missing"
[ -n "$unpacked" ] || what="$what $MIPSEL_ELFUTILS"
if [ "$(id -u)" != 0 ]; then
  echo "Missing:$what"
  echo "Run as root:"
  echo "$cmds" | sed 's/^/  /'
  exit 1
fi
echo "Installing:$what"
dpkg --add-architecture i386
dpkg --add-architecture mipsel
apt-get update -q
[ -z "$missing" ] ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
if [ -z "$unpacked" ]; then
  debs=$(mktemp -d)
  (cd "$debs" && apt-get download -q -o APT::Sandbox::User=root $MIPSEL_DEBS)
  mkdir -p "$MIPSEL_ELFUTILS"
  for d in "$debs"/*.deb; do dpkg-deb -x "$d" "$MIPSEL_ELFUTILS"; done
  rm -rf "$debs"
fi
