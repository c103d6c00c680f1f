#!/usr/bin/env bash
# Predicts the SHA-256 value of PCR 4 when the payload starts, for a board
# that seals secrets to it: OVMF's 4 MiB build (plain or Secure Boot) with
# a TPM 2.0, its boot manager starting CorvaneLoader from the flash as the
# first boot option of the boot, and the loader launching the payload from
# the same volume (the pair Tools/build-flash.sh writes).
#
# Usage: Tools/predict-pcr4.sh --payload FILE [--loader FILE] [--events] [--help]
#
# --payload FILE  the payload, an x86-64 EFI application (PE32+)
# --loader FILE   the loader image (default: the build's CorvaneLoader.efi,
#                 built when it is missing or out of date)
# --events        also list the events extended into PCR 4, in order: the
#                 event type, its SHA-256 digest and what it is
#
# The last line is the value, 64 lowercase hex digits: PCR 4 extended from
# zero with SHA-256("Calling EFI Application from Boot Option") and the
# separator (SHA-256 of four zero bytes), both from the boot manager's
# ready-to-boot signal; the Authenticode SHA-256 of the loader and of the
# payload, computed here by the PE/COFF rules (what `pesign --hash`
# prints); and SHA-256("Returning from EFI Application from Boot Option")
# and SHA-256("Calling EFI Application from Boot Option"), both from the
# loader's own ready-to-boot signal. The value is the same on both builds.
#
# A missing file, or one that is not a PE32+ EFI application for x86-64,
# ends with a message and exit status 1; a bad argument with exit status 2.
# Settings (environment): CORVANE_BUILD_DIR (default build/), CORVANE_JOBS.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/Tools/Steps/lib.sh"

payload= loader= events=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) print_help; exit 0 ;;
    --events) events=(--events); shift ;;
    --payload|--loader)
      [ $# -ge 2 ] && [ -n "$2" ] || usage_error "$1 needs a file"
      case "$1" in
        --payload) payload=$2 ;;
        --loader) loader=$2 ;;
      esac
      shift 2 ;;
    *) usage_error "unknown argument '$1'" ;;
  esac
done
[ -n "$payload" ] || usage_error "no --payload given"

fail() {
  echo "$script: $*" >&2
  exit 1
}
for file in "$payload" ${loader:+"$loader"}; do
  [ -e "$file" ] || fail "$file does not exist"
  [ -f "$file" ] || fail "$file is not a file"
  [ -r "$file" ] || fail "$file cannot be read"
done

build=${CORVANE_BUILD_DIR:-$root/build}
targets=(PredictPcr4)
[ -n "$loader" ] || { loader=$build/CorvaneLoader.efi; targets+=(CorvaneLoader); }
# The build's output goes to a log, shown only when it fails: the value
# stays the last line. A build directory configured before keeps its type.
mkdir -p "$build"
log=$build/predict-pcr4.build.log
configure=(cmake -S "$root" -B "$build")
[ -f "$build/CMakeCache.txt" ] || configure+=(-DCMAKE_BUILD_TYPE=Release)
if ! { "${configure[@]}" && cmake --build "$build" --target "${targets[@]}" -j"$jobs"; } >"$log" 2>&1; then
  tail -5 "$log" >&2
  fail "building ${targets[*]} failed; the log: $log"
fi
exec "$build/Tools/MeasuredBoot/PredictPcr4" --payload "$payload" --loader "$loader" "${events[@]}"
