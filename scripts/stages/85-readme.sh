#!/usr/bin/env bash
# The documents are tested code: every ```sh block of README.md and docs/
# runs exactly as written, in order, in a fresh clone of this checkout
# (tests/readme/run_blocks.py says how a block that cannot run is marked).
# The quick start installs the packages, mounts a card image at /mnt/card
# and runs the service: as root, and never beside the packages stage (both
# install and purge the same packages).
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
fail() { echo "readme: $*" >&2; exit 1; }
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
ours=(rova-record rovactl libzu-rova1 libzu-rova-dev libzu-rova-doc)
for p in "${ours[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  case "$status" in
    "" | "un "*) ;;
    *) fail "$p is on this machine already ($status): the quick start would replace and purge it" ;;
  esac
done
mountpoint -q /mnt/card && fail "something is mounted at /mnt/card: the quick start mounts its card image there"

# The clone lies under the build root: its builds of a configuration that a
# stage built already reuse the objects through ccache (lib/common.sh).
mkdir -p "$build_root"
work=$(mktemp -d "$(cd "$build_root" && pwd)/readme_XXXXXX")
clone="$work/zu_rova"
# Whatever the blocks leave when one fails: the service, the card image,
# the packages.
cleanup() {
  if [ -x "$clone/tests/readme/bin/systemctl" ] && [ ! -d /run/systemd/system ]; then
    "$clone/tests/readme/bin/systemctl" stop rova-record >/dev/null 2>&1 || true
  fi
  if mountpoint -q /mnt/card; then timeout 30 $SUDO fusermount -u /mnt/card || true; fi
  for p in "${ours[@]}"; do
    if dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -qv '^un'; then
      echo "readme: purging $p, which the blocks left installed" >&2
      $SUDO dpkg --purge "$p" >/dev/null 2>&1 || true
    fi
  done
  $SUDO rm -rf "$work" /var/tmp/card.img
}
trap cleanup EXIT
git clone -q "$PWD" "$clone"
# The quick start's scripts/package finds the packages that the packages
# stage built from the same files (its stamp is of the files, which a clone
# of the same commit has), rather than building them all again.
packages="$build_root/packages"
if [ -f "$packages/.stamp" ]; then
  mkdir -p "$clone/build/packages"
  cp -a "$packages"/.stamp "$packages"/*.deb "$packages"/*.changes "$packages"/*.buildinfo "$clone/build/packages/"
fi
# What a user's shell may set; the blocks themselves stay as written.
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs" CTEST_PARALLEL_LEVEL="$jobs"
python3 tests/readme/run_blocks.py "$clone"
