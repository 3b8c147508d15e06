#!/usr/bin/env bash
# The ARMv6 variant (Raspberry Pi Zero, Zero W, Pi 1): Debian's armhf is
# ARMv7 with Thumb-2, which an ARMv6 core refuses, so the library and
# rovactl are cross-built for armel (cmake/toolchains/arm-linux-gnueabi.cmake)
# and run under qemu-arm emulating the Pi Zero's ARM1176.  Cheap on purpose:
# no test suite (the ARM stage runs it for armhf, on the same code), only
# the build's attributes and rovactl on a card tree; with -cpu arm1176 an
# ARMv7 instruction anywhere (the program, the library, the C or C++
# runtime) stops the run with SIGILL, as the armhf C library does.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
fail() { echo "armv6: $*" >&2; exit 1; }
sysroot=/usr/arm-linux-gnueabi
dir="$build_root/armel"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROVA_BUILD_TESTS=OFF \
  -DROVA_BUILD_MANPAGES=OFF -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabi.cmake" >/dev/null
cmake --build "$dir" -j "$jobs" --target rovactl

lib="$dir/libzu_rova.so.1"
for f in "$lib" "$dir/tools/rovactl"; do
  attrs=$(readelf -A "$f")
  grep -q "Tag_CPU_arch: v6$" <<< "$attrs" || fail "$f is not built for ARMv6: $(grep Tag_CPU_arch <<< "$attrs")"
  grep -q "Thumb-2" <<< "$attrs" && fail "$f uses Thumb-2, which ARMv6 lacks"
  grep -q "Tag_ABI_VFP_args" <<< "$attrs" && fail "$f passes floats in VFP registers (hard-float), not armel's ABI"
done
needed=$(readelf -dW "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | xargs)
[ "$needed" = libc.so.6 ] || fail "libzu_rova.so.1 needs $needed, not libc.so.6 alone"

work=$(mktemp -d /tmp/rova_armv6_XXXXXX)
trap 'rm -rf "$work"' EXIT
qemu=(qemu-arm -cpu arm1176 -L "$sysroot" -E LD_LIBRARY_PATH="$sysroot/lib")
n=$("${qemu[@]}" "$dir/tools/rovactl" --root "$work/card" init | wc -l)
[ "$n" = 14 ] || fail "rovactl init printed $n directories, not 14"
next=$("${qemu[@]}" "$dir/tools/rovactl" --root "$work/card" new Movie MP4)
[[ "$next" == "$work/card/Movie/"*_00.MP4 ]] || fail "rovactl new printed '$next'"
touch "$next"
listed=$("${qemu[@]}" "$dir/tools/rovactl" --root "$work/card" list)
[[ "$listed" == *"Movie"*"$next"* ]] || fail "rovactl list printed '$listed'"
echo "armv6: the armel library and rovactl run on an emulated ARM1176 (init, new, list: $next)"
