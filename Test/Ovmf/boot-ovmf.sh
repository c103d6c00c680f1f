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
#   firmware_build            unified, 4m or secure (CORVANE_OVMF_BUILD)
#   stopped_for               empty, or exception, kvm, serial or timeout
#   failures                  what went wrong with the boot itself: a CPU
#                             exception, a KVM failure, the timeout, QEMU's
#                             exit status, no DONE line from the starter
#
# Settings (environment):
#   CORVANE_OVMF_ACCEL    tcg (default) or kvm. OVMF fails under KVM on some
#                         hosts (an emulation failure at its first x87
#                         instruction), so KVM is used only when asked for.
#   CORVANE_OVMF_TIMEOUT  seconds one boot may take (default 120)
#   CORVANE_OVMF_BUILD    which OVMF build of Debian's ovmf package boots:
#                         unified (default)  OVMF.fd as -bios
#                         4m                 OVMF_CODE_4M.fd as read-only
#                                            flash, a fresh copy of
#                                            OVMF_VARS_4M.fd per boot in LOGS
#                         secure             the snakeoil build with SMM:
#                                            Secure Boot enforcing, the
#                                            package's test key enrolled; the
#                                            ESP's images must be signed
#                                            (Tools/Steps/sign-esp.sh)
#   CORVANE_OVMF_FIRMWARE the image of the unified build (default
#                         /usr/share/ovmf/OVMF.fd)
#   CORVANE_OVMF_FLASH    a directory of OVMF_CODE.fd and OVMF_VARS.fd built
#                         from source (Tools/edk2-platform.sh --out), booted
#                         as the 4m build is; its debug console (port
#                         0x402) goes to LOGS/firmware.log
#   CORVANE_OVMF_MEMORY   QEMU's -m in MiB (default 256)
#
# A caller may set serial_stop to a regular expression before the call: the
# boot then also ends, with stopped_for=serial, when a firmware console line
# matches it.
#
# A caller may set qemu_extra_args to an array of further QEMU arguments
# (Tools/launch-cost.sh counts instructions with -icount).
#
# A caller that sets boot_flash to a directory of OVMF_CODE.fd and
# OVMF_VARS.fd (Tools/build-flash.sh) boots that flash image pair as the 4m
# build, with a fresh copy of the variable image in LOGS; ESP may then be
# empty, for a boot with no disk.
#
# A caller that sets boot_watch to the name of a function has it called
# about ten times a second while QEMU runs; it may set stopped_for to a word
# of its own to end the boot there (QEMU is stopped, no failure is added).
#
# Every boot has a hard timeout, stops early when the firmware prints a CPU
# exception, and leaves no QEMU process behind.

