#!/usr/bin/env bash
# Cross build for 32-bit ARM (arm-linux-gnueabihf), rova-record with it
# against Debian's armhf GStreamer: the library must come out as a 32-bit ARM
# shared object and the recorder as a 32-bit ARM program, no host header may
# reach an object, an installed copy must serve a cross-built consumer, and
# the whole CTest suite runs under qemu-arm: the library's programs on the
# cross toolchain's own runtime, the recorder on the armhf multiarch tree,
# each on one set of libraries although both sets are installed.  Then the
# recorder's card tests, with only the recorder under qemu-arm.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
# shellcheck source=lib/arm.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/arm.sh"
sysroot=/usr/arm-linux-gnueabihf
dir="$build_root/arm"
# RelWithDebInfo, the default build type: the configuration of the README's
# ARM build (which shares this directory's layout and so its objects).
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROVA_BUILD_RECORDER=ON \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake"
cmake --build "$dir" -j "$jobs"

lib="$dir/libzu_rova.so"
desc=$(file -L "$lib")
echo "$desc"
case "$desc" in
  *"ELF 32-bit LSB shared object, ARM, EABI5"*) ;;
  *) echo "arm: $lib is not a 32-bit ARM shared object" >&2; exit 1 ;;
esac
record="$dir/recorder/rova-record"
desc=$(file -L "$record")
echo "$desc"
case "$desc" in
  *"ELF 32-bit LSB pie executable, ARM, EABI5"*", interpreter /lib/ld-linux-armhf.so.3"*) ;;
  *) echo "arm: $record is not a 32-bit ARM program" >&2; exit 1 ;;
esac

