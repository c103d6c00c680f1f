#!/usr/bin/env bash
# The EDK II test platform (Tools/edk2-platform.sh), checked from outside
# the guest: two boots of its flash pair, the second on the variable store
# the first one wrote, with the plain QEMU command line
# (Test/Flash/boot-flash.sh) and QEMU's debug console on port 0x402.
#
# Usage: Test/Edk2/check-edk2.sh --platform DIR --build DIR [--release|--control]
#
# --platform DIR  a directory of Tools/edk2-platform.sh --out
# --build DIR     the project's build directory (the test payload the
#                 platform was built with, for its entry point; the loader's
#                 is read in the package's copy, DIR/CorvaneLoader.efi)
# (default)       the DEBUG build. In each boot the boot manager starts the
#                 options the package's library registered, found by their
#                 paths: exactly one per copy of the loader with a payload,
#                 the DXE volume's first and CORVANEFV's second, the first
#                 two options started, with the same Boot#### in both boots;
#                 none for the volume whose loader has no payload, none for
#                 the volume without a name, each refused with its
#                 DEBUG_ERROR line. For each launch: the boot manager's
#                 lines, QEMU's one register store, the payload's own line
#                 with the option's optional data, its status back at the
#                 boot manager; the read-back driver's values of 831 to 833
#                 at the loader's ready-to-boot signal (4, 7, 1 through Get8
#                 and the package's settings through Get8Ex, each 1 byte
#                 wide) and 0 before; and in the debug log, from
#                 "[Bds]Booting CorvaneLoader" to "Image Return Status", the
#                 loader's and the payload's image loads (their entry points
#                 as llvm-readobj reads them in the files), no ASSERT and no
#                 error line but the preferred-base ConvertPages line and
#                 the two images returning the payload's status. Also:
#                 Tools/check-pcd-tokens.sh on the build finds 831 to 833
#                 served by the token provider CorvanePcdTokens from the
#                 board's three settings, and its size of every token
#                 agrees with what the firmware's own GetSize says at run
#                 time; UEFIExtract finds the loader's file with its VERSION
#                 section and the payload in the DXE volume and in
#                 CORVANEFV, and the provider in the DXE volume.
# --release       the same boots of a RELEASE build, without the debug log;
#                 QEMU logs no invalid access but the register store
# --control       the control build (without the provider of tokens 831 to
#                 833): the debug log stops at the PCD driver's ASSERT for
#                 the loader's Set8(832, 7), at whatever line of Service.c
#                 the generation has it, the payload never runs;
#                 Tools/check-pcd-tokens.sh finds 831 to 833 missing;
#                 UEFIExtract finds no provider in the DXE volume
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
readonly COPY_VOLUME=3A9F6C2E-71D4-4B8A-9E05-C4B2D81F6A97
readonly NO_PAYLOAD_VOLUME=6C3D9A42-E15B-4E87-9F20-B8A4C7D16E95
readonly LOADER_FILE=B08B403D-827F-4500-861C-17E200548B63
readonly PAYLOAD_FILE=FBB3F083-5787-45AF-BADC-664854100F20
readonly PROVIDER_FILE=2C7D9E41-6A3B-4F15-9E82-B04D1C6A7F53
readonly REGISTER_LINE="Invalid write at addr 0xFE00D5FB, size 1, region '(null)', reason: rejected"
readonly READBACK="CorvanePcdReadBack: "
readonly BOARD_SPACE=5E0A3C71-9B2D-4F86-A4C3-7D19E2B05F48
# The optional data the test platform's call gives, and the payload's status.
readonly OPTIONS="console=ttyS0"
# What the option editor (Test/Edk2/OptionEditor) makes of CORVANEFV's
# option at the start of boot 2, before the boot manager runs.
readonly EDITED_DESCRIPTION="Edited by hand" EDITED_DATA=edited
readonly STATUS_TEXT="Not started"
readonly PAYLOAD_STATUS="EFI_NOT_STARTED (0x8000000000000013)"
# The PCD driver's check; 2025.02 names the file without its directory.
readonly ASSERT_LINE='ASSERT ([^ ]*MdeModulePkg/Universal/PCD/Dxe/)?Service\.c\([0-9]+\): TokenNumber \+ 1 < mPcdTotalTokenCount \+ 1$'

check_failures=0
current=$kind
fail() { echo "FAIL $current: $*"; check_failures=$((check_failures + 1)); }
pass() { echo "ok   $current: $*"; }
line_of() { grep -anF -m1 -- "$2" "$1" | cut -d: -f1 || echo 0; }
path_of() { echo "Fv($1)/FvFile($LOADER_FILE)"; }
quote_regex() { sed 's/[][().*+?^$|\\]/\\&/g' <<<"$1"; }

