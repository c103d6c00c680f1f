#!/usr/bin/env bash
# Builds and runs the device path benchmarks twice: with the host build's
# optimisation and with the image's (optimised for size). Each run ends with the table that
# pairs every loader row with memcpy or memmove of the same bytes. Arguments
# go to both programs (e.g. --benchmark_filter=Join); by default each runs
# three repetitions and reports their medians.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVANE_PERF_BUILD_DIR:-$root/build-perf}
"$root/Tools/install-deps.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-g -gdwarf-4" >/dev/null
cmake --build "$build" --target CorvaneBenchmarks CorvaneBenchmarksAsImage -j"$(nproc)" >/dev/null

[ $# -gt 0 ] || set -- --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
for program in CorvaneBenchmarks CorvaneBenchmarksAsImage; do
  "$build/Test/Benchmark/$program" "$@"
done
