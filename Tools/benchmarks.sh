#!/usr/bin/env bash
# Builds and runs the device path benchmarks twice: with the host build's
# optimisation and with the image's (optimised for size). Each run ends with the table that
# pairs every loader row with memcpy or memmove of the same bytes. Arguments
# go to both programs (e.g. --benchmark_filter=Join); by default each runs
# three repetitions and reports their medians.
#
# Usage: Tools/benchmarks.sh [--benchmark_OPTION=VALUE...]
# Settings: CORVANE_PERF_BUILD_DIR (default build-perf/), CORVANE_JOBS.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"
for argument in "$@"; do
  [[ $argument == --benchmark_* ]] || usage_error "unknown argument '$argument': only --benchmark_* options are passed on"
done
build=${CORVANE_PERF_BUILD_DIR:-$root/build-perf}
"$root/Tools/install-deps.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-g -gdwarf-4" \
  -DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target CorvaneBenchmarks CorvaneBenchmarksAsImage -j"$jobs" >/dev/null

[ $# -gt 0 ] || set -- --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
for program in CorvaneBenchmarks CorvaneBenchmarksAsImage; do
  "$build/Test/Benchmark/$program" "$@"
done
