#!/usr/bin/env bash
# The EDK II test platform (Tools/edk2-platform.sh), checked from outside
# the guest: one boot of its flash pair with the plain QEMU command line
# (Test/Flash/boot-flash.sh) and QEMU's debug console on port 0x402.
#
# Usage: Test/Edk2/check-edk2.sh --platform DIR --build DIR [--release|--control]
#
# --platform DIR  a directory of Tools/edk2-platform.sh --out
# --build DIR     the project's build directory (the images the platform
#                 was built with, for their entry points)
# (default)       the DEBUG build, whose boot manager starts the loader from
#                 both routes, the DXE volume (INF statements) and the
#                 volume CORVANEFV (FILE statements). For each: the boot
#                 manager's lines, QEMU's one register store, the payload's
#                 own line with the boot option's optional data, its status
#                 back at the boot manager; the read-back driver's values
#                 of 831 to 833 at the loader's ready-to-boot signal (4, 7, 1
#                 through Get8 and the board's settings through Get8Ex, each
#                 1 byte wide) and 0 before; and in the debug log, from
#                 "[Bds]Booting CorvaneLoader" to "Image Return Status", the
#                 loader's and the payload's image loads (their entry points
#                 as llvm-readobj reads them in the files), no ASSERT and no
#                 error line but the preferred-base ConvertPages line and
#                 the two images returning the payload's status. Also:
#                 Tools/check-pcd-tokens.sh on the build finds 831 to 833
#                 served by the token provider CorvanePcdTokens from the
#                 board's three settings, and its size of every token
#                 agrees with what the firmware's own GetSize says at run
#                 time; UEFIExtract finds
#                 the loader's file in the DXE volume with its VERSION
#                 section (OVMF's binary rule) and in CORVANEFV.
# --release       the same boot of a RELEASE build, without the debug log;
#                 QEMU logs no invalid access but the register store
# --control       the control build (no provider of tokens 831 to 833, the
#                 docs' binary rule beside OVMF's): the debug log stops at
#                 the PCD driver's ASSERT for the loader's Set8(832, 7), the
#                 payload never runs; Tools/check-pcd-tokens.sh finds 831 to
#                 833 missing; the loader's file has lost its VERSION section
#
# Settings (environment): CORVANE_FLASH_TIMEOUT (seconds per boot, default 60).
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/Tools/Steps/lib.sh"
source "$root/Test/Flash/boot-flash.sh"

platform= build= kind=debug
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) print_help; exit 0 ;;
    --release) kind=release; shift ;;
    --control) kind=control; shift ;;
    --platform|--build)
      [ $# -ge 2 ] || usage_error "$1 needs a value"
      case "$1" in
        --platform) platform=$2 ;;
        --build) build=$2 ;;
      esac
      shift 2 ;;
    *) usage_error "unknown argument '$1'" ;;
  esac
done
[ -n "$platform" ] || usage_error "no --platform given"
[ -n "$build" ] || usage_error "no --build given"
[ -f "$platform/OVMF_CODE.fd" ] || { echo "$script: no $platform/OVMF_CODE.fd (Tools/edk2-platform.sh --out $platform builds it)" >&2; exit 1; }
platform=$(cd "$platform" && pwd)
work=$platform/check
rm -rf "$work"
mkdir -p "$work"

# Facts of the platform, written out here.
readonly DXE_VOLUME=7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1
readonly FILE_VOLUME=3A9F6C2E-71D4-4B8A-9E05-C4B2D81F6A97
readonly LOADER_FILE=B08B403D-827F-4500-861C-17E200548B63
readonly PAYLOAD_FILE=FBB3F083-5787-45AF-BADC-664854100F20
readonly REGISTER_LINE="Invalid write at addr 0xFE00D5FB, size 1, region '(null)', reason: rejected"
readonly READBACK="CorvanePcdReadBack: "
readonly BOARD_SPACE=5E0A3C71-9B2D-4F86-A4C3-7D19E2B05F48
# EFI_NOT_STARTED, as the boot manager and the payload name it.
readonly STATUS_TEXT="Not started"
readonly PAYLOAD_STATUS="EFI_NOT_STARTED (0x8000000000000013)"
readonly ASSERT_LINE='ASSERT [^ ]*MdeModulePkg/Universal/PCD/Dxe/Service\.c\(1145\): TokenNumber \+ 1 < mPcdTotalTokenCount \+ 1$'

