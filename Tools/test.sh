#!/usr/bin/env bash
# Runs every test, phase by phase: the build, the host suite and the OVMF
# scenarios (ctest), the image checks, byte-identical rebuilds, the host
# suite under AddressSanitizer and UndefinedBehaviorSanitizer, and bounded
# fuzzing of every fuzz target (Tools/run-sanitized.sh --fuzz). Each phase's output goes to a log in the build
# directory and is shown only when the phase fails. Ends with a table of the
# phases, the tests skipped and why (a payload that could not be fetched),
# and one line "N passed, N failed" (", N skipped" when some were); the exit
# status is non-zero when anything failed. A failed build skips the rest;
# any other failure does not.
#
# Usage: Tools/test.sh [--edk2]
#
# --edk2  also the EDK II test platform: installs what building EDK II
#         needs, builds the platform with the package from Debian's edk2
#         sources 2022.11 and 2025.02 (Tools/edk2-platform.sh) and runs the
#         ctests labelled edk2, which boot it; CI runs this. Without it
#         nothing of EDK II is fetched, built or booted.
#
# Settings: CORVANE_BUILD_DIR (default build/), CORVANE_JOBS (default: the
# core count), CORVANE_EDK2_CACHE (Tools/edk2-platform.sh), and those of
# Tools/run-sanitized.sh.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"
edk2=OFF
if [ "${1:-}" = --edk2 ]; then
  edk2=ON
  shift
fi
[ $# -eq 0 ] || usage_error "unexpected argument '$1'"

build=${CORVANE_BUILD_DIR:-$root/build}
image=$build/CorvaneLoader.efi
phase_logs=$build/test-logs

build_all() {
  cmake_generator "$build"
  cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=ON -DCORVANE_EDK2_TESTS="$edk2" &&
    cmake --build "$build" -j"$jobs"
}

# The image against the budget its build states (CMakeLists.txt, SIZE_BUDGET).
check_image() {
  local budget
  budget=$(<"$build/CorvaneLoader.budget") && bash "$root/Tools/Steps/check-image.sh" "$image" "$budget"
}

install_args=()
[ "$edk2" = OFF ] || install_args=(--edk2)
phase --required "install deps" "$root/Tools/install-deps.sh" "${install_args[@]}"
# Not required: without them the tests that boot them are skipped.
phase "fetch payloads" "$root/Tools/fetch-payloads.sh" --build "$build" kernel efitools
phase --required "configure and build" build_all
phase "host and OVMF tests" ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs" -LE edk2
phase "image checks" check_image
phase "register store" bash "$root/Tools/Steps/check-register-store.sh" "$image"
phase "reproducible rebuilds" bash "$root/Tools/Steps/check-reproducible.sh"
phase "sanitized suite" bash "$root/Tools/run-sanitized.sh" --suite
phase "fuzzing" bash "$root/Tools/run-sanitized.sh" --fuzz
phase "branch coverage" env CORVANE_COVERAGE_BUILD_DIR="$build/coverage" bash "$root/Tools/coverage.sh"
[ "$edk2" = OFF ] ||
  phase "EDK II platform" ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs" -L edk2
finish_phases
