# One boot of an OVMF test ESP in QEMU, shared by Test/Ovmf/run-ovmf.sh (the
# scenarios) and Tools/launch-cost.sh (the timing run). Sourced, not run:
#
#   boot_ovmf ESP LOGS TARGET FILE...
#
# checks that QEMU, OVMF and each FILE (relative to ESP, built by the cmake
# target TARGET) are there, boots
# ESP once and leaves behind:
#   report, serial, qemu_log  the starter's lines (debug console, port 0xE9),
#                             the firmware's console, QEMU's own output
#   accel                     tcg or kvm
#   boot                      "one boot of 3.5 s (the starter ran from 3.4 s on)"
#   stopped_for               empty, or exception, kvm or timeout
#   failures                  what went wrong with the boot itself: a CPU
#                             exception, a KVM failure, the timeout, QEMU's
#                             exit status, no DONE line from the starter
#
# Settings (environment):
#   CORVANE_OVMF_ACCEL    tcg (default) or kvm. OVMF fails under KVM on some
#                         hosts (an emulation failure at its first x87
#                         instruction), so KVM is used only when asked for.
#   CORVANE_OVMF_TIMEOUT  seconds one boot may take (default 120)
#   CORVANE_OVMF_FIRMWARE the OVMF image (default /usr/share/ovmf/OVMF.fd)
#
# Every boot has a hard timeout, stops early when the firmware prints a CPU
# exception, and leaves no QEMU process behind.

boot_ovmf() {
  local esp=$1 logs=$2 target=$3
  shift 3
  local root timeout_s firmware qemu accel_args file
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  accel=${CORVANE_OVMF_ACCEL:-tcg}
  timeout_s=${CORVANE_OVMF_TIMEOUT:-120}
  firmware=${CORVANE_OVMF_FIRMWARE:-/usr/share/ovmf/OVMF.fd}
  qemu=qemu-system-x86_64

  if ! command -v "$qemu" >/dev/null 2>&1 || [ ! -f "$firmware" ]; then
    echo "QEMU or OVMF is missing; installing the Debian packages qemu-system-x86 and ovmf."
    "$root/Tools/install-deps.sh"
  fi
  command -v "$qemu" >/dev/null 2>&1 || { echo "FAIL: $qemu is not installed (Debian package qemu-system-x86)" >&2; exit 1; }
  [ -f "$firmware" ] || { echo "FAIL: no OVMF image at $firmware (Debian package ovmf)" >&2; exit 1; }
  for file in "$@"; do
    [ -f "$esp/$file" ] || { echo "FAIL: $esp/$file is missing; build the $target target first" >&2; exit 1; }
  done

  case "$accel" in
    tcg) accel_args=(-accel tcg) ;;
    kvm) accel_args=(-accel kvm -cpu host) ;;
    *) echo "FAIL: CORVANE_OVMF_ACCEL must be tcg or kvm, not '$accel'" >&2; exit 2 ;;
  esac

  mkdir -p "$logs"
  report=$logs/report.log
  serial=$logs/serial.log     # exception dumps go here
  qemu_log=$logs/qemu.log
  : >"$report"; : >"$serial"; : >"$qemu_log"

  # The outer timeout kills QEMU even if the calling script is killed outright.
  timeout -k 5 $((timeout_s + 15)) "$qemu" -nodefaults -machine q35 -m 256 "${accel_args[@]}" \
    -bios "$firmware" -display none -vga std -no-reboot -monitor none \
    -drive "format=raw,file=fat:$esp,if=virtio,readonly=on" \
    -debugcon "file:$report" -serial "file:$serial" >"$qemu_log" 2>&1 &
  qemu_pid=$!
  trap stop_qemu EXIT INT TERM

  local started starter_ms qemu_status elapsed_ms last_scenario where image_line line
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
}

stop_qemu() {
  if kill -0 "$qemu_pid" 2>/dev/null; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
}

tenths() { printf '%d.%01d' $(($1 / 1000)) $((($1 % 1000) / 100)); }
