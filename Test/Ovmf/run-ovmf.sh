#!/usr/bin/env bash
# Boots the OVMF test ESP (the test starter as \EFI\BOOT\BOOTX64.EFI and the
# packed volumes) once in QEMU and checks the starter's report.
#
#   run-ovmf.sh --esp DIR [--account] [--logs DIR]
#
# --account  print the account of the full launch (the demo) before the summary
# --logs     where the report, serial and QEMU logs go (default: DIR/../logs)
#
# Settings (environment):
#   CORVANE_OVMF_ACCEL    tcg (default) or kvm. OVMF fails under KVM on some
#                         hosts (an emulation failure at its first x87
#                         instruction), so KVM is used only when asked for.
#   CORVANE_OVMF_TIMEOUT  seconds one boot may take (default 120)
#   CORVANE_OVMF_FIRMWARE the OVMF image (default /usr/share/ovmf/OVMF.fd)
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

accel=${CORVANE_OVMF_ACCEL:-tcg}
timeout_s=${CORVANE_OVMF_TIMEOUT:-120}
firmware=${CORVANE_OVMF_FIRMWARE:-/usr/share/ovmf/OVMF.fd}
qemu=qemu-system-x86_64
scenarios=(full-launch no-load-options payload-warning payload-error no-payload-volume register-write)

if ! command -v "$qemu" >/dev/null 2>&1 || [ ! -f "$firmware" ]; then
  echo "QEMU or OVMF is missing; installing the Debian packages qemu-system-x86 and ovmf."
  "$root/Tools/install-deps.sh"
fi
command -v "$qemu" >/dev/null 2>&1 || { echo "FAIL: $qemu is not installed (Debian package qemu-system-x86)" >&2; exit 1; }
[ -f "$firmware" ] || { echo "FAIL: no OVMF image at $firmware (Debian package ovmf)" >&2; exit 1; }
for file in EFI/BOOT/BOOTX64.EFI CorvaneTest/Launch.fv CorvaneTest/NoPayload.fv; do
  [ -f "$esp/$file" ] || { echo "FAIL: $esp/$file is missing; build the OvmfEsp target first" >&2; exit 1; }
done

case "$accel" in
  tcg) accel_args=(-accel tcg) ;;
  kvm) accel_args=(-accel kvm -cpu host) ;;
  *) echo "FAIL: CORVANE_OVMF_ACCEL must be tcg or kvm, not '$accel'" >&2; exit 2 ;;
esac

logs=${logs:-$(dirname "$esp")/logs}
mkdir -p "$logs"
report=$logs/report.log     # the starter's and payload's lines (debug console, port 0xE9)
serial=$logs/serial.log     # the firmware's console, where exception dumps go
qemu_log=$logs/qemu.log
: >"$report"; : >"$serial"; : >"$qemu_log"

# The outer timeout kills QEMU even if this script is killed outright.
timeout -k 5 $((timeout_s + 15)) "$qemu" -nodefaults -machine q35 -m 256 "${accel_args[@]}" \
  -bios "$firmware" -display none -vga std -no-reboot -monitor none \
  -drive "format=raw,file=fat:$esp,if=virtio,readonly=on" \
  -debugcon "file:$report" -serial "file:$serial" >"$qemu_log" 2>&1 &
qemu_pid=$!
stop_qemu() {
  if kill -0 "$qemu_pid" 2>/dev/null; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
}
trap stop_qemu EXIT INT TERM

started=$(date +%s%N)
stopped_for=
starter_ms=
while kill -0 "$qemu_pid" 2>/dev/null; do
  if [ -z "$starter_ms" ] && grep -aq '^STARTER ' "$report"; then
    starter_ms=$(( ($(date +%s%N) - started) / 1000000 ))
  fi
  if grep -aq 'X64 Exception Type' "$serial"; then
    stopped_for=exception
  elif grep -aq 'KVM internal error\|emulation failure' "$qemu_log"; then
    stopped_for=kvm
  elif [ $(( ($(date +%s%N) - started) / 1000000000 )) -ge "$timeout_s" ]; then
    stopped_for=timeout
  fi
  [ -z "$stopped_for" ] || break
  sleep 0.1
done
if [ -n "$stopped_for" ]; then
  stop_qemu
  qemu_status=killed
else
  qemu_status=0
  wait "$qemu_pid" || qemu_status=$?
fi
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
trap - EXIT INT TERM
tenths() { printf '%d.%01d' $(($1 / 1000)) $((($1 % 1000) / 100)); }
boot="one boot of $(tenths "$elapsed_ms") s"
[ -z "$starter_ms" ] || boot="$boot (the starter ran from $(tenths "$starter_ms") s on)"

failures=()
last_scenario=$(grep -a '^BEGIN ' "$report" | tail -1 | sed 's/^BEGIN \([^:]*\):.*/\1/' || true)
where=${last_scenario:+during scenario $last_scenario}
where=${where:-before the test starter ran its first scenario}
case "$stopped_for" in
  exception)
    failures+=("OVMF reported a CPU exception $where: $(grep -a -m1 'X64 Exception Type' "$serial" | tr -d '\r!' | sed 's/^ *//')")
    image_line=$(grep -a -m1 'Find image based on IP' "$serial" | tr -d '\r!' | sed 's/^ *//' || true)
    [ -z "$image_line" ] || failures+=("  faulting code: $image_line")
    ;;
  kvm) failures+=("QEMU's KVM run failed $where ($(grep -a -m1 'KVM internal error\|emulation failure' "$qemu_log")); run with CORVANE_OVMF_ACCEL=tcg") ;;
  timeout) failures+=("the boot did not shut down within ${timeout_s} s; stopped $where (last report line: $(tail -1 "$report"))") ;;
esac
if [ -z "$stopped_for" ] && [ "$qemu_status" != 0 ]; then
  failures+=("QEMU exited with status $qemu_status: $(tail -3 "$qemu_log" | tr '\n' ' ')")
fi
while IFS= read -r line; do
  failures+=("${line#FAIL }")
done < <(grep -a '^FAIL ' "$report" || true)
if [ -z "$stopped_for" ] && ! grep -aq '^DONE ' "$report"; then
  failures+=("the test starter never reported DONE $where")
fi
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
