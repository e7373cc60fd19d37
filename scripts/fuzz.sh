#!/usr/bin/env bash
# Builds the libFuzzer harnesses of Tests/Fuzz with clang (ASan and UBSan) in
# build-fuzz/, writes a small seed corpus per target and runs each target in
# turn for SECONDS (default 60), printing executions and coverage per target.
# Exits non-zero when a target finds something; its inputs stay in
# build-fuzz/findings/TARGET/.
#
#   scripts/fuzz.sh [SECONDS]
#   scripts/fuzz.sh --seeds   build, then run each target once over its seeds
#                             only (what scripts/test.sh does: a target that no
#                             longer builds or fails on its own seeds fails)
#   FUZZ_TARGETS="ser xisf"  only these targets (default: all)
#   FUZZ_JOBS=3              run this many targets at once (default 1)
#   FUZZ_BUILD_JOBS=8        compile jobs (default: the cores, at most 4)
#   FUZZ_RSS_MB=2048         memory limit per target (libFuzzer's -rss_limit_mb)
#   FUZZ_TIMEOUT=10          seconds one input may take (libFuzzer's -timeout)
set -euo pipefail
cd "$(dirname "$0")/.."

seeds_only=0
if [ "${1:-}" = "--seeds" ]; then
  seeds_only=1
  shift
fi
seconds=${1:-60}
jobs=${FUZZ_JOBS:-1}
build_jobs=${FUZZ_BUILD_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
rss=${FUZZ_RSS_MB:-2048}
timeout=${FUZZ_TIMEOUT:-10}
build=build-fuzz

bash scripts/install-deps.sh

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOMBRIX_FUZZ=ON -DOMBRIX_BUILD_TESTS=OFF -DOMBRIX_BUILD_BENCH=OFF >/dev/null
read -r -a targets <<<"${FUZZ_TARGETS:-$(tr ';' ' ' <"$build/fuzz-targets.txt")}"
# Only the harnesses and the seed writer: the program itself is not fuzzed.
cmake --build "$build" -j"$build_jobs" --target fuzz_seeds "${targets[@]/#/fuzz_}"

for t in "${targets[@]}"; do
  [ -x "$build/Tests/Fuzz/fuzz_$t" ] || { echo "no fuzz target '$t'" >&2; exit 2; }
done

seeds="$build/seeds"
rm -rf "$seeds"
"$build/Tests/Fuzz/fuzz_seeds" "$seeds"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs one target; its log and findings go below $build. Over the seeds
# alone, each seed is run once (libFuzzer's -runs=0 over the seed folder,
# which it then leaves as it is), and nothing of a longer run is replayed.
run() {
  local t=$1 exe="$build/Tests/Fuzz/fuzz_$1"
  local corpus="$build/corpus/$t" findings="$build/findings/$t" log="$build/logs/$t.log"
  local limit=(-max_total_time="$seconds")
  if [ "$seeds_only" -eq 1 ]; then
    corpus="$seeds/$t"
    limit=(-runs=0)
  fi
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  [ "$seeds_only" -eq 0 ] && [ -d "$seeds/$t" ] && cp -n "$seeds/$t"/* "$corpus"/ 2>/dev/null || true
  local rc=0
  "$exe" "$corpus" "${limit[@]}" -rss_limit_mb="$rss" -timeout="$timeout" \
    -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1 || rc=$?
  local runs cov
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    printf '%-11s ok     %10s runs  %s\n' "$t" "${runs:-?}" "${cov:-}"
  else
    local what
    what=$(grep -m1 -oE 'fuzz check failed: .*|runtime error: .*|ERROR: (Address|Leak)Sanitizer: [a-z-]+|ERROR: libFuzzer: [a-z -]+' "$log" ||
      echo "exit $rc")
    printf '%-11s FOUND  %10s runs  %s  %s (log %s)\n' "$t" "${runs:-?}" "${cov:-}" "$what" "$log"
  fi
  echo "$rc" >"$build/logs/$t.rc"
}

rm -f "$build"/logs/*.rc
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  [ "$(cat "$build/logs/$t.rc" 2>/dev/null || echo 1)" = 0 ] || failed=1
done
if [ "$failed" -ne 0 ]; then
  for t in "${targets[@]}"; do
    [ "$(cat "$build/logs/$t.rc" 2>/dev/null || echo 1)" = 0 ] || tail -n 30 "$build/logs/$t.log" >&2
  done
  echo "findings under $build/findings/" >&2
  exit 1
fi
