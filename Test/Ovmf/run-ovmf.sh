#!/usr/bin/env bash
# Boots the OVMF test ESP (the test starter as \EFI\BOOT\BOOTX64.EFI and the
# packed volumes) once in QEMU and checks the starter's report.
#
# Usage: Test/Ovmf/run-ovmf.sh --esp DIR [--account] [--logs DIR] [--refused]
#
# --account  print the account of the full launch (the demo) before the
#            summary, and each scenario as the starter begins it
# --logs     where the report, serial and QEMU logs go (default: DIR/../logs)
# --refused  the control boot of the secure build: DIR holds the starter
#            unsigned, and the run passes only when the firmware refuses to
#            load it ("Access Denied") and the starter never runs
#
# Settings (environment): those of Test/Ovmf/boot-ovmf.sh (CORVANE_OVMF_BUILD,
# CORVANE_OVMF_ACCEL, CORVANE_OVMF_TIMEOUT, CORVANE_OVMF_FIRMWARE).
#
# Besides the scenarios, the run checks the starter's PROTECTION line for
# the loader against what the booted build is known to do (below), and that
# the firmware's SecureBoot variable is on exactly on the secure build.
#
# Every boot has a hard timeout, stops early when the firmware prints a CPU
# exception, and leaves no QEMU process behind. Exit status 0 when every
# scenario passed.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail

# ---- The loader's memory protection ----

# Sets protection to what the starter reported for the loader and adds a
# failure when the booted build is known to protect images and the report
# differs.
check_protection() {
  local expected=${expected_protection[$firmware_build]:-} line
  line=$(grep -a -m1 '^PROTECTION CorvaneLoader ' "$report" | tr -d '\r' || true)
  protection="loader image: ${line#PROTECTION CorvaneLoader }"
  if [ -z "$line" ]; then
    protection="loader image: not examined"
    [ -n "$stopped_for" ] || failures+=("the starter reported no PROTECTION line for CorvaneLoader")
  elif [ -n "$expected" ] && [ "${line#PROTECTION CorvaneLoader }" != "$expected" ]; then
    failures+=("the $firmware_build build protects images, but the loader ran with ${line#PROTECTION CorvaneLoader } (expected $expected; see the FACT lines in $report)")
  fi
}

# ---- Secure Boot ----

# Adds a failure when the starter's SECUREBOOT line does not match the
# booted build: on for secure, anything else (off, or no variable) for the
# others. The secure build fails without the line, unless the boot already
# failed before the starter could report it.
check_secure_boot_state() {
  local line
  line=$(grep -a -m1 '^SECUREBOOT ' "$report" | tr -d '\r' || true)
  if [ -z "$line" ]; then
    [ "$firmware_build" != secure ] || [ -n "$stopped_for" ] ||
      failures+=("the starter reported no SECUREBOOT line, so the secure build's Secure Boot state is unknown")
    return 0
  fi
  if [ "$firmware_build" = secure ] && [ "$line" != "SECUREBOOT on setup-mode=off" ]; then
    failures+=("the secure build ran the scenarios with ${line#SECUREBOOT }, not with Secure Boot on and setup mode off")
  elif [ "$firmware_build" != secure ] && [[ "$line" == "SECUREBOOT on "* ]]; then
    failures+=("the $firmware_build build reports Secure Boot on")
  fi
}

# ---- The control boot of the secure build ----