# The boots: a copy of the pair, whose variable store the first boot writes
# and the second one reads.
cp "$platform/OVMF_CODE.fd" "$platform/OVMF_VARS.fd" "$work/"
if [ "$kind" = control ]; then
  # The assertion is a dead loop: the boot ends a few seconds after it.
  asserted_at=
  watch_assert() {
    if [ -z "$asserted_at" ] && [ -f "$debug_log" ] && tr -d '\r' <"$debug_log" | grep -aqE -- "$ASSERT_LINE"; then
      asserted_at=$(date +%s)
    fi
    [ -z "$asserted_at" ] || [ $(($(date +%s) - asserted_at)) -lt 5 ] || flash_stopped_for=assert
  }
  flash_watch=watch_assert
  boots=1
else
  # The boot ends when the boot manager goes on to an option that is not
  # the loader's (loading it or failing to), after the loader's: every option of the loader in
  # BootOrder has been started by then.
  past_loader() {
    awk -v loader="FvFile($LOADER_FILE)" 'index($0, "BdsDxe: starting Boot") && index($0, loader) { seen = 1; next }
         seen && /BdsDxe: [a-z ]+ Boot[0-9A-F]+ "/ && !index($0, loader) { done = 1; exit }
         END { exit !done }' "$1"
  }
  flash_end=past_loader
  boots=2
fi
for boot in $(seq "$boots"); do
  debug_log=$work/debug-$boot.log
  flash_qemu_args=(-debugcon "file:$debug_log" -global isa-debugcon.iobase=0x402)
  boot_flash "$work" 4m "$work/console-$boot.log"
  # The firmware's debug lines end in carriage returns.
  tr -d '\r' <"$debug_log" >"$debug_log.text"
  echo "     $current: boot $boot of $(tenths "$flash_boot_ms") s ($flash_stopped_for); console and QEMU log in $work/console-$boot.log.text, debug log in $debug_log.text"
done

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

