#!/usr/bin/env bash
# CorvaneLoader in the firmware's own flash, checked from outside the guest:
# for the project's test payload and for a payload nobody here wrote
# (efitools' ReadVars.efi, which reads its arguments from its load
# options), builds the flash pair with Tools/build-flash.sh
# --platform-drivers, boots it with the plain QEMU command line
# (Test/Flash/boot-flash.sh) and checks
#   - QEMU's own log: one 1-byte write at 0xFE00D5FB, after the boot
#     manager started the loader and before its account;
#   - the boot manager's own lines: it loaded and started Boot####
#     "CorvaneLoader" from Fv(DXE volume)/FvFile(loader), and came back
#     with the payload's status;
#   - the payload's own output, with the options it was given;
#   - the platform driver's account: the loader's calls in order (console,
#     the three PCD writes, pointer, hook, the region with the resolution
#     the driver reads itself), then its ready-to-boot signal, and the
#     payload given the loader's own options buffer; and the firmware's
#     SecureBoot and SetupMode variables (on and off in the secure build).
#   - Debian's UEFIExtract reads both images of a Debian pair
#     (Test/Flash/read-outside.sh);
#   - Tools/build-flash.sh under umask 002 made them 0664.
# On the secure build, also the control: the same test payload from an ESP
# (Test/Ovmf/boot-ovmf.sh), unsigned, is refused by the firmware.
#
# Usage: Test/Flash/check-flash.sh --build DIR --firmware 4m|secure [--code FILE --vars FILE]
#
# --code and --vars give build-flash.sh another firmware's pair in place of
# Debian's, built without Secure Boot (the EDK II test platform's bare
# build, Tools/edk2-platform.sh --bare), booted as --firmware 4m says.
#
# ReadVars.efi is taken from BUILD/payloads/efitools/ (Tools/fetch-payloads.sh);
# without it that part is skipped and the exit status is 77 when all else
# passed. Settings (environment): CORVANE_FLASH_TIMEOUT (seconds per boot,
# default 60).
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/Tools/Steps/lib.sh"
source "$root/Test/Flash/boot-flash.sh"
source "$root/Test/Flash/flash-checks.sh"
source "$root/Test/Flash/read-outside.sh"

# --code and --vars are this check's own; the rest is flash_check_start's.
code= vars= rest=()
while [ $# -gt 0 ]; do
  case "$1" in
    --code|--vars)
      [ $# -ge 2 ] || usage_error "$1 needs a value"
      if [ "$1" = --code ]; then code=$2; else vars=$2; fi
      shift 2 ;;
    *) rest+=("$1"); shift ;;
  esac
done
{ [ -n "$code" ] && [ -n "$vars" ]; } || { [ -z "$code" ] && [ -z "$vars" ]; } || usage_error "--code and --vars go together"
pair_args=()
[ -z "$code" ] || pair_args=(--code "$code" --vars "$vars")
flash_check_start "check${code:+-pair}" ${rest[@]+"${rest[@]}"}

# Facts of the platform and the firmware, written out here.
readonly DXE_VOLUME=7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1
readonly LOADER_FILE=B08B403D-827F-4500-861C-17E200548B63
readonly PAYLOAD_FILE=FBB3F083-5787-45AF-BADC-664854100F20
readonly REGISTER_LINE="Invalid write at addr 0xFE00D5FB, size 1, region '(null)', reason: rejected"
readonly DRIVER="CorvanePlatformDriver: "

# line_of FILE FIXED-TEXT: the number of the first line holding it, or 0.
line_of() { grep -anF -m1 -- "$2" "$1" | cut -d: -f1 || echo 0; }

