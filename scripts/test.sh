#!/usr/bin/env bash
# Installs what is missing, builds Ombrix and runs the whole test suite: once in
# an optimised build with the default compiler (gcc), once more built with
# clang under AddressSanitizer and UBSan, so both compilers build the project;
# then the tests of the code that runs on several threads at once (the
# session's passes, the model's background runs, sharpening and batch) under
# ThreadSanitizer.
# With the sanitizer builds, the fuzz targets are built and each is run over
# its seed corpus once (scripts/fuzz.sh --seeds).
# Set OMBRIX_SKIP_SANITIZERS=1 to run only the first pass.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs"

if [ "${OMBRIX_SKIP_SANITIZERS:-0}" != "1" ]; then
  CC=clang CXX=clang++ cmake -S . -B build-asan-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOMBRIX_SANITIZE=ON -DOMBRIX_BUILD_BENCH=OFF
  cmake --build build-asan-clang -j"$jobs"
  source scripts/sanitizer-env.sh
  ctest --test-dir build-asan-clang --output-on-failure --no-tests=error -j"$jobs"

  # The fuzz targets, built as scripts/fuzz.sh builds them, each run once over
  # its seeds: a target that no longer compiles, or fails on its own seeds,
  # fails the run. (scripts/fuzz.sh SECONDS runs them for longer.)
  FUZZ_BUILD_JOBS="$jobs" FUZZ_JOBS="$jobs" bash scripts/fuzz.sh --seeds

  # Only the two test programs are built, and only the tests of the session,
  # its passes and the model's background runs are run: their threads are
  # what this pass is for. (The tests keep oneTBB's loops on the calling
  # threads, see Tests/Support/ThreadSanitizerPool.hpp.)
  CC=clang CXX=clang++ cmake -S . -B build-tsan-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOMBRIX_SANITIZE_THREAD=ON -DOMBRIX_BUILD_BENCH=OFF
  cmake --build build-tsan-clang -j"$jobs" --target fennik_core_tests ombrix_model_tests
  # Every suite named in scripts/sanitizer-env.sh must still have tests: a
  # renamed one fails the run instead of dropping out of it.
  for suite in "${tsan_suites[@]}"; do
    if ! ctest --test-dir build-tsan-clang -N -R "^$suite\\." | grep -qE '^Total Tests: [1-9]'; then
      echo "no test of the suite $suite in build-tsan-clang" >&2
      exit 1
    fi
  done
  ctest --test-dir build-tsan-clang --output-on-failure --no-tests=error -j"$jobs" -R "$tsan_pattern"
fi
