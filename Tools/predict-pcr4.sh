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
# payload, computed here by the PE/COFF rules, the sections in file order
# as the firmware hashes them (`pesign --hash` prints the same, but for an
# image whose section table is in another order: it keeps the table's);
# and SHA-256("Returning from EFI Application from Boot Option")
# and SHA-256("Calling EFI Application from Boot Option"), both from the
# loader's own ready-to-boot signal. The value is the same on both builds.
#
# A payload that Tools/build-flash.sh would refuse for Debian's 4 MiB OVMF
# (too big for its DXE volume or its flash, by FlashImage's own check of
# the loader and the payload) gets a line saying so before the value; the
# value holds for a board whose flash takes it.
#
# A missing file, or one that is not a PE32+ EFI application for x86-64,
# ends with a message and exit status 1; a bad argument with exit status 2.
# Settings (environment): CORVANE_BUILD_DIR (default build/), CORVANE_JOBS,
# CORVANE_FLASH_CODE and CORVANE_FLASH_VARS (as for Tools/build-flash.sh).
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
# A file name the programs below would read as an option ("--help") is
# passed as a path.
case $payload in -*) payload=./$payload ;; esac
case $loader in -*) loader=./$loader ;; esac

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
prediction=$("$build/Tools/MeasuredBoot/PredictPcr4" --payload "$payload" --loader "$loader" "${events[@]}")

# Whether Tools/build-flash.sh takes the pair: FlashImage on its default
# firmware, writing into a scratch directory.
code=${CORVANE_FLASH_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd} vars=${CORVANE_FLASH_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}
flash_note=
if [ ! -f "$code" ] || [ ! -f "$vars" ]; then
  flash_note="note: $code or $vars is not there (Debian package ovmf): whether Tools/build-flash.sh takes this payload is not checked"
elif ! cmake --build "$build" --target FlashImage -j"$jobs" >"$log" 2>&1; then
  flash_note="note: FlashImage could not be built (its log: $log): whether Tools/build-flash.sh takes this payload is not checked"
else
  scratch=$(mktemp -d "$build/predict-pcr4.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  if ! refusal=$("$build/Tools/FlashImage/FlashImage" --code "$code" --vars "$vars" --loader "$loader" --payload "$payload" \
                   --out-code "$scratch/code" --out-vars "$scratch/vars" 2>&1 >/dev/null); then
    refusal=${refusal#FlashImage: }
    flash_note="note: Tools/build-flash.sh refuses this payload for Debian's 4 MiB OVMF ($code): ${refusal%; nothing written}"
  fi
fi
# The value stays the last line.
if [ -z "$flash_note" ]; then
  echo "$prediction"
else
  sed '$d' <<<"$prediction"
  echo "$flash_note"
  tail -1 <<<"$prediction"
fi
