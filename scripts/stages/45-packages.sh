#!/usr/bin/env bash
# The Debian packages (scripts/package) and the API reference:
#  - lintian on every package: no error, no warning;
#  - the manual pages format without a groff warning;
#  - each package's dependencies name a package for every library it needs,
#    none of the cross toolchain's; the symbols file lists the exports;
#  - amd64: installed with dpkg, examples/ built against the system through
#    find_package and pkg-config with no path given, run, then purged: no
#    file of ours left, the file lists of /usr and /etc as before;
#  - armhf: paths under /usr/lib/arm-linux-gnueabihf, a 32-bit ARM library
#    with its SONAME, the example cross-built against the unpacked
#    development package and run under qemu-arm, and rovactl too; rova-record
#    a 32-bit ARM program depending on the target's GStreamer packages, run
#    from the package under qemu-arm on the armhf multiarch tree;
#  - the service: the user made at the install, in the video group; the
#    installed unit verified and not enabled; the configuration a conffile;
#  - the API reference (libzu-rova-doc, Architecture: all): the HTML pages
#    with the front page, Debian's jquery linked in place of Doxygen's copy,
#    registered with doc-base, installed and purged with the amd64 ones;
#  - scripts/docs builds the reference with every warning an error.
# Installing needs root (or sudo); the stage refuses to touch packages of
# ours that are already installed.
set -euo pipefail
src="$PWD"
fail() { echo "packages: $*" >&2; exit 1; }
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

ours=(libzu-rova1 libzu-rova-dev rovactl rova-record libzu-rova-doc)
for p in "${ours[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  case "$status" in
    "" | "un "*) ;;
    *) fail "$p is on this machine already ($status): the install test would replace and purge it" ;;
  esac
done

