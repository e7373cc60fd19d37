#!/usr/bin/env bash
# Runs the tests of builds that scripts/test.sh has made again and again, to
# find a test that fails only now and then (a race, or a test that depends on
# timing). Stops at a build's first failure; CI does not run this.
#
#   bash scripts/repeat-tests.sh [BUILD COUNT]...
#
# BUILD is build, build-asan-clang or build-tsan-clang (only the suites that
# test.sh runs under ThreadSanitizer); COUNT is how often each test runs.
# Without arguments: build 5, build-asan-clang 5, build-tsan-clang 20.
# OMBRIX_TEST_JOBS sets ctest's -j (the processor count by default); running
# it beside other work (a second build, say) shows what load brings out.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sanitizer-env.sh

if [ $# -eq 0 ]; then set -- build 5 build-asan-clang 5 build-tsan-clang 20; fi
if [ $(($# % 2)) -ne 0 ]; then
  echo "usage: $0 [BUILD COUNT]..." >&2
  exit 2
fi
jobs=${OMBRIX_TEST_JOBS:-$(nproc)}

while [ $# -gt 0 ]; do
  dir=$1 count=$2
  shift 2
  filter=()
  if [ "$dir" = build-tsan-clang ]; then filter=(-R "$tsan_pattern"); fi
  echo "== $dir: every test up to $count times"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" --repeat until-fail:"$count" "${filter[@]}"
done