# check_boot NAME PAYLOAD OPTIONS PAYLOAD-LINE STATUS-TEXT
# builds and boots one flash pair and checks every witness; PAYLOAD-LINE is
# the payload's own output line expected on the console (an extended
# regular expression), STATUS-TEXT the boot manager's name of the status
# the payload returns.
check_boot() {
  local name=$1 payload=$2 options=$3 payload_line=$4 status_text=$5
  current="$firmware/$name"
  local out=$work/$name log=$work/$name/console.log text
  # Under a umask of 002 the outputs are made 0664.
  if ! (umask 002 && "$root/Tools/build-flash.sh" --payload "$payload" --options "$options" --firmware "$firmware" \
       "${pair_args[@]}" --platform-drivers --out "$out" >"$work/$name.build.log" 2>&1); then
    fail "Tools/build-flash.sh failed:"; tail -5 "$work/$name.build.log"
    return
  fi
  [ "$(stat -L -c %a "$out/OVMF_CODE.fd" "$out/OVMF_VARS.fd" | tr '\n' ' ')" = "664 664 " ] &&
    pass "Tools/build-flash.sh made both images with the umask's mode, 0664 under 002" ||
    fail "Tools/build-flash.sh made the images with modes $(stat -L -c %a "$out/OVMF_CODE.fd" "$out/OVMF_VARS.fd" | tr '\n' ' ')under umask 002"
  # UEFIExtract compares the pair with the Debian pair it was made from.
  [ -n "$code" ] ||
    read_outside "$out" "$firmware" "$work/$name/outside" "$build/CorvaneLoader.efi" "$payload" "$build/CorvanePlatformDriver.efi"
  boot_flash "$out" "$firmware" "$log"
  text=$log.text
  echo "     $current: one boot of $(tenths "$flash_boot_ms") s ($flash_stopped_for); console and QEMU log in $text"
  [ "$flash_stopped_for" = returned ] ||
    fail "the boot manager did not come back from the loader's boot option ($flash_stopped_for); the last lines:" ||
    true
  [ "$flash_stopped_for" = returned ] || tail -8 "$text" | sed 's/^/     | /'

  # The boot manager's own lines.
  local volume_file="Fv($DXE_VOLUME)/FvFile($LOADER_FILE)" option
  option=$(grep -aoE "^BdsDxe: loading Boot[0-9A-F]{4} \"CorvaneLoader\" from " "$text" | head -1 | grep -oE 'Boot[0-9A-F]{4}' || true)
  if [ -z "$option" ]; then
    fail "no \"BdsDxe: loading Boot#### \"CorvaneLoader\"\" line"
    return
  fi
  local loading="BdsDxe: loading $option \"CorvaneLoader\" from $volume_file"
  local starting="BdsDxe: starting $option \"CorvaneLoader\" from $volume_file"
  local returned="BdsDxe: failed to start $option \"CorvaneLoader\" from $volume_file: $status_text"
  grep -aqxF -- "$loading" "$text" && grep -aqxF -- "$starting" "$text" &&
    pass "the boot manager loaded and started $option \"CorvaneLoader\" from $volume_file" ||
    fail "the boot manager's lines do not read '$loading' and '$starting'"
  grep -aqxF -- "$returned" "$text" && pass "the boot manager came back with the payload's status: \"$status_text\"" ||
    fail "no line '$returned'; the boot manager's lines: $(grep -a '^BdsDxe: ' "$text" | tr '\n' '|')"

  # QEMU's own witness of the register store.
  local stores
  stores=$(grep -acF -- "0xFE00D5FB" "$text" || true)
  [ "$stores" = 1 ] && grep -aqxF -- "$REGISTER_LINE" "$text" &&
    pass "QEMU logged one 1-byte write at 0xFE00D5FB" ||
    fail "QEMU logged $stores accesses to 0xFE00D5FB, not one line '$REGISTER_LINE'"

  # The payload's own output.
  grep -aqE -- "$payload_line" "$text" && pass "the payload printed: $(grep -aE -m1 -- "$payload_line" "$text")" ||
    fail "no console line matches '$payload_line'"

  # The driver's account.
  local width height signal calls expected
  read -r width height < <(sed -n "s/^${DRIVER}graphics output's current mode: \([0-9]*\) x \([0-9]*\)$/\1 \2/p" "$text" | head -1) || true
  signal=$(sed -n "s/^${DRIVER}ready-to-boot signal #\([0-9]*\) with the payload loaded: the loader's$/\1/p" "$text" | head -1)
  if [ -z "${width:-}" ] || [ "${width:-0}" = 0 ] || [ -z "$signal" ]; then
    fail "no account from the platform driver at the loader's ready-to-boot signal (or no graphics mode in it)"
    return
  fi
  # From the loader's first call to the end of the list.
  calls=$(sed -n "s/^${DRIVER}  *[0-9]*\. //p" "$text" | awk '/  by the loader$/ { seen = 1 } seen' | sed 's/  by the loader$/ (loader)/')
  expected=$(printf '%s\n' "ConOut.SetAttribute(0x7) (loader)" "ConOut.Reset(FALSE) (loader)" "ConOut.ClearScreen() (loader)" \
    "Set8(832, 7) (loader)" "Set8(831, 4) (loader)" "Set8(833, 1) (loader)" "Pointer.Reset(TRUE) (loader)" \
    "PreLaunch() (loader)" "SetRegion(0, 0, $width, $height) (loader)" "Apply() (loader)" "Finish() (loader)" \
    "ready-to-boot signal #$signal")
  [ "$calls" = "$expected" ] && pass "the driver recorded the loader's calls in order, the region ${width} x ${height}" ||
    fail "the driver recorded: $(printf '%s' "$calls" | tr '\n' '|'); expected: $(printf '%s' "$expected" | tr '\n' '|')"
  grep -aqF -- "FAIL " "$text" && fail "a stand-in reported a call to an entry the platform does not serve: $(grep -a -m1 'FAIL ' "$text")"
  local bytes=$(( (${#options} + 1) * 2 ))
  local given="${DRIVER}  the payload's load options 0x"
  sed -n "s/^${DRIVER}  the payload's load options 0x[0-9A-F]*, //p" "$text" | grep -aqxF -- "$bytes bytes, \"$options\" (the loader's own buffer)" &&
    pass "the payload has the boot option's $bytes bytes, \"$options\", in the loader's own buffer" ||
    fail "the driver saw the payload's load options as: $(grep -aF -m1 -- "$given" "$text" || echo nothing)"
  grep -aqxF -- "${DRIVER}the payload Fv($DXE_VOLUME) FvFile($PAYLOAD_FILE)" "$text" &&
    grep -aqxF -- "${DRIVER}  loaded by Fv($DXE_VOLUME) FvFile($LOADER_FILE)" "$text" &&
    pass "the payload is file $PAYLOAD_FILE of the loader's volume, loaded by the loader" ||
    fail "the driver did not see the payload file of the DXE volume loaded by the loader"

  # The firmware's own variables: a secure run ran with Secure Boot on; a
  # pair built without Secure Boot (--code/--vars) has neither variable.
  local secure_state="${DRIVER}SECUREBOOT off setup-mode=on"
  [ -z "$code" ] || secure_state="${DRIVER}SECUREBOOT absent setup-mode=absent"
  [ "$firmware" != secure ] || secure_state="${DRIVER}SECUREBOOT on setup-mode=off"
  grep -aqxF -- "$secure_state" "$text" && pass "the firmware's variables read ${secure_state#"$DRIVER"}" ||
    fail "the driver did not read '${secure_state#"$DRIVER"}': $(grep -a -m1 "^${DRIVER}SECUREBOOT" "$text" || echo no SECUREBOOT line)"

  # The order of it all.
  local at_start at_store at_account at_payload at_return
  at_start=$(line_of "$text" "$starting")
  at_store=$(line_of "$text" "$REGISTER_LINE")
  at_account=$(line_of "$text" "${DRIVER}account of the calls")
  at_payload=$(grep -anE -m1 -- "$payload_line" "$text" | cut -d: -f1 || echo 0)
  at_return=$(line_of "$text" "$returned")
  [ "$at_start" -gt 0 ] && [ "$at_start" -lt "$at_store" ] && [ "$at_store" -lt "$at_account" ] &&
    [ "$at_account" -lt "${at_payload:-0}" ] && [ "${at_payload:-0}" -lt "$at_return" ] &&
    pass "in order: boot option started, register store, account, payload output, boot manager back" ||
    fail "out of order (lines): started $at_start, register $at_store, account $at_account, payload ${at_payload:-0}, back $at_return"
}

options="corvane-flash firmware=$firmware"
check_boot test-payload "$build/CorvaneTestPayload.efi" "$options" \
  "^PAYLOAD load options 0x[0-9A-F]+ size $(( (${#options} + 1) * 2 )) \"$options\", ready-to-boot count [0-9]+, returning EFI_ABORTED \\(0x8000000000000015\\)\$" \
  "Aborted"

skipped=0
readvars=$build/payloads/efitools/ReadVars.efi
if [ -f "$readvars" ]; then
  # ReadVars names the variable it was asked for (this Debian build knows
  # none by name) and returns EFI_INVALID_PARAMETER.
  check_boot efitools-ReadVars "$readvars" "ReadVars.efi db" "^Invalid Variable db\$" "Invalid Parameter"
else
  echo "SKIP $firmware/efitools-ReadVars: $readvars is missing (Tools/fetch-payloads.sh efitools)"
  skipped=1
fi

if [ "$firmware" = secure ]; then
  current="$firmware/esp-control"
  esp=$work/esp
  mkdir -p "$esp/EFI/BOOT"
  cp "$build/CorvaneTestPayload.efi" "$esp/EFI/BOOT/BOOTX64.EFI"
  source "$root/Test/Ovmf/boot-ovmf.sh"
  serial_stop='BdsDxe: failed to load Boot[0-9A-F]{4} '
  CORVANE_OVMF_BUILD=secure CORVANE_OVMF_TIMEOUT=${CORVANE_FLASH_TIMEOUT:-60} \
    boot_ovmf "$esp" "$work/esp-logs" CorvaneTestPayload EFI/BOOT/BOOTX64.EFI
  serial_text=$work/esp-logs/serial.text
  flash_text "$serial" >"$serial_text"
  echo "     $current: $boot; console in $serial_text"
  refused=$(grep -aE -m1 'BdsDxe: failed to load Boot[0-9A-F]{4} .*: (Access Denied|Security Violation)$' "$serial_text" || true)
  [ -n "$refused" ] && pass "the same payload, unsigned, from an ESP is refused: $refused" ||
    fail "no boot manager line refusing the ESP's unsigned payload; its lines: $(grep -a '^BdsDxe: ' "$serial_text" | tr '\n' '|')"
  grep -aq 'PAYLOAD' "$serial_text" "$report" && fail "the refused payload ran" || pass "the refused payload did not run"
fi

flash_check_end "$skipped"
