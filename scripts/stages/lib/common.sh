# shellcheck shell=bash disable=SC2034
# Sourced by every stage (scripts/test runs only scripts/stages/*.sh, so this
# file is never a stage of its own).  A stage runs from the top of the tree.
#   build_root  where the builds go: ROVA_BUILD_ROOT, or build
#   jobs        parallel build and test jobs: ROVA_JOBS, or 2
build_root="${ROVA_BUILD_ROOT:-build}"
jobs="${ROVA_JOBS:-2}"

# ccache under every build a stage configures (CMake takes the launcher from
# the environment when it first configures a build directory), unless
# ROVA_CCACHE=0.  Paths under the checkout are hashed relative to the build
# directory, so a build of the same configuration in another checkout (the
# README stage's clone lies under the build root) at the same depth reuses
# the objects; the directory a build runs in is not hashed.
if [ "${ROVA_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
fi

# The sanitizers' settings for what runs the recorder: GLib and GStreamer
# are not instrumented.  Their slice allocator hands memory between threads
# in ways the sanitizers cannot follow (G_SLICE=always-malloc makes it plain
# malloc); they are built without frame pointers, so a leak is traced by the
# slow unwinder (the suppressions match its frames); libfaketime, preloaded
# by the clock cases, comes before the ASan runtime.  The suppression files
# say why each entry is there; a matched one is no finding, and its summary
# at the exit (print_suppressions) would be lines of no priority in the
# journal.
supp="$PWD/recorder/tests/sanitizers"
asan_env=(ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0:verify_asan_link_order=0"
          LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
          UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
          G_SLICE=always-malloc)
tsan_env=(TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
          G_SLICE=always-malloc)