check_failures=0
current=$kind
fail() { echo "FAIL $current: $*"; check_failures=$((check_failures + 1)); }
pass() { echo "ok   $current: $*"; }
line_of() { grep -anF -m1 -- "$2" "$1" | cut -d: -f1 || echo 0; }

# The boot: a copy of the pair (the boot writes the variable store).
cp "$platform/OVMF_CODE.fd" "$platform/OVMF_VARS.fd" "$work/"
debug_log=$work/debug.log
flash_qemu_args=(-debugcon "file:$debug_log" -global isa-debugcon.iobase=0x402)
log=$work/console.log
if [ "$kind" = control ]; then
  # The assertion is a dead loop: the boot ends a few seconds after it.
  asserted_at=
  watch_assert() {
    if [ -z "$asserted_at" ] && tr -d '\r' <"$debug_log" 2>/dev/null | grep -aqE -- "$ASSERT_LINE"; then
      asserted_at=$(date +%s)
    fi
    [ -z "$asserted_at" ] || [ $(($(date +%s) - asserted_at)) -lt 5 ] || flash_stopped_for=assert
  }
  flash_watch=watch_assert
else
  flash_returns=2
fi
boot_flash "$work" 4m "$log"
text=$log.text
# The firmware's debug lines end in carriage returns.
tr -d '\r' <"$debug_log" >"$debug_log.text"
debug_log=$debug_log.text
echo "     $current: one boot of $(tenths "$flash_boot_ms") s ($flash_stopped_for); console and QEMU log in $text, debug log in $debug_log"

# ---- Tools/check-pcd-tokens.sh on the build ----
# On the platform's directory: its pcd/ copy of the build's databases,
# AutoGen.h files and report, and DXEFV.Fv, where the provider is.
current="$kind/pcd-tokens"
tokens=$work/pcd-tokens.txt
status=0
"$root/Tools/check-pcd-tokens.sh" --all "$platform" >"$tokens" 2>&1 || status=$?
if [ "$kind" = control ]; then
  if [ "$status" = 1 ] && grep -qxE '83[123]: missing \(the database numbers its tokens 1 to [0-9]+\)' "$tokens" &&
     [ "$(grep -cE '^83[123]: missing ' "$tokens")" = 3 ]; then
    pass "Tools/check-pcd-tokens.sh finds 831 to 833 missing: $(grep -m1 '^831: ' "$tokens")"
  else
    fail "Tools/check-pcd-tokens.sh (exit $status) did not find 831 to 833 missing: $(tr '\n' '|' <"$tokens")"
  fi
else
  # The settings' token space is named as the platform's report names it.
  served=0 volume=$(sed 's/[][\.*^$()+?{}|]/\\&/g' <<<"$platform/DXEFV.Fv")
  for setting in 831:0x33f 832:0x340 833:0x341; do
    grep -qE "^${setting%%:*}: served by the token provider CorvanePcdTokens \($volume\) from token [0-9]+: gCorvane(Board|LoaderPkg)TokenSpaceGuid\.PcdLoaderSetting${setting%%:*}, DynamicEx ${setting#*:} of token space $BOARD_SPACE; UINT8, 1 byte, default value, DXE database\$" "$tokens" &&
      served=$((served + 1))
  done
  [ "$status" = 0 ] && [ "$served" = 3 ] &&
    pass "Tools/check-pcd-tokens.sh finds 831 to 833 served by CorvanePcdTokens in DXEFV.Fv from the board's settings: $(grep -m1 '^831: ' "$tokens")" ||
    fail "Tools/check-pcd-tokens.sh (exit $status) did not find 831 to 833 served by the provider from the board's settings: $(grep -E '^83[123]: ' "$tokens" | tr '\n' '|')"
