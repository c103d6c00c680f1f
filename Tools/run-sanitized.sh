#!/usr/bin/env bash
# The host test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# then every fuzz target for a bounded time on top of its committed corpus.
# Fails on a failing test, a sanitizer report, a crash, a hang or a leak.
# The fuzzing ends with one line "N passed, N failed" over the targets.
#
# Usage: Tools/run-sanitized.sh [--suite | --fuzz]
#   --suite  only the build and the sanitized suite
#   --fuzz   only the build and the fuzzing
# Settings:
#   CORVANE_FUZZ_SECONDS        seconds per fuzz target, for every target
#                               (default: 60, or the fewer a target asks
#                               for, Test/Fuzz/CMakeLists.txt)
#   CORVANE_FUZZ_JOBS           fuzz targets run at once (default CORVANE_JOBS)
#   CORVANE_JOBS                build and ctest jobs (default: the core count)
#   CORVANE_SANITIZE_BUILD_DIR  build directory (default build-sanitized)
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"
suite=yes
fuzzing=yes
case $# in
  0) ;;
  1) case $1 in
       --suite) fuzzing=no ;;
       --fuzz) suite=no ;;
       *) usage_error "unknown argument '$1'" ;;
     esac ;;
  *) usage_error "takes at most one of --suite and --fuzz" ;;
esac
build=${CORVANE_SANITIZE_BUILD_DIR:-$root/build-sanitized}
seconds=${CORVANE_FUZZ_SECONDS:-60}
fuzz_jobs=${CORVANE_FUZZ_JOBS:-$jobs}
for setting in "CORVANE_FUZZ_SECONDS=$seconds" "CORVANE_FUZZ_JOBS=$fuzz_jobs"; do
  [[ ${setting#*=} =~ ^[1-9][0-9]*$ ]] || usage_error "${setting%%=*} must be a positive number, not '${setting#*=}'"
done

# No benchmarks: ctest runs none, and under the sanitizers they would
# measure nothing of the image.
cmake_generator "$build"
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_BUILD_TESTS=ON -DCORVANE_SANITIZE=ON -DCORVANE_FUZZ=ON -DCORVANE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# The OVMF boot runs the unsanitized EFI image, already tested by the plain suite.
if [ "$suite" = yes ]; then
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs" -LE ovmf
fi
[ "$fuzzing" = yes ] || exit 0

# One fuzz target: new inputs go to a work corpus in the build directory,
# never into the committed one; a crash leaves its input beside the log.
fuzz() {
  local binary=$1 seeds=$2 seconds=$3
  local name work
  name=$(basename "$binary")
  work=$build/fuzz-runs/$name
  mkdir -p "$work/corpus"
  if "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$work/" \
      "$work/corpus" "$seeds" >"$work/log" 2>&1; then
    awk -v name="$name" '/^stat::number_of_executed_units/ {runs = $2} /^stat::average_exec_per_sec/ {rate = $2}
      END {printf "%-24s ok: %d runs, %d exec/s\n", name, runs, rate}' "$work/log"
  else
    echo "$name FAILED (log: $work/log, input: $(ls "$work" | grep -E '^(crash|leak|timeout|oom)-' | head -1)):"
    tail -n 40 "$work/log"
    return 1
  fi
}

echo "Fuzzing each target for up to ${seconds}s (or its own fewer), ${fuzz_jobs} at a time"
failed=0
targets=0
running=0
# A target's third column, when given, is its own (shorter) time in the
# default run; CORVANE_FUZZ_SECONDS sets every target's.
while read -r binary seeds own_seconds; do
  if [ "$running" -ge "$fuzz_jobs" ]; then
    wait -n || failed=$((failed + 1))
    running=$((running - 1))
  fi
  target_seconds=$seconds
  [ -n "${CORVANE_FUZZ_SECONDS:-}" ] || [ -z "$own_seconds" ] || [ "$own_seconds" -ge "$seconds" ] ||
    target_seconds=$own_seconds
  fuzz "$binary" "$seeds" "$target_seconds" </dev/null &
  running=$((running + 1))
  targets=$((targets + 1))
done <"$build/Test/Fuzz/FuzzTargets.txt"
while [ "$running" -gt 0 ]; do
  wait -n || failed=$((failed + 1))
  running=$((running - 1))
done
echo "$((targets - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