[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
# Run rather than sourced: --help prints the comment above; anything else
# is a usage error. Sourced, it uses the runners' Tools/Steps/lib.sh (tenths).
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  source "$(dirname "$0")/../../Tools/Steps/lib.sh"
  answer_help "$@"
  usage_error "sourced by the OVMF runners, not run"
fi
declare -F tenths >/dev/null || source "$(dirname "${BASH_SOURCE[0]}")/../../Tools/Steps/lib.sh"

boot_ovmf() {
  local esp=$1 logs=$2 target=$3
  shift 3
  local timeout_s qemu accel_args file
  accel=${CORVANE_OVMF_ACCEL:-tcg}
  timeout_s=${CORVANE_OVMF_TIMEOUT:-120}
  is_seconds "$timeout_s" ||
    { echo "FAIL: CORVANE_OVMF_TIMEOUT must be a whole number of seconds from 1 to 86400, not '$timeout_s'" >&2; exit 2; }
  qemu=qemu-system-x86_64
  select_ovmf_build

  # ctest runs boots side by side, so a boot installs nothing; the README's
  # commands install first.
  command -v "$qemu" >/dev/null 2>&1 ||
    { echo "FAIL: $qemu is not installed (Debian package qemu-system-x86; Tools/install-deps.sh installs it)" >&2; exit 1; }
  for file in "${firmware_files[@]}"; do
    [ -f "$file" ] || { echo "FAIL: no OVMF image at $file (Debian package ovmf; Tools/install-deps.sh installs it)" >&2; exit 1; }
  done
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
  local disk=() memory=${CORVANE_OVMF_MEMORY:-256}
  [[ $memory =~ ^[1-9][0-9]{1,5}$ ]] ||
    { echo "FAIL: CORVANE_OVMF_MEMORY must be a size in MiB from 10 to 999999, not '$memory'" >&2; exit 2; }
  [ -z "$esp" ] || disk=(-drive "format=raw,file=fat:$esp,if=virtio,readonly=on")
  local flash=${boot_flash:-${CORVANE_OVMF_FLASH:-}}
  if [ -n "$flash" ]; then
    for file in "$flash/OVMF_CODE.fd" "$flash/OVMF_VARS.fd"; do
      [ -f "$file" ] || { echo "FAIL: no flash image at $file" >&2; exit 1; }
    done
    cp "$flash/OVMF_VARS.fd" "$logs/OVMF_VARS.fd"
    chmod u+w "$logs/OVMF_VARS.fd"
    firmware_args=(-machine q35 -drive "if=pflash,format=raw,unit=0,readonly=on,file=$flash/OVMF_CODE.fd"
                   -drive "if=pflash,format=raw,unit=1,file=$logs/OVMF_VARS.fd")
    # The starter's report keeps port 0xE9; the firmware's log is on 0x402.
    [ -z "${CORVANE_OVMF_FLASH:-}" ] ||
      firmware_args+=(-chardev "file,id=firmware-log,path=$logs/firmware.log" -device isa-debugcon,iobase=0x402,chardev=firmware-log)
  else
    ovmf_firmware_args "$logs"
  fi

  # The outer timeout kills QEMU even if the calling script is killed outright.
  timeout -k 5 $((timeout_s + 15)) "$qemu" -nodefaults "${firmware_args[@]}" -m "$memory" "${accel_args[@]}" \
    -display none -vga std -no-reboot -monitor none \
    ${disk[@]+"${disk[@]}"} \
    -debugcon "file:$report" -serial "file:$serial" ${qemu_extra_args[@]+"${qemu_extra_args[@]}"} >"$qemu_log" 2>&1 &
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
    elif [ -n "${serial_stop:-}" ] && grep -aqE "$serial_stop" "$serial"; then
      stopped_for=serial
    elif [ $(( ($(date +%s%N) - started) / 1000000000 )) -ge "$timeout_s" ]; then
      stopped_for=timeout
    elif [ -n "${boot_watch:-}" ]; then
      "$boot_watch"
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

# ---- Firmware builds ----

# Sets firmware_build and firmware_files (what must exist) from
# CORVANE_OVMF_BUILD.
select_ovmf_build() {
  firmware_build=${CORVANE_OVMF_BUILD:-unified}
  case "$firmware_build" in
    unified) firmware_files=("${CORVANE_OVMF_FIRMWARE:-/usr/share/ovmf/OVMF.fd}") ;;
    4m) firmware_files=(/usr/share/OVMF/OVMF_CODE_4M.fd /usr/share/OVMF/OVMF_VARS_4M.fd) ;;
    secure) firmware_files=(/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd /usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd) ;;
    *) echo "FAIL: CORVANE_OVMF_BUILD must be unified, 4m or secure, not '$firmware_build'" >&2; exit 2 ;;
  esac
}

# Sets firmware_args, the machine and firmware arguments of QEMU for the
# selected build. The split builds get a fresh copy of their variable store
# in LOGS for every boot, so no boot sees what an earlier one wrote. The
# secure build needs SMM, and its flash may be written only from SMM, which
# is what keeps the enrolled keys and the Secure Boot setting out of reach
# of the images it boots. (S3 stays enabled: no boot here suspends.)
ovmf_firmware_args() {
  local logs=$1
  case "$firmware_build" in
    unified)
      firmware_args=(-machine q35 -bios "${firmware_files[0]}")
      return ;;
    4m) firmware_args=(-machine q35) ;;
    secure) firmware_args=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on) ;;
  esac
  cp "${firmware_files[1]}" "$logs/OVMF_VARS.fd"
  chmod u+w "$logs/OVMF_VARS.fd"
  firmware_args+=(
    -drive "if=pflash,format=raw,unit=0,readonly=on,file=${firmware_files[0]}"
    -drive "if=pflash,format=raw,unit=1,file=$logs/OVMF_VARS.fd")
}