listing=$(ROVA_PACKAGE_ARCHS="amd64 armhf" scripts/package)
echo "$listing"
grep -q '\.deb$' <<< "$listing" || fail "scripts/package printed no package"
out=$(cd "${ROVA_BUILD_ROOT:-build}/packages" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/src/obj-x86_64-linux-gnu/CMakeCache.txt")
[ -n "$version" ] || fail "no CMake project version in the amd64 build"
mapfile -t amd64 < <(ls "$out"/*_"$version"_amd64.deb)
mapfile -t armhf < <(ls "$out"/*_"$version"_armhf.deb)
mapfile -t indep < <(ls "$out"/*_"$version"_all.deb)
deb() { printf '%s\n' "$out/${1}_${version}_$2.deb"; }
for a in amd64 armhf; do
  for p in libzu-rova1 libzu-rova-dev rovactl rova-record; do
    [ -f "$(deb "$p" "$a")" ] || fail "no $p package for $a"
  done
done
[ "${indep[*]}" = "$(deb libzu-rova-doc all)" ] || fail "the arch-independent packages are '${indep[*]}', not libzu-rova-doc"
echo "packages: ${#amd64[@]} for amd64, ${#armhf[@]} for armhf, ${#indep[@]} for all, version $version"

work=$(mktemp -d /tmp/rova_packages_XXXXXX)
chmod 755 "$work"
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then
    echo "packages: purging what the install test left" >&2
    $SUDO dpkg --purge "${ours[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- lintian: errors and warnings fail; overrides, info and pedantic tags are shown.
lint=(lintian --fail-on error,warning --display-info --pedantic --show-overrides)
mkdir -p "$work/lint"
cp "${amd64[@]}" "${armhf[@]}" "${indep[@]}" "$work/lint/"
if [ "$(id -u)" -eq 0 ] && command -v runuser >/dev/null; then
  # lintian warns when run as root; nobody reads copies in a world-readable
  # directory, wherever the checkout is.
  chmod -R a+rX "$work/lint"
  lint=(runuser -u nobody -- "${lint[@]}")
fi
"${lint[@]}" "$work/lint"/*.deb || fail "lintian found errors or warnings (above)"
echo "packages: lintian: no error or warning in ${#amd64[@]} + ${#armhf[@]} + ${#indep[@]} packages"

# --- every package, both architectures.
exports=$(sed -n 's/^ZU_ROVA_API .* \(ZU_ROVA_[A-Za-z_]*\)(.*/\1/p' "$src/include/zu_rova.h" | sort)
[ "$(echo "$exports" | wc -l)" = 17 ] || fail "the header declares $(echo "$exports" | wc -l) functions, not 17"
# owner TRIPLET ARCH SONAME: the installed package of ARCH that owns the
# library in the multiarch directories of TRIPLET, or "?".
owner() {
  local found
  found=$(dpkg-query -S "/lib/$1/$3" "/usr/lib/$1/$3" 2>/dev/null || true)
  found=$(grep -m1 "^[^:]*:$2: " <<< "$found" || grep -m1 "^[^:]*: " <<< "$found" || true)
  if [ -n "$found" ]; then echo "${found%%[:,]*}"; else echo "?"; fi
}
# unpacked_owner SONAME: the armhf package of scripts/deps's unpacked tree
# (/opt/rova-deps/armhf: packages Debian 12 cannot install beside this
# machine's) whose shlibs file names the library, or "?".
unpacked_owner() {
  local found
  found=$(awk -v lib="${1%.so.*}" -v ver="${1##*.so.}" '$1 == lib && $2 == ver {print $3; exit}' \
            /opt/rova-deps/armhf/DEBIAN/*/shlibs 2>/dev/null)
  echo "${found:-?}"
}
# needed_package SONAME ARCH: the package that provides the library on the
# target: for amd64 the owner of this machine's copy; for armhf, the C and
# C++ runtime's packages (the binaries were linked against the cross
# toolchain's copies, which are no packages of the target) and for the other
# libraries the owner of the target's multiarch copy (GStreamer, GLib), or
# of the unpacked one (gst-rtsp-server).
needed_package() {
  local p
  case "$1:$2" in
    libzu_rova.so.1:*) echo libzu-rova1 ;;
    *:amd64) owner x86_64-linux-gnu amd64 "$1" ;;
    libc.so.6:armhf | libm.so.6:armhf | ld-linux*:armhf) echo libc6 ;;
    libstdc++.so.6:armhf) echo libstdc++6 ;;
    libgcc_s.so.1:armhf) echo libgcc-s1 ;;
    *:armhf)
      p=$(owner arm-linux-gnueabihf armhf "$1")
      [ "$p" != "?" ] || p=$(unpacked_owner "$1")
      echo "$p" ;;
    *) echo "?" ;;
  esac
}
for d in "${amd64[@]}" "${armhf[@]}" "${indep[@]}"; do
  name=$(dpkg-deb -f "$d" Package)
  arch=$(dpkg-deb -f "$d" Architecture)
  depends=$(dpkg-deb -f "$d" Depends)
  [ "$(dpkg-deb -f "$d" Version)" = "$version" ] || fail "$name ($arch) is not at version $version"
  case "$depends" in
    *-cross* | *:*) fail "$name ($arch) depends on a build-machine package: $depends" ;;
  esac
  x="$work/x/$arch/$name"
  mkdir -p "$x"
  dpkg-deb -x "$d" "$x"
  # Every library an ELF file needs is in the package's dependencies.
  while IFS= read -r f; do
    for so in $(readelf -dW "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      p=$(needed_package "$so" "$arch")
      [ "$p" != "?" ] || fail "$name ($arch): ${f#"$x"} needs $so, which the test does not know"
      [ "$p" = "$name" ] || grep -q ", $p\( (\|,\)" <<< ", $depends," ||
        fail "$name ($arch): ${f#"$x"} needs $so but Depends has no $p: $depends"
    done
  done < <(find "$x" -type f -exec sh -c 'head -c4 "$1" | grep -q ELF' _ {} \; -print)
  # Manual pages: groff without a single warning, and man itself.
  for page in $(find "$x/usr/share/man" -name '*.1.gz' 2>/dev/null); do
    warn=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warn" ] || fail "$name: groff warns on $(basename "$page"): $warn"
    warn=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warn" ] || fail "$name: man warns on $(basename "$page"): $warn"
    prog=$(basename "$page" .1.gz)
    text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
    grep -q "^NAME" <<< "$text" || fail "$name: $prog.1 has no NAME section"
    zgrep -q "^\.TH .*\"$prog $version\"" "$page" || fail "$name: $prog.1 is not the page of $prog $version"
    echo "packages: $name ($arch): $(basename "$page") formats without a warning"
  done
done

# check_library ARCH TRIPLET FILE-PATTERN: the runtime and development
# packages of one architecture.
check_library() {
  local arch=$1 triplet=$2 elf=$3 x="$work/x/$1" lib soname syms
  lib="$x/libzu-rova1/usr/lib/$triplet/libzu_rova.so.$version"
  [ -f "$lib" ] && [ ! -L "$lib" ] || fail "$arch: no usr/lib/$triplet/libzu_rova.so.$version"
  [ "$(readlink "$x/libzu-rova1/usr/lib/$triplet/libzu_rova.so.1")" = "libzu_rova.so.$version" ] ||
    fail "$arch: libzu_rova.so.1 does not point to libzu_rova.so.$version"
  [ "$(readlink "$x/libzu-rova-dev/usr/lib/$triplet/libzu_rova.so")" = "libzu_rova.so.1" ] ||
    fail "$arch: the development link does not point to libzu_rova.so.1"
  # Only the library, its links and the documents; the development files in
  # the multiarch directory, the header beside them.
  stray=$( (cd "$x/libzu-rova1" && find . ! -type d) | grep -v -e "^\./usr/lib/$triplet/libzu_rova\.so\.1" \
           -e '^\./usr/share/doc/libzu-rova1/' -e '^\./usr/share/lintian/overrides/libzu-rova1$' || true)
  [ -z "$stray" ] || fail "$arch: libzu-rova1 holds $stray"
  stray=$( (cd "$x/libzu-rova-dev" && find . ! -type d) | grep -v -e "^\./usr/lib/$triplet/" \
           -e '^\./usr/include/zu_rova\.h$' -e '^\./usr/share/doc/libzu-rova-dev/' || true)
  [ -z "$stray" ] || fail "$arch: libzu-rova-dev holds $stray"
  for f in cmake/ZuRova/ZuRovaConfig.cmake cmake/ZuRova/ZuRovaConfigVersion.cmake pkgconfig/zu_rova.pc; do
    [ -f "$x/libzu-rova-dev/usr/lib/$triplet/$f" ] || fail "$arch: libzu-rova-dev has no usr/lib/$triplet/$f"
  done
  [[ "$(file -L "$lib")" == *"$elf"* ]] || fail "$arch: $(file -L "$lib")"
  soname=$(readelf -dW "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "libzu_rova.so.1" ] || fail "$arch: SONAME is '$soname'"
  # The symbols file lists exactly the header's 17 functions, and the
  # library exports exactly those.
  dpkg-deb --ctrl-tarfile "$(deb libzu-rova1 "$arch")" | tar -xO ./symbols > "$work/symbols.$arch"
  syms=$(sed -n 's/^ \(ZU_ROVA_[A-Za-z_]*\)@Base .*/\1/p' "$work/symbols.$arch" | sort)
  [ "$syms" = "$exports" ] || fail "$arch: the symbols file lists $(echo "$syms" | xargs)"
  syms=$(readelf --dyn-syms -W "$lib" | awk '$7 != "UND" && $5 == "GLOBAL" { print $8 }' | sort)
  [ "$syms" = "$exports" ] || fail "$arch: the library exports $(echo "$syms" | xargs)"
  [ "$(dpkg-deb -f "$(deb libzu-rova-dev "$arch")" Depends)" = "libzu-rova1 (= $version)" ] ||
    fail "$arch: libzu-rova-dev does not depend on libzu-rova1 (= $version)"
  echo "packages: $arch: $soname in usr/lib/$triplet, $(echo "$syms" | wc -l) exports in the symbols file and the library"
}
check_library amd64 x86_64-linux-gnu "ELF 64-bit LSB shared object, x86-64"
check_library armhf arm-linux-gnueabihf "ELF 32-bit LSB shared object, ARM, EABI5"

# The armhf C library dependency: at least the newest GLIBC_ version the
# binaries' symbols need (the cross toolchain's libc6-armhf-cross is no
# package of the target).
x="$work/x/armhf"
# libc6_at_least PACKAGE ELF: the package's libc6 (>= v) covers the ELF's GLIBC_ versions.
libc6_at_least() {
  local need dep have
  need=$(readelf -VW "$2" | sed -n 's/.*Name: GLIBC_\([0-9.]*\) .*/\1/p' | sort -V | tail -n1)
  dep=$(dpkg-deb -f "$(deb "$1" armhf)" Depends)
  have=$(sed -n 's/^\(.*, \)*libc6 (>= \([0-9.]*\))\(,.*\)*$/\2/p' <<< "$dep")
  [ -n "$have" ] || fail "armhf: $1 depends on '$dep', with no libc6 (>= ...)"
  dpkg --compare-versions "$have" ge "$need" || fail "armhf: $1: libc6 (>= $have), but $(basename "$2") needs GLIBC_$need"
  echo "packages: armhf: $1 Depends: $dep ($(basename "$2") needs GLIBC_$need)"
}
libc6_at_least libzu-rova1 "$x/libzu-rova1/usr/lib/arm-linux-gnueabihf/libzu_rova.so.$version"
dep=$(dpkg-deb -f "$(deb libzu-rova1 armhf)" Depends)
[[ "$dep" =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "armhf: libzu-rova1 depends on '$dep', not on libc6 (>= ...) alone"
libc6_at_least rova-record "$x/rova-record/usr/bin/rova-record"

# The armhf recorder: the program (a 32-bit ARM executable for the armhf
# loader), its manual page and its phone page (the HTTP server's files, the
# same for both), the target's GStreamer packages and plugins among its
# dependencies.
for d in amd64 armhf; do
  stray=$( (cd "$work/x/$d/rova-record" && find . ! -type d) | grep -v -e '^\./usr/bin/rova-record$' \
           -e '^\./usr/share/man/man1/rova-record\.1\.gz$' -e '^\./usr/share/doc/rova-record/' \
           -e '^\./lib/systemd/system/rova-record\.service$' -e '^\./etc/rova-record\.conf$' \
           -e '^\./usr/lib/sysusers\.d/rova-record\.conf$' \
           -e '^\./usr/share/rova-record/www/\(index\.html\|app\.js\|style\.css\)$' || true)
  [ -z "$stray" ] || fail "$d: rova-record holds $stray"
  for f in index.html app.js style.css; do
    [ -s "$work/x/$d/rova-record/usr/share/rova-record/www/$f" ] || fail "$d: rova-record has no www/$f"
  done
done
[[ "$(file -b "$x/rova-record/usr/bin/rova-record")" == "ELF 32-bit LSB pie executable, ARM, EABI5"*", interpreter /lib/ld-linux-armhf.so.3"* ]] ||
  fail "armhf: $(file -b "$x/rova-record/usr/bin/rova-record")"
dep=$(dpkg-deb -f "$(deb rova-record armhf)" Depends)
for p in libgstreamer1.0-0 libglib2.0-0 libzu-rova1 libgstrtspserver-1.0-0 gstreamer1.0-plugins-base \
         gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad; do
  grep -q ", $p\( (\|,\)" <<< ", $dep," || fail "armhf: rova-record does not depend on $p: $dep"
done
for d in "${armhf[@]}"; do
  [ "$(dpkg-deb -f "$d" Architecture)" = armhf ] || fail "$d is not Architecture: armhf"
  paths=$(dpkg-deb -c "$d" | awk '{ print $6 }' | grep '^\./usr/lib/' | grep -v '^\./usr/lib/$' || true)
  bad=$(echo "$paths" | grep -v -e '^\./usr/lib/arm-linux-gnueabihf/' -e '^\./usr/lib/sysusers\.d/' -e '^$' || true)
  [ -z "$bad" ] || fail "$(basename "$d"): library paths outside usr/lib/arm-linux-gnueabihf: $bad"
done

# --- armhf: the example against the unpacked development package, under qemu-arm.
root="$work/armhf-root"
for p in libzu-rova1 libzu-rova-dev rovactl; do dpkg-deb -x "$(deb "$p" armhf)" "$root"; done
armlib="$root/usr/lib/arm-linux-gnueabihf"
qemu=(qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH="$armlib")
# run_example ARCH PROGRAM ROOT [RUNNER...]: the example makes one movie path under ROOT.
run_example() {
  local what=$1 prog=$2 r=$3 got
  shift 3
  got=$("$@" "$prog" "$r") || fail "$what: the example failed"
  case "$got" in
    "$r"/Movie/*.MP4) echo "packages: $what: $got" ;;
    *) fail "$what: the example printed '$got'" ;;
  esac
}
cmake -S examples -B "$work/arm-cmake" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/arm-linux-gnueabihf.cmake" \
  -DZuRova_DIR="$armlib/cmake/ZuRova" >/dev/null
cmake --build "$work/arm-cmake" >/dev/null
[[ "$(file -L "$work/arm-cmake/rova_example")" == *"ELF 32-bit LSB"*ARM* ]] || fail "the ARM example is no ARM program"
run_example "armhf find_package, qemu-arm" "$work/arm-cmake/rova_example" "$work/arm_cmake" "${qemu[@]}"
# pkg-config re-roots the file's /usr paths into the unpacked tree.
armpc=(env PKG_CONFIG_LIBDIR="$armlib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" pkg-config)
cflags=$("${armpc[@]}" --cflags zu_rova)
[[ " $cflags " == *" -I$root/usr/include "* ]] || fail "armhf pkg-config --cflags: $cflags"
# shellcheck disable=SC2046
arm-linux-gnueabihf-gcc -std=c99 -Wall -Wextra -Werror $("${armpc[@]}" --cflags zu_rova) \
  examples/rova_example.c -o "$work/rova_example_arm_pc" $("${armpc[@]}" --libs zu_rova)
run_example "armhf pkg-config, qemu-arm" "$work/rova_example_arm_pc" "$work/arm_pc" "${qemu[@]}"
n=$("${qemu[@]}" "$root/usr/bin/rovactl" --root "$work/arm_rovactl" init | wc -l)
[ "$n" = 14 ] || fail "armhf rovactl init printed $n directories, not 14"
echo "packages: armhf: rovactl from the package runs under qemu-arm"
# The recorder from its package, with the library from its own, on the
# armhf multiarch tree (its loader, C library and GStreamer: / as the
# prefix), a few clips into a budget.  gst-rtsp-server's armhf library is
# the unpacked one where it cannot be installed beside this machine's
# (scripts/deps).
dpkg-deb -x "$(deb rova-record armhf)" "$root"
unpacked=/opt/rova-deps/armhf/usr/lib/arm-linux-gnueabihf
[ -e /usr/lib/arm-linux-gnueabihf/libgstrtspserver-1.0.so.0 ] || armlib="$armlib:$unpacked"
got=$(qemu-arm -L / -E LD_LIBRARY_PATH="$armlib" "$root/usr/bin/rova-record" --root "$work/arm_record" --control-socket "" \
        --source test --non-live --frames 45 --fps 15 --clip 1 --size 320x180 --sub-size 160x90 --max-bytes 8M) ||
  fail "armhf: rova-record from the package failed: $got"
if ! grep -q "^clips: *3 " <<< "$got" || ! grep -q "^list check: *ok" <<< "$got"; then
  fail "armhf: rova-record from the package: $got"
fi
echo "packages: armhf: rova-record from the package records under qemu-arm ($(grep '^clips:' <<< "$got"))"

# --- the API reference: the pages, Debian's jquery in place of Doxygen's
# copy, the doc-base registration; nothing else.
x="$work/x/all/libzu-rova-doc"
html="$x/usr/share/doc/libzu-rova-doc/html"
[ "$(dpkg-deb -f "$(deb libzu-rova-doc all)" Section)" = doc ] || fail "libzu-rova-doc is not in Section: doc"
grep -q "manages the recording files of a camera recorder" "$html/index.html" ||
  fail "libzu-rova-doc: index.html is not the front page"
grep -q 'class="memtitle".*>ZU_ROVA_Init()</h2>' "$html/zu__rova_8h.html" || fail "libzu-rova-doc: no entry for ZU_ROVA_Init"
[ "$(readlink "$html/jquery.js")" = ../../../javascript/jquery/jquery.js ] ||
  fail "libzu-rova-doc: html/jquery.js is $(ls -l "$html/jquery.js" 2>&1), not a link to libjs-jquery's"
grep -q "^Index: /usr/share/doc/libzu-rova-doc/html/index.html$" "$x"/usr/share/doc-base/* 2>/dev/null ||
  fail "libzu-rova-doc: no doc-base registration of html/index.html"
stray=$( (cd "$x" && find . ! -type d) | grep -v -e '^\./usr/share/doc/libzu-rova-doc/' -e '^\./usr/share/doc-base/' || true)
[ -z "$stray" ] || fail "libzu-rova-doc holds $stray"
echo "packages: all: libzu-rova-doc holds the reference ($(find "$html" -name '*.html' | wc -l) pages), jquery from libjs-jquery"

# --- amd64: install, use the system's files, purge.
snapshot() { find /usr /etc -xdev 2>/dev/null | sort; }
snapshot > "$work/before"
installed=1
$SUDO dpkg -i "${amd64[@]}" "${indep[@]}" >/dev/null
for d in "${amd64[@]}" "${indep[@]}"; do
  p=$(dpkg-deb -f "$d" Package)
  [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p")" = "ii " ] || fail "$p is not installed"
done
# (The outputs are read whole: grep -q ending a pipe early would make the
# writer fail under pipefail, and a check fail in either direction.)
grep -q "libzu_rova.so.1 .*=> .*/x86_64-linux-gnu/libzu_rova.so.1$" <<< "$(ldconfig -p)" ||
  fail "the loader's cache does not know libzu_rova.so.1"
# run_system PROGRAM ROOT: the example from the system's files, loading the system's library.
run_system() {
  run_example "amd64 $(basename "$(dirname "$1")")" "$1" "$2" env -u LD_LIBRARY_PATH
  [ "$(realpath "$(ldd "$1" | awk '$1 == "libzu_rova.so.1" { print $3 }')")" = \
    "/usr/lib/x86_64-linux-gnu/libzu_rova.so.$version" ] || fail "$1 does not load the installed library"
}
# find_package with no path: the package must come from /usr, not a stray prefix.
env -u CMAKE_PREFIX_PATH -u ZuRova_DIR cmake -S examples -B "$work/cmake" -G Ninja >/dev/null
[ "$(sed -n 's/^ZuRova_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")" = /usr/lib/x86_64-linux-gnu/cmake/ZuRova ] ||
  fail "find_package(ZuRova) found $(sed -n 's/^ZuRova_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")"
cmake --build "$work/cmake" >/dev/null
run_system "$work/cmake/rova_example" "$work/root_cmake"
# pkg-config with no path: the system directories need no flag.
syspc=(env -u PKG_CONFIG_PATH -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_SYSROOT_DIR pkg-config)
[ "$("${syspc[@]}" --modversion zu_rova)" = "$version" ] || fail "pkg-config --modversion zu_rova"
[ "$("${syspc[@]}" --cflags --libs zu_rova | xargs)" = "-lzu_rova" ] ||
  fail "pkg-config --cflags --libs zu_rova: $("${syspc[@]}" --cflags --libs zu_rova)"
mkdir -p "$work/pkg-config"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -pedantic $("${syspc[@]}" --cflags zu_rova) examples/rova_example.c \
  -o "$work/pkg-config/rova_example" $("${syspc[@]}" --libs zu_rova)
run_system "$work/pkg-config/rova_example" "$work/root_pc"
cp -r examples "$work/make"
env -u PKG_CONFIG_PATH make -s -C "$work/make" >/dev/null
run_system "$work/make/rova_example" "$work/root_make"
n=$(env -u LD_LIBRARY_PATH rovactl --root "$work/root_rovactl" init | wc -l)
[ "$n" = 14 ] || fail "rovactl init printed $n directories, not 14"
grep -q -e RUNPATH -e RPATH <<< "$(readelf -dW /usr/bin/rovactl)" && fail "/usr/bin/rovactl has a RUNPATH"
[ "$(man -w rovactl)" = /usr/share/man/man1/rovactl.1.gz ] || fail "man -w rovactl: $(man -w rovactl)"
[ -e /usr/share/doc/libzu-rova-doc/html/jquery.js ] || fail "the reference's jquery.js points to nothing once installed"
# The service: its user (made at the install, in the video group), the
# unit as installed, neither enabled nor started, and the configuration
# file a conffile (an upgrade keeps the user's edits).
getent passwd rova-record >/dev/null || fail "the install made no user rova-record"
[[ " $(id -nG rova-record) " == *" video "* ]] || fail "rova-record is not in the video group: $(id -nG rova-record)"
unit=/lib/systemd/system/rova-record.service
[ -f "$unit" ] || fail "no $unit"
warn=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify $unit: $warn"
[ -z "$warn" ] || fail "systemd-analyze verify $unit warns: $warn"
[ "$(systemctl is-enabled rova-record 2>/dev/null || true)" = disabled ] ||
  fail "rova-record.service is '$(systemctl is-enabled rova-record 2>&1 || true)' after the install, not disabled"
grep -q "^ /etc/rova-record.conf [0-9a-f]*$" <<< "$(dpkg-query -W -f='${Conffiles}\n' rova-record)" ||
  fail "/etc/rova-record.conf is no conffile of rova-record"
echo "packages: amd64: installed; rovactl and its manual page in place, the reference under /usr/share/doc/libzu-rova-doc/html"
echo "packages: amd64: rova-record.service verifies and is disabled; user rova-record ($(id -nG rova-record)); /etc/rova-record.conf a conffile"

mapfile -t names < <(for d in "${amd64[@]}" "${indep[@]}"; do dpkg-deb -f "$d" Package; done)
$SUDO dpkg --purge "${names[@]}" >/dev/null
installed=0
for p in "${names[@]}"; do
  dpkg-query -W "$p" >/dev/null 2>&1 && fail "$p is still known to dpkg after the purge"
  dpkg -L "$p" >/dev/null 2>&1 && fail "dpkg -L $p still lists files"
  ls /var/lib/dpkg/info/"$p".* /var/lib/dpkg/info/"$p":* >/dev/null 2>&1 && fail "dpkg still holds files of $p"
done
grep -q libzu_rova <<< "$(ldconfig -p)" && fail "the loader's cache still knows libzu_rova"
snapshot > "$work/after"
if ! diff "$work/before" "$work/after" > "$work/diff"; then
  cat "$work/diff" >&2
  fail "the file lists of /usr and /etc differ after the purge (above)"
fi
echo "packages: amd64: purged, /usr and /etc as before ($(wc -l < "$work/after") entries)"

# --- the API reference.
scripts/docs
echo "packages: ok"
