# shellcheck shell=bash disable=SC2034
# Sourced by every stage (scripts/test runs only scripts/stages/*.sh, so this
# file is never a stage of its own).  A stage runs from the top of the tree.
#   build_root  where the builds go: ROVA_BUILD_ROOT, or build
#   jobs        parallel build and test jobs: ROVA_JOBS, or 2
build_root="${ROVA_BUILD_ROOT:-build}"
jobs="${ROVA_JOBS:-2}"