# ---- The package's files in the volumes, as UEFIExtract reads them ----
current="$kind/volumes"
if command -v UEFIExtract >/dev/null 2>&1; then
  cp "$platform/DXEFV.Fv" "$work/dxefv.fv"
  (cd "$work" && UEFIExtract dxefv.fv report >/dev/null 2>&1) || true
  report=$work/dxefv.fv.report.txt
  # Each file's line and its sections' lines, "DEPTH GUID SECTION..." per file.
  files=$(awk -F'|' '$1 ~ /^ *File/ { if (file) print file; split($6, name, " "); file = name[1] " " name[2]; next }
                     $1 ~ /^ *Section/ && file { gsub(/^ +| +$/, "", $2); file = file " " $2 }
                     END { if (file) print file }' "$report" 2>/dev/null || true)
  for depth in -- -----; do
    where="the DXE volume"
    [ "$depth" = -- ] || where="CORVANEFV, a file of it"
    loader=$(grep -E "^$depth $LOADER_FILE " <<<"$files" | head -1 || true)
    [ "${loader#"$depth $LOADER_FILE "}" = "PE32 image UI Version" ] && grep -qE "^$depth $PAYLOAD_FILE PE32 image" <<<"$files" &&
      pass "$where holds the loader (sections PE32, UI, VERSION) and the payload" ||
      fail "$where: the loader reads '${loader:-missing}', the payload '$(grep -E "^$depth $PAYLOAD_FILE " <<<"$files" | head -1)'"
  done
  provider=$(grep -cE "^-- $PROVIDER_FILE " <<<"$files" || true)
  expected=1
  [ "$kind" != control ] || expected=0
  [ "$provider" = "$expected" ] && pass "the DXE volume holds the provider $expected time(s)" ||
    fail "the DXE volume holds the provider $provider time(s), not $expected"
else
  fail "UEFIExtract is not installed (Debian package uefitool-cli)"
fi

if [ "$kind" = control ]; then
  current=control/boot
  text=$work/console-1.log.text debug_log=$work/debug-1.log.text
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
  declare -A numbers=()
  for boot in $(seq "$boots"); do
    text=$work/console-$boot.log.text
    # ---- The options, by path: one per copy, in place ----
    current=$kind/boot$boot/options
    started=$(grep -aoE '^BdsDxe: starting Boot[0-9A-F]{4} "[^"]*" from .*$' "$text" || true)
    # The option editor's change of boot 2.
    declare -A description=([$DXE_VOLUME]=CorvaneLoader [$COPY_VOLUME]=CorvaneLoader)
    declare -A data=([$DXE_VOLUME]=$OPTIONS [$COPY_VOLUME]=$OPTIONS)
    [ "$boot" = 1 ] || description[$COPY_VOLUME]=$EDITED_DESCRIPTION data[$COPY_VOLUME]=$EDITED_DATA
    first_two=$(head -2 <<<"$started" | sed -E 's/^BdsDxe: starting (Boot[0-9A-F]{4}) "([^"]*)" from (.*)$/\2 \3/' | paste -sd'|')
    wanted="${description[$DXE_VOLUME]} $(path_of $DXE_VOLUME)|${description[$COPY_VOLUME]} $(path_of $COPY_VOLUME)"
    [ "$first_two" = "$wanted" ] &&
      pass "the first two options started are \"${description[$DXE_VOLUME]}\" from the DXE volume, then \"${description[$COPY_VOLUME]}\" from CORVANEFV" ||
      fail "the first two options started are '$first_two', not '$wanted'"
    loaders=$(grep -F "FvFile($LOADER_FILE)" <<<"$started" | sed -E 's/^BdsDxe: starting (Boot[0-9A-F]{4}) "[^"]*" from (.*)$/\1 \2/' || true)
    for volume in $DXE_VOLUME $COPY_VOLUME; do
      count=$(grep -cF " $(path_of "$volume")" <<<"$loaders" || true)
      number=$(grep -F " $(path_of "$volume")" <<<"$loaders" | head -1 | cut -d' ' -f1)
      [ "$count" = 1 ] && pass "one option starts $(path_of "$volume"): $number" ||
        fail "$count options start $(path_of "$volume"), not one"
      if [ "$boot" = 1 ]; then
        numbers[$volume]=$number
      else
        [ "$number" = "${numbers[$volume]}" ] && pass "it is the option of boot 1, $number, left as it was" ||
          fail "boot 1 started ${numbers[$volume]} for $(path_of "$volume"), boot 2 '$number'"
      fi
    done
    others=$(grep -vF -e " $(path_of $DXE_VOLUME)" -e " $(path_of $COPY_VOLUME)" <<<"$loaders" || true)
    [ -z "$others" ] && pass "no option starts the loader from the volume without a payload or from the one without a name" ||
      fail "other options start the loader: $(tr '\n' '|' <<<"$others")"

    # ---- Each launch: boot manager, register, payload, read-back ----
    stores=$(grep -acF -- "0xFE00D5FB" "$text" || true)
    current=$kind/boot$boot
    [ "$stores" = 2 ] && pass "QEMU logged two 1-byte writes at 0xFE00D5FB, one per launch" ||
      fail "QEMU logged $stores accesses to 0xFE00D5FB, not two"
    for volume in $DXE_VOLUME $COPY_VOLUME; do
      path=$(path_of "$volume")
      option=$(grep -F " $path" <<<"$loaders" | head -1 | cut -d' ' -f1)
      current=$kind/boot$boot/${option:-none}
      [ -n "$option" ] || continue
      name=\"${description[$volume]}\"
      start=$(line_of "$text" "BdsDxe: starting $option $name from $path")
      back="BdsDxe: failed to start $option $name from $path: $STATUS_TEXT"
      returned=$(line_of "$text" "$back")
      grep -aqxF -- "BdsDxe: loading $option $name from $path" "$text" && [ "$returned" -gt "$start" ] &&
        pass "the boot manager loaded and started $option and came back with \"$STATUS_TEXT\"" ||
        fail "the boot manager's lines for $option do not read loading, starting and '$back'"
      [ "$returned" -gt "$start" ] || continue
      window=$(sed -n "${start},${returned}p" "$text")
      payload_line="PAYLOAD load options size $(( (${#data[$volume]} + 1) * 2 )) \"${data[$volume]}\", returning $PAYLOAD_STATUS"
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
        pass "at the loader's ready-to-boot signal ($signal) the tokens read 4, 7, 1, 1 byte each, as do the package's settings" ||
        fail "the read-back at the loader's signal ${signal:-(none)}: $(tr '\n' '|' <<<"$readback")"
    done
    current=$kind/boot$boot/editor
    edits=$(grep -aE '^CorvaneOptionEditor: ' "$text" || true)
    if [ "$boot" = 1 ]; then
      wanted="CorvaneOptionEditor: the loader's two options are not both in BootOrder yet; nothing edited"
    else
      wanted="CorvaneOptionEditor: ${numbers[$COPY_VOLUME]} given the description \"$EDITED_DESCRIPTION\" and the data \"$EDITED_DATA\": EFI_SUCCESS (0x0)
CorvaneOptionEditor: ${numbers[$DXE_VOLUME]} taken out of BootOrder: EFI_SUCCESS (0x0)"
    fi
    [ "$edits" = "$wanted" ] && pass "the option editor: $(tr '\n' '|' <<<"$edits")" ||
      fail "the option editor's lines: '$(tr '\n' '|' <<<"$edits")', not '$(tr '\n' '|' <<<"$wanted")'"
    current=$kind/boot$boot/before
    before=$(grep -aE "^${READBACK}ready-to-boot #1: token 83[123] " "$text" | grep -acE ' Get8 0 GetSize 1, .* Get8Ex 0 GetSizeEx 1$' || true)
    [ "$before" = 3 ] && pass "before the loader ran (signal #1) the tokens and the settings read 0" ||
      fail "at signal #1 the read-back did not read 0 three times: $(grep -a "^${READBACK}ready-to-boot #1:" "$text" | tr '\n' '|')"
  done

  # ---- The build's account of the tokens against the firmware's ----
  current=$kind/pcd-tokens
  text=$work/console-1.log.text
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

  if [ "$kind" = debug ]; then
    # Each launch's stretch of the debug log.
    readobj=$(command -v llvm-readobj || command -v llvm-readobj-14)
    entry_of() { "$readobj" --file-headers "$1" | sed -n 's/^ *AddressOfEntryPoint: 0x\([0-9A-F]*\)$/\1/p'; }
    loader_entry=$((16#$(entry_of "$platform/CorvaneLoader.efi")))
    payload_entry=$((16#$(entry_of "$build/CorvaneTestPayload.efi")))
    for boot in $(seq "$boots"); do
      debug_log=$work/debug-$boot.log.text
      current=$kind/boot$boot/refusals
      # The library's DEBUG_ERROR lines for the two volumes it refuses.
      for refusal in "the volume Fv\($NO_PAYLOAD_VOLUME\) holds CorvaneLoader but not its payload $PAYLOAD_FILE" \
                     "the volume at 0x[0-9A-F]+ holds CorvaneLoader but has no name"; do
        found=$(grep -aiE "^CorvaneBootOptionLib: $refusal" "$debug_log" || true)
        [ "$(grep -c . <<<"$found")" = 1 ] && pass "the library refused a volume: $found" ||
          fail "not one line '$refusal' in the debug log: $(tr '\n' '|' <<<"$found")"
      done
      # Boot 2: the option the editor took out of BootOrder, put back at 0.
      put_back=$(grep -aiE "^CorvaneBootOptionLib: Boot[0-9A-F]{4} for the volume .* put back into BootOrder" "$debug_log" || true)
      wanted=
      [ "$boot" = 1 ] || wanted="CorvaneBootOptionLib: ${numbers[$DXE_VOLUME]} for the volume Fv($DXE_VOLUME) put back into BootOrder at 0"
      [ "$put_back" = "$wanted" ] && pass "options put back into BootOrder: '${put_back:-none}'" ||
        fail "options put back into BootOrder: '$(tr '\n' '|' <<<"$put_back")', not '${wanted:-none}'"
      current=$kind/boot$boot/log
      windows=$(awk -v edited="[Bds]Booting $EDITED_DESCRIPTION" '/^\[Bds\]Booting CorvaneLoader/ || $0 == edited { n++; on = 1 } on { print n ": " $0 } /^Image Return Status/ { on = 0 }' "$debug_log")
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
      asserts=$(grep -ac ASSERT "$debug_log" || true)
      [ "$asserts" = 0 ] && pass "no ASSERT in the whole debug log" || fail "$asserts ASSERT lines: $(grep -a -m1 ASSERT "$debug_log")"
    done
  else
    # A RELEASE PCD driver that is given a token it lacks reads past its
    # table; with the provider nothing is read out of range.
    for boot in $(seq "$boots"); do
      current=$kind/boot$boot
      others=$(grep -aE '^Invalid (read|write) ' "$work/console-$boot.log.text" | grep -avF -- "$REGISTER_LINE" | grep -av 'addr 0xFED4' || true)
      [ -z "$others" ] && pass "QEMU logged no invalid access but the register stores (and the firmware's TPM probe)" ||
        fail "QEMU logged invalid accesses: $(head -3 <<<"$others" | tr '\n' '|')"
    done
  fi
fi

echo
if [ "$check_failures" -gt 0 ]; then
  echo "$check_failures check(s) failed on the $kind build; logs in $work"
  exit 1
fi
echo "every check passed on the $kind build; logs in $work"
