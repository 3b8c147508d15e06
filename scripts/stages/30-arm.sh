#!/usr/bin/env bash
# Cross build for 32-bit ARM (arm-linux-gnueabihf): the library must come out
# as a 32-bit ARM shared object, an installed copy must serve a cross-built
# consumer, and the whole CTest suite runs under qemu-arm, every program on
# the cross toolchain's own runtime even where Debian's armhf libraries are
# installed beside it.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
# shellcheck source=lib/arm.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/arm.sh"
sysroot=/usr/arm-linux-gnueabihf
dir="$build_root/arm"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake"
cmake --build "$dir" -j "$jobs"

lib="$dir/libzu_rova.so"
desc=$(file -L "$lib")
echo "$desc"
case "$desc" in
  *"ELF 32-bit LSB shared object, ARM, EABI5"*) ;;
  *) echo "arm: $lib is not a 32-bit ARM shared object" >&2; exit 1 ;;
esac

# A cross-built consumer of the installed ARM package, run under qemu-arm.
work=$(mktemp -d /tmp/rova_arm_XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$dir" --prefix "$work/prefix" >/dev/null
pkgdir=$(find "$work/prefix" -name ZuRovaConfig.cmake -printf '%h\n')  # <libdir>/cmake/ZuRova
libdir=$(dirname "$(dirname "$pkgdir")")
# The toolchain limits package searches to the ARM sysroot, so the package
# is named by its directory.
cmake -S examples -B "$work/example" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake" \
  -DZuRova_DIR="$pkgdir" >/dev/null
cmake --build "$work/example"
file -L "$work/example/rova_example" | grep -q "ELF 32-bit LSB.*ARM" ||
  { echo "arm: the example is not an ARM program" >&2; exit 1; }
# The library's directory, then the sysroot's (see the toolchain file).
out=$(qemu-arm -L "$sysroot" -E LD_LIBRARY_PATH="$libdir:$sysroot/lib" \
        "$work/example/rova_example" "$work/root")
case "$out" in
  "$work/root"/Movie/*.MP4) echo "arm: example under qemu-arm: $out" ;;
  *) echo "arm: the example printed '$out'" >&2; exit 1 ;;
esac

# One set of ARM libraries: every program, under the emulator CTest runs the
# tests with, loads its loader's own C and C++ runtime from the sysroot (and
# the library from the build), nothing from the multiarch tree.
mapfile -t emulator < <(test_emulator "$dir" '^LogTest\.HookChangeNeverSplitsALine$' "$dir/tests/test_log")
[ "${emulator[0]##*/}" = qemu-arm ] || { echo "arm: the tests run under '${emulator[*]}', not qemu-arm" >&2; exit 1; }
while read -r prog; do
  check_runtime "$prog" "$sysroot" "$dir" -- "${emulator[@]}"
done < <(find "$dir" -path "$dir/CMakeFiles" -prune -o -type f -perm -u+x -print | sort |
         while read -r f; do [[ "$(file -b "$f")" == "ELF 32-bit LSB pie executable, ARM"* ]] && echo "$f"; done)

# The whole suite, every test binary under qemu-arm.
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
