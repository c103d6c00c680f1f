#!/usr/bin/env bash
# Boots the OVMF test ESP (the test starter as \EFI\BOOT\BOOTX64.EFI and the
# packed volumes) once in QEMU and checks the starter's report.
#
#   run-ovmf.sh --esp DIR [--account] [--logs DIR]
#
# --account  print the account of the full launch (the demo) before the summary
# --logs     where the report, serial and QEMU logs go (default: DIR/../logs)
#
# Settings (environment): those of Test/Ovmf/boot-ovmf.sh (CORVANE_OVMF_ACCEL,
# CORVANE_OVMF_TIMEOUT, CORVANE_OVMF_FIRMWARE).
#
# Every boot has a hard timeout, stops early when the firmware prints a CPU
# exception, and leaves no QEMU process behind. Exit status 0 when every
# scenario passed.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
esp=
account=0
logs=
while [ $# -gt 0 ]; do
  case "$1" in
    --esp) esp=$2; shift 2 ;;
    --account) account=1; shift ;;
    --logs) logs=$2; shift 2 ;;
    *) echo "usage: $0 --esp DIR [--account] [--logs DIR]" >&2; exit 2 ;;
  esac
done
[ -n "$esp" ] || { echo "usage: $0 --esp DIR [--account] [--logs DIR]" >&2; exit 2; }

scenarios=(full-launch no-load-options payload-warning payload-error no-payload-volume register-write)

logs=${logs:-$(dirname "$esp")/logs}
source "$root/Test/Ovmf/boot-ovmf.sh"
boot_ovmf "$esp" "$logs" OvmfEsp EFI/BOOT/BOOTX64.EFI CorvaneTest/Launch.fv CorvaneTest/NoPayload.fv

passed=0
for scenario in "${scenarios[@]}"; do
  if grep -aqx "PASS $scenario" "$report"; then
    passed=$((passed + 1))
  elif [ -z "$stopped_for" ] && ! grep -aq "^FAIL $scenario:" "$report"; then
    failures+=("scenario $scenario was not run")
  fi
done

if [ "$account" = 1 ] && grep -aq '^ACCOUNT ' "$report"; then
  echo "CorvaneLoader launched in OVMF (QEMU, ${accel^^}) from the firmware volume Launch.fv:"
  echo
  grep -a '^ACCOUNT ' "$report" | sed 's/^ACCOUNT /  /'
  echo
fi
if [ ${#failures[@]} -eq 0 ]; then
  echo "OVMF: all ${#scenarios[@]} scenarios passed (${scenarios[*]}) in $boot, ${accel^^}"
  exit 0
fi
echo "OVMF: $passed of ${#scenarios[@]} scenarios passed in $boot, ${accel^^}; logs in $logs"
for failure in "${failures[@]}"; do
  echo "FAIL: $failure"
done
exit 1