fi

# ---- The loader's file in the volumes, as UEFIExtract reads them ----
current="$kind/volumes"
if command -v UEFIExtract >/dev/null 2>&1; then
  cp "$platform/DXEFV.Fv" "$work/dxefv.fv"
  (cd "$work" && UEFIExtract dxefv.fv report >/dev/null 2>&1) || true
  report=$work/dxefv.fv.report.txt
  # Each file's line and its sections' lines, "DEPTH GUID SECTION..." per file.
  files=$(awk -F'|' '$1 ~ /^ *File/ { if (file) print file; split($6, name, " "); file = name[1] " " name[2]; next }
                     $1 ~ /^ *Section/ && file { gsub(/^ +| +$/, "", $2); file = file " " $2 }
                     END { if (file) print file }' "$report" 2>/dev/null || true)
  inf_loader=$(grep -E "^-- $LOADER_FILE " <<<"$files" || true)
  file_loader=$(grep -E "^-{5} $LOADER_FILE " <<<"$files" || true)
  [ -n "$file_loader" ] && grep -qE "^-{5} $PAYLOAD_FILE " <<<"$files" &&
    pass "CORVANEFV holds the loader and the payload (the FILE statements): $file_loader" ||
    fail "UEFIExtract finds no loader and payload in the volume inside DXEFV; its files: $(grep -E "$LOADER_FILE|$PAYLOAD_FILE" <<<"$files" | tr '\n' '|')"
  expected_sections="PE32 image UI Version"
  [ "$kind" != control ] || expected_sections="PE32 image UI"
  [ "${inf_loader#-- $LOADER_FILE }" = "$expected_sections" ] &&
    pass "the loader's file in DXEFV (INF route) has the sections: $expected_sections" ||
    fail "the loader's file in DXEFV reads '${inf_loader:-missing}', not sections '$expected_sections'"
else
  fail "UEFIExtract is not installed (Debian package uefitool-cli)"
fi

if [ "$kind" = control ]; then
  current=control/boot
  assert_line=$(grep -anE -m1 -- "$ASSERT_LINE" "$debug_log" || true)
  booting=$(line_of "$debug_log" "[Bds]Booting CorvaneLoader")
  if [ -n "$assert_line" ] && [ "$booting" -gt 0 ] && [ "${assert_line%%:*}" -gt "$booting" ]; then
    pass "the debug log stops at the PCD driver's assertion after [Bds]Booting CorvaneLoader: ${assert_line#*:}"
  else
    fail "no line matching '$ASSERT_LINE' after [Bds]Booting CorvaneLoader; the debug log ends: $(tail -3 "$debug_log" | tr '\n' '|')"
  fi
  [ "$(tail -n 1 "$debug_log")" = "${assert_line#*:}" ] &&
    pass "nothing follows the assertion in the debug log: the firmware hangs there" ||
    fail "the debug log goes on after the assertion: $(tail -n 1 "$debug_log")"
  grep -aqF "PAYLOAD" "$text" && fail "the payload ran: $(grep -a -m1 PAYLOAD "$text")" || pass "the payload never ran"
  grep -aqxF -- "$REGISTER_LINE" "$text" && pass "QEMU logged the loader's register store before the hang" ||
    fail "QEMU logged no register store: the loader did not start"
  [ "$flash_stopped_for" = assert ] || fail "the boot ended with '$flash_stopped_for', not at the assertion"
else
  # ---- Both routes: boot manager, register, payload, read-back ----
  stores=$(grep -acF -- "0xFE00D5FB" "$text" || true)
  current=$kind/boot
  [ "$stores" = 2 ] && pass "QEMU logged two 1-byte writes at 0xFE00D5FB, one per launch" ||
    fail "QEMU logged $stores accesses to 0xFE00D5FB, not two"
  for route in inf file; do
    current=$kind/$route-route
    volume=$DXE_VOLUME
    [ "$route" = inf ] || volume=$FILE_VOLUME
    path="Fv($volume)/FvFile($LOADER_FILE)"
    option=$(grep -aoE "^BdsDxe: starting Boot[0-9A-F]{4} \"CorvaneLoader\" from $(sed 's/[().]/\\&/g' <<<"$path")\$" "$text" | grep -oE 'Boot[0-9A-F]{4}' | head -1 || true)
    if [ -z "$option" ]; then
      fail "no line 'BdsDxe: starting Boot#### \"CorvaneLoader\" from $path'"
      continue
    fi
    started=$(line_of "$text" "BdsDxe: starting $option \"CorvaneLoader\" from $path")
    back="BdsDxe: failed to start $option \"CorvaneLoader\" from $path: $STATUS_TEXT"
    returned=$(line_of "$text" "$back")
    grep -aqxF -- "BdsDxe: loading $option \"CorvaneLoader\" from $path" "$text" && [ "$returned" -gt "$started" ] &&
      pass "the boot manager loaded and started $option \"CorvaneLoader\" from $path and came back with \"$STATUS_TEXT\"" ||
      fail "the boot manager's lines for $option do not read loading, starting and '$back'"
    window=$(sed -n "${started},${returned}p" "$text")
    options="corvane-edk2 route=$route"
    payload_line="PAYLOAD load options size $(( (${#options} + 1) * 2 )) \"$options\", returning $PAYLOAD_STATUS"
    grep -aqxF -- "$payload_line" <<<"$window" && pass "the payload printed, before the boot manager was back: $payload_line" ||
      fail "no line '$payload_line' between the option's start and its return"
    grep -aqxF -- "$REGISTER_LINE" <<<"$window" && pass "QEMU's register store lies between the option's start and its return" ||
      fail "no register store between the option's start and its return"
    # The read-back at the loader's own signal, the first after the start.
    signal=$(grep -aoE "^${READBACK}ready-to-boot #[0-9]+: token 831 " <<<"$window" | head -1 | grep -oE '#[0-9]+' || true)
    readback=$(grep -aE "^${READBACK}ready-to-boot ${signal:-#none}: token 83[123] " <<<"$window" | sed "s/^${READBACK}ready-to-boot #[0-9]*: //")
    expected=$(printf 'token %s Get8 %s GetSize 1, board setting %s %s Get8Ex %s GetSizeEx 1\n' \
      831 4 "$BOARD_SPACE" 0x33F 4  832 7 "$BOARD_SPACE" 0x340 7  833 1 "$BOARD_SPACE" 0x341 1)
    [ -n "$signal" ] && [ "$readback" = "$expected" ] &&
      pass "at the loader's ready-to-boot signal ($signal) the tokens read 4, 7, 1, 1 byte each, as do the board's settings" ||
      fail "the read-back at the loader's signal ${signal:-(none)}: $(tr '\n' '|' <<<"$readback")"
  done
  current=$kind/before
  before=$(grep -aE "^${READBACK}ready-to-boot #1: token 83[123] " "$text" | grep -acE ' Get8 0 GetSize 1, .* Get8Ex 0 GetSizeEx 1$' || true)
  [ "$before" = 3 ] && pass "before the loader ran (signal #1) the tokens and the settings read 0" ||
    fail "at signal #1 the read-back did not read 0 three times: $(grep -a "^${READBACK}ready-to-boot #1:" "$text" | tr '\n' '|')"

  # ---- The build's account of the tokens against the firmware's ----
  current=$kind/pcd-tokens
  disagree=0 compared=0
  while read -r token size; do
    mine=$(sed -n "s/^  $token: .*; [A-Z0-9*]*, \([0-9]*\) bytes\{0,1\}, .*/\1/p" "$tokens")
    if grep -qE "^  $token: .*; VOID\*," "$tokens"; then
      continue # set at run time
    fi
    compared=$((compared + 1))
    [ "$mine" = "$size" ] || { disagree=$((disagree + 1)); echo "     token $token: the firmware's GetSize $size, check-pcd-tokens.sh '${mine:-nothing}'"; }
  done < <(sed -n "s/^${READBACK}database token \([0-9]*\) size \([0-9]*\)$/\1 \2/p" "$text")
  [ "$compared" -gt 0 ] && [ "$disagree" = 0 ] &&
    pass "Tools/check-pcd-tokens.sh gives the size the firmware's GetSize gives for each of the $compared tokens the firmware lists" ||
    fail "Tools/check-pcd-tokens.sh and the firmware disagree on $disagree of $compared tokens"

  current=$kind/log
  if [ "$kind" = debug ]; then
    # Each launch's stretch of the debug log.
    readobj=$(command -v llvm-readobj || command -v llvm-readobj-14)
    entry_of() { "$readobj" --file-headers "$1" | sed -n 's/^ *AddressOfEntryPoint: 0x\([0-9A-F]*\)$/\1/p'; }
    loader_entry=$((16#$(entry_of "$build/CorvaneLoader.efi")))
    payload_entry=$((16#$(entry_of "$build/CorvaneTestPayload.efi")))
    windows=$(awk '/^\[Bds\]Booting CorvaneLoader/ { n++; on = 1 } on { print n ": " $0 } /^Image Return Status/ { on = 0 }' "$debug_log")
    for n in 1 2; do
      window=$(sed -n "s/^$n: //p" <<<"$windows")
      [ -n "$window" ] || { fail "launch $n: no stretch from [Bds]Booting CorvaneLoader to Image Return Status"; continue; }
      grep -q "^Image Return Status = $STATUS_TEXT$" <<<"$window" || fail "launch $n: no 'Image Return Status = $STATUS_TEXT'"
      grep -q ASSERT <<<"$window" && fail "launch $n: an ASSERT: $(grep -m1 ASSERT <<<"$window")" || pass "launch $n: no ASSERT from the loader's start to its return"
      loads=$(sed -n 's/^Loading driver at 0x\([0-9A-F]*\) EntryPoint=0x\([0-9A-F]*\) *$/\1 \2/p' <<<"$window")
      entries=$(while read -r base entry; do printf '%X\n' $((16#$entry - 16#$base)); done <<<"$loads" | paste -sd' ')
      [ "$entries" = "$(printf '%X %X' "$loader_entry" "$payload_entry")" ] &&
        pass "launch $n: two image loads, the loader's and then the payload's (entry points at +0x$(printf %X "$loader_entry") and +0x$(printf %X "$payload_entry"))" ||
        fail "launch $n: image loads with entry offsets '$entries', not the loader's $(printf %X "$loader_entry") and the payload's $(printf %X "$payload_entry")"
      bases=$(cut -d' ' -f1 <<<"$loads" | sed 's/^0*//' | paste -sd'|')
      errors=$(grep -iE 'error|fail' <<<"$window" |
        grep -vE '^ConvertPages: failed to find range 140000000 - 14000[0-9A-F]{4}$' |
        grep -vE "^Error: Image at 0*(${bases:-none}) start failed: $STATUS_TEXT$" || true)
      [ -z "$errors" ] && pass "launch $n: no error line but the preferred-base ConvertPages line and the images returning the payload's status" ||
        fail "launch $n: error lines: $(tr '\n' '|' <<<"$errors")"
    done
  else
    # A RELEASE PCD driver that is given a token it lacks reads past its
    # table; with the provider nothing is read out of range.
    others=$(grep -aE '^Invalid (read|write) ' "$text" | grep -avF -- "$REGISTER_LINE" | grep -av 'addr 0xFED4' || true)
    [ -z "$others" ] && pass "QEMU logged no invalid access but the register stores (and the firmware's TPM probe)" ||
      fail "QEMU logged invalid accesses: $(head -3 <<<"$others" | tr '\n' '|')"
  fi
fi

echo
if [ "$check_failures" -gt 0 ]; then
  echo "$check_failures check(s) failed on the $kind build; logs in $work"
  exit 1
fi
echo "every check passed on the $kind build; logs in $work"