# Boots the unsigned starter and exits: 0 when the firmware refused it and
# it never ran, 1 otherwise.
check_refused_boot() {
  local refusal
  [ "${CORVANE_OVMF_BUILD:-}" = secure ] || { echo "FAIL: --refused needs CORVANE_OVMF_BUILD=secure" >&2; exit 2; }
  if sbverify --list "$esp/EFI/BOOT/BOOTX64.EFI" 2>/dev/null | grep -q '^signature [0-9]'; then
    echo "FAIL: $esp/EFI/BOOT/BOOTX64.EFI is signed; the control boot needs it unsigned" >&2
    exit 1
  fi
  serial_stop='failed to load Boot[0-9A-F]+ .*: Access Denied'
  boot_ovmf "$esp" "$logs" OvmfEsp EFI/BOOT/BOOTX64.EFI
  refusal=$(grep -aE -m1 "$serial_stop" "$serial" | tr -d '\r' || true)
  if [ "$stopped_for" = serial ] && ! grep -aq '^STARTER ' "$report"; then
    echo "OVMF ($firmware_build): the unsigned starter was refused in $boot, ${accel^^}: $refusal"
    exit 0
  fi
  echo "OVMF ($firmware_build): the unsigned starter was not refused; logs in $logs"
  grep -aq '^STARTER ' "$report" && failures+=("the unsigned starter ran under Secure Boot")
  for failure in "${failures[@]}"; do
    echo "FAIL: $failure"
  done
  [ ${#failures[@]} -gt 0 ] || echo "FAIL: the firmware never reported \"Access Denied\" for it (last console lines: $(tail -c 300 "$serial" | tr -d '\r' | tr '\n' ' '))"
  exit 1
}

root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/Tools/Steps/lib.sh"
esp=
account=0
logs=
refused=0
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) print_help; exit 0 ;;
    --esp|--logs)
      [ $# -ge 2 ] || usage_error "$1 needs a directory"
      if [ "$1" = --esp ]; then esp=$2; else logs=$2; fi
      shift 2 ;;
    --account) account=1; shift ;;
    --refused) refused=1; shift ;;
    *) usage_error "unknown argument '$1'" ;;
  esac
done
[ -n "$esp" ] || usage_error "no --esp given"
[ -d "$esp" ] || { echo "run-ovmf.sh: the ESP directory $esp does not exist; build its cmake target first" >&2; exit 1; }

# With --account, tells each stage of the boot as the starter reaches it.
told=0
tell_progress() {
  local lines line
  lines=$(grep -a '^STARTER \|^BEGIN \|^PROGRESS ' "$report" || true)
  [ -n "$lines" ] || return 0
  while IFS= read -r line; do
    say "$(sed "s/^STARTER /the test starter runs: /; s/^BEGIN /scenario /; s/^PROGRESS /  /" <<<"$line")"
  done < <(printf '%s\n' "$lines" | tail -n +$((told + 1)))
  told=$(printf '%s\n' "$lines" | wc -l)
}

scenarios=(full-launch no-load-options payload-warning payload-error no-payload-volume register-write
  payload-refused option-sizes wide-stride no-leaks leak-seen loader-faults)

# How each build maps the loader's image while it runs (the starter reads
# the page tables in the pre-launch hook). All three protect images loaded
# from a firmware volume alike; the starter, loaded from the ESP, is not
# protected by any of them (reported, not checked). A build that differs
# gets an entry of its own here.
protects_fv_images="code=read-only data=not-executable"
declare -A expected_protection=([unified]=$protects_fv_images [4m]=$protects_fv_images [secure]=$protects_fv_images)

logs=${logs:-$(dirname "$esp")/logs}
source "$root/Test/Ovmf/boot-ovmf.sh"
if [ "$refused" = 1 ]; then
  check_refused_boot
fi
[ "$account" = 0 ] || boot_watch=tell_progress
boot_ovmf "$esp" "$logs" OvmfEsp EFI/BOOT/BOOTX64.EFI CorvaneTest/Launch.fv CorvaneTest/NoPayload.fv
[ "$account" = 0 ] || tell_progress
check_protection
check_secure_boot_state

passed=0
for scenario in "${scenarios[@]}"; do
  if grep -aqx "PASS $scenario" "$report"; then
    passed=$((passed + 1))
  elif [ -z "$stopped_for" ] && ! grep -aq "^FAIL $scenario:" "$report"; then
    failures+=("scenario $scenario was not run")
  fi
done

if [ "$account" = 1 ] && grep -aq '^ACCOUNT ' "$report"; then
  echo
  echo "CorvaneLoader launched in OVMF (QEMU, ${accel^^}) from the firmware volume Launch.fv:"
  echo
  grep -a '^ACCOUNT ' "$report" | sed 's/^ACCOUNT /  /'
  echo
fi
if [ ${#failures[@]} -eq 0 ]; then
  echo "OVMF ($firmware_build): all ${#scenarios[@]} scenarios passed (${scenarios[*]}) in $boot, ${accel^^}; $protection"
  exit 0
fi
echo "OVMF ($firmware_build): $passed of ${#scenarios[@]} scenarios passed in $boot, ${accel^^}; logs in $logs"
for failure in "${failures[@]}"; do
  echo "FAIL: $failure"
done
exit 1