# The headers every object was compiled with: the cross toolchain's (its
# sysroot and its compiler's own), the checkout's, the build's, GoogleTest's
# sources, CLI11 and nlohmann's JSON (headers of every architecture); the
# recorder's GStreamer files (its pipeline, its choice of camera and that
# choice's tests) also the armhf GLib and GStreamer headers and libsystemd's
# (sd-daemon.h, of every architecture), and those of its control socket
# httplib.h with what the armhf library's build flags (its .pc file) make it
# include: OpenSSL's, zlib's and Brotli's headers, shared by every
# architecture, and OpenSSL's armhf configuration; its RTSP server (and that
# server's tests) gst-rtsp-server's headers and those of gst-plugins-base
# they include, from the armhf packages unpacked where Debian 12 cannot
# install them beside this machine's (scripts/deps: ROVA_TARGET_UNPACKED).
# Nothing of the host's architecture, and none of the multiarch C library's
# headers.
unpacked=$(sed -n 's/^ROVA_TARGET_UNPACKED:PATH=//p' "$dir/CMakeCache.txt")
[[ "$(sed -n 's/^ROVA_RTSP_LIBRARY:FILEPATH=//p' "$dir/CMakeCache.txt")" == "$unpacked"/* ]] || unpacked=""
check_headers "$dir" "$PWD" "$(realpath "$dir")" "$sysroot" /usr/lib/gcc-cross/arm-linux-gnueabihf \
  /usr/src/googletest /usr/include/CLI /usr/include/nlohmann \
  -- '^recorder/(CMakeFiles/(rova-record|rova_record_camera|rova_record_rtsp|rova_record_rooms\.dir/src/(control|http)\.cpp)|tests/CMakeFiles/(test_recorder_camera|test_recorder_control|test_recorder_rtsp))\.' \
  /usr/include/gstreamer-1.0 /usr/include/glib-2.0 \
  /usr/lib/arm-linux-gnueabihf/glib-2.0/include /usr/include/systemd /usr/include/httplib.h \
  /usr/include/openssl /usr/include/arm-linux-gnueabihf/openssl /usr/include/brotli /usr/include/zlib.h \
  /usr/include/zconf.h ${unpacked:+"$unpacked/usr/include/gstreamer-1.0"}
# /usr/include/gstreamer-1.0 holds this machine's copies of those headers
# too (its libgstrtspserver-1.0-dev and libgstreamer-plugins-base1.0-dev),
# which the directory check above lets through: none may reach an object.
if [ -n "$unpacked" ]; then
  host=$(ninja -C "$dir" -t deps |
         grep -E '^ +/usr/include/gstreamer-1.0/gst/(rtsp-server|allocators|app|audio|fft|gl|pbutils|riff|rtp|rtsp|sdp|tag|video)/' ||
         true)
  [ -z "$host" ] || { echo "arm: this machine's gst-rtsp-server or gst-plugins-base headers reached an object:" >&2
                      head -n 5 <<< "$host" >&2; exit 1; }
fi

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
grep -q "ELF 32-bit LSB.*ARM" <<< "$(file -L "$work/example/rova_example")" ||
  { echo "arm: the example is not an ARM program" >&2; exit 1; }
# The library's directory, then the sysroot's (see the toolchain file).
out=$(qemu-arm -L "$sysroot" -E LD_LIBRARY_PATH="$libdir:$sysroot/lib" \
        "$work/example/rova_example" "$work/root")
case "$out" in
  "$work/root"/Movie/*.MP4) echo "arm: example under qemu-arm: $out" ;;
  *) echo "arm: the example printed '$out'" >&2; exit 1 ;;
esac

# One set of ARM libraries for each program, under the emulators CTest runs
# them with: the library's programs (and the recorder's unit tests) load
# their loader's own C and C++ runtime from the sysroot and the library from
# the build, nothing from the multiarch tree; rova-record (and the tests of
# its choice of camera, which ask its GStreamer) loads everything
# from the multiarch tree (loader, C library, GStreamer) but the library,
# and so do the tests of its control socket and its HTTP server (the
# target's cpp-httplib) and of its RTSP server; gst-rtsp-server's library
# from the unpacked armhf package where it is not installed (through the
# build's RUNPATH).
mapfile -t emulator < <(test_emulator "$dir" '^LogTest\.HookChangeNeverSplitsALine$' "$dir/tests/test_log")
[ "${emulator[0]##*/}" = qemu-arm ] || { echo "arm: the tests run under '${emulator[*]}', not qemu-arm" >&2; exit 1; }
while read -r prog; do
  check_runtime "$prog" "$sysroot" "$dir" -- "${emulator[@]}"
done < <(find "$dir" -path "$dir/CMakeFiles" -prune -o -type f -perm -u+x ! -name rova-record \
           ! -name test_recorder_camera ! -name test_recorder_control ! -name test_recorder_http \
           ! -name test_recorder_rtsp -print | sort |
         while read -r f; do [[ "$(file -b "$f")" == "ELF 32-bit LSB pie executable, ARM"* ]] && echo "$f"; done)
record_emulator=$(ctest --test-dir "$dir" -N -V -R '^recorder\.card\.exfat_turnover$' |
                  sed -n 's/^[0-9]*:  ROVA_RECORD_EMULATOR=//p')
[ -n "$record_emulator" ] || { echo "arm: the card tests name no emulator for rova-record" >&2; exit 1; }
IFS=';' read -r -a record_emulator <<< "$record_emulator"
multiarch=(/usr/lib/arm-linux-gnueabihf ${unpacked:+"$unpacked/usr/lib/arm-linux-gnueabihf"})
check_runtime "$record" "${multiarch[@]}" "$dir" -- "${record_emulator[@]}"
# The choice of camera's tests ask the target's GStreamer, as the recorder.
for t in test_recorder_camera test_recorder_control test_recorder_http test_recorder_rtsp; do
  check_runtime "$dir/recorder/tests/$t" "${multiarch[@]}" "$dir" -- "${record_emulator[@]}"
done

# The whole suite, every test binary under qemu-arm, then the card tests
# of what the target changes: recording, turning a card over, power cuts, a
# large card's 64-bit sizes, the live pipeline, a webcam's JPEG.  The cases
# decided before a file is written (the card's lock, the mount check, the
# list's limit, odd entries, the choice of camera) are the same code on every
# architecture and run natively in 45-recorder.
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 -LE card
ctest --test-dir "$dir" --output-on-failure -j "$((2 * jobs))" -L card --no-tests=error \
  -E '^recorder\.card\.(no_card|second_recorder_fat32|second_recorder_exfat|list_limit_exfat|not_a_file_fat32|camera_choice)$'
