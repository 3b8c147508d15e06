# shellcheck shell=bash
# Sourced by the ARM stages: which ARM libraries a program runs on under
# qemu-arm.  A program must run on one set, the one its loader belongs to:
# the cross toolchain's (sysroot) or Debian's armhf multiarch tree, never a
# mixture (the cross loader with the multiarch libc crashes threaded
# programs).

# test_emulator BUILD TEST PROGRAM: the words of the command CTest runs the
# test TEST (a regular expression) with that come before PROGRAM (the
# emulator and its options), one a line.
test_emulator() {
  local listing words w all=()
  listing=$(ctest --test-dir "$1" -N -V -R "$2")
  words=$(sed -n 's/^[0-9]*: Test command: //p' <<< "$listing")
  [ -n "$words" ] || { echo "arm: CTest has no test $2 in $1" >&2; return 1; }
  mapfile -t all < <(xargs -n1 printf '%s\n' <<< "${words%%$'\n'*}")
  for w in "${all[@]}"; do
    [ "$(realpath -m -- "$w")" = "$(realpath -m -- "$3")" ] && return 0
    printf '%s\n' "$w"
  done
  echo "arm: the test $2 does not run $3" >&2
  return 1
}

# runtime_of PROGRAM EMULATOR...: the files the ARM loader maps for PROGRAM
# under the emulator, its own included, as host paths.  The loader's account
# is asked for the guest alone (qemu-arm -E); a path the guest opened lies
# under the emulator's -L prefix when it is there.
runtime_of() {
  local prog=$1 prefix=/ prev="" w out path
  shift
  for w in "$@"; do
    [ "$prev" = -L ] && prefix=$w
    prev=$w
  done
  out=$("$@" -E LD_TRACE_LOADED_OBJECTS=1 "$prog") || { echo "arm: $prog does not start under $*" >&2; return 1; }
  while read -r path; do
    if [ -e "$prefix/$path" ]; then path="$prefix/$path"; fi
    realpath "$path"
  done < <(sed -n -e 's/^\s*\S* => \(\/\S*\) (0x[0-9a-f]*)$/\1/p' -e 's/^\s*\(\/\S*\) (0x[0-9a-f]*)$/\1/p' <<< "$out")
  grep -q "not found" <<< "$out" && { echo "arm: $prog misses a library: $out" >&2; return 1; }
  return 0
}

# check_runtime PROGRAM DIR... -- EMULATOR...: every file the loader maps
# for PROGRAM lies under one of the DIRs.
check_runtime() {
  local prog=$1 dirs=() files bad d f ok
  shift
  while [ "$1" != -- ]; do dirs+=("$(realpath "$1")"); shift; done
  shift
  files=$(runtime_of "$prog" "$@") || return 1
  [ -n "$files" ] || { echo "arm: the loader reported nothing for $prog" >&2; return 1; }
  bad=""
  while read -r f; do
    ok=0
    for d in "${dirs[@]}"; do [[ "$f" == "$d"/* ]] && ok=1; done
    [ "$ok" = 1 ] || bad+=" $f"
  done <<< "$files"
  [ -z "$bad" ] || { echo "arm: $prog under '$*' loads$bad, outside ${dirs[*]}" >&2; return 1; }
  echo "arm: $(basename "$prog"): $(wc -l <<< "$files") files, all under ${dirs[*]}"
}

# check_headers BUILD ALLOWED... [-- PATTERN EXTRA...]: every header a
# compiled object of BUILD used (ninja's dependency log) lies under one of
# the ALLOWED directories (or is one of the ALLOWED files); objects whose name matches PATTERN (a shell
# pattern) may also use those after it.  No host header, and none of the
# target's multiarch headers where the cross toolchain's own serve.
check_headers() {
  local build=$1 allowed=() pattern="" extra=() bad
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do allowed+=("$1"); shift; done
  if [ $# -gt 0 ]; then shift; pattern=$1; shift; extra=("$@"); fi
  bad=$(ninja -C "$build" -t deps | awk -v build="$(realpath "$build")" -v allowed="${allowed[*]}" \
          -v pattern="$pattern" -v extra="${extra[*]}" '
    function under(path, list,   n, dirs, i) {
      n = split(list, dirs, " ")
      for (i = 1; i <= n; i++) if (index(path, dirs[i] "/") == 1 || path == dirs[i]) return 1
      return 0
    }
    /^[^ ]/ { object = $1; sub(/:$/, "", object); special = pattern != "" && object ~ pattern; next }
    /^    / {
      path = $1
      if (substr(path, 1, 1) != "/") path = build "/" path
      if (!under(path, allowed) && !(special && under(path, extra))) print object ": " path
    }')
  [ -z "$bad" ] || { echo "arm: headers from outside the allowed directories:" >&2; head -n 20 <<< "$bad" >&2; return 1; }
  echo "arm: every header of $(ninja -C "$build" -t deps | grep -c '^[^ ]') objects from the allowed directories"
}
