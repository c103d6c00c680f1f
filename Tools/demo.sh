#!/usr/bin/env bash
# Builds everything and boots the demo: CorvaneLoader started from a packed
# firmware volume in OVMF (QEMU), with recording stand-ins for the platform
# services and a test payload. Prints what the loader was given, what it
# did, what the payload saw and the status it returned.
#
# Settings: CORVANE_BUILD_DIR (default build/), and those of
# Test/Ovmf/run-ovmf.sh (CORVANE_OVMF_ACCEL, CORVANE_OVMF_TIMEOUT).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/Tools/install-deps.sh"

build=${CORVANE_BUILD_DIR:-$root/build}
log=$build/demo-build.log
mkdir -p "$build"
echo "Building in $build (log: $log)"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release && cmake --build "$build" -j"$(nproc)"; } >"$log" 2>&1; then
  tail -40 "$log"
  echo "FAIL: the build failed; the whole log is $log" >&2
  exit 1
fi
echo "Booting OVMF"
echo
exec "$root/Test/Ovmf/run-ovmf.sh" --esp "$build/ovmf/esp" --account
