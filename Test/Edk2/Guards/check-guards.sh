#!/usr/bin/env bash
# The loader under EDK II's memory-safety guards, checked from outside the
# guest on a guard build of the test platform (Tools/edk2-platform.sh
# --debug --bare --pcd ..., Test/Edk2/Guards/CMakeLists.txt has the PCDs).
#
# Usage: Test/Edk2/Guards/check-guards.sh --scenarios|--flash|--routes --guard tail|head|freed
#                                         --platform DIR --build DIR
#
# --guard tail   the page and pool guards, the pool block at the tail guard page
#         head   the same with the block at the head guard page (BIT7)
#         freed  the freed-memory guard
# (all three with NULL-page detection and the stack guard)
# --platform DIR the guard build's --out directory
# --build DIR    the project's build directory
#
# --scenarios    the OVMF scenarios (Test/Ovmf/run-ovmf.sh, the runner of
#                Debian's builds) booted on the guard pair, with the leak
#                check as long as its control (CorvaneGuardStarter); not on
#                the freed-memory build
# --flash        the launch from the boot option (Test/Flash/check-flash.sh
#                --code/--vars, the checks of Debian's pairs), then the
#                controls: test-only builds of the loader
#                (GuardControl.cpp) through Tools/build-flash.sh --code/--vars
#                --platform-drivers, each of which must fault where its
#                guard stands
# --routes       the whole test platform built with the guard's PCDs
#                (Tools/edk2-platform.sh --debug, not --bare): the boot of
#                both routes with Test/Edk2/check-edk2.sh's checks, in
#                its two boots
#
# Besides their own checks, the boots must show no CPU exception and no
# ASSERT on the serial console or the firmware's debug console, no fault in
# QEMU's log, and no "Promoted pages" line (the freed-memory guard handing
# guarded pages back) from the loader's first image load on (on the
# freed-memory build they are counted: no memory size avoids them). The
# build's report must list the guard's PCDs as set on the command line.
#
# Exit status 0 when every check passed, 77 when only efitools' payload was
# missing (Tools/fetch-payloads.sh), 1 otherwise, 2 for a bad argument.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
source "$root/Tools/Steps/lib.sh"
source "$root/Test/Flash/boot-flash.sh"

part= guard= platform= build=
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) print_help; exit 0 ;;
    --scenarios|--flash|--routes) [ -z "$part" ] || usage_error "give one of --scenarios, --flash and --routes"; part=${1#--}; shift ;;
    --guard|--platform|--build)
      [ $# -ge 2 ] && [ -n "$2" ] || usage_error "$1 needs a value"
      case "$1" in
        --guard) guard=$2 ;;
        --platform) platform=$2 ;;
        --build) build=$2 ;;
      esac
      shift 2 ;;
    *) usage_error "unknown argument '$1'" ;;
  esac
done
[ -n "$part" ] || usage_error "give --scenarios, --flash or --routes"
case "$guard" in
  tail|head|freed) ;;
  *) usage_error "--guard takes tail, head or freed, not '$guard'" ;;
esac
# Measured: the freed-memory guard keeps freed pages in the memory map as
# their old type until it hands them back, so the leak checks cannot be
# exact there, and at 256 MiB the firmware stops at its own ASSERT (Page.c:
# mMapDepth < 6) after about 200 launches.
[ "$part$guard" != scenariosfreed ] ||
  usage_error "the scenarios do not run on the freed-memory build: its memory map is not exact (docs/Testing.md)"
[ -n "$platform" ] || usage_error "no --platform given"
[ -n "$build" ] || usage_error "no --build given"
[ -f "$platform/OVMF_CODE.fd" ] || { echo "$script: no $platform/OVMF_CODE.fd (Tools/edk2-platform.sh --out $platform builds it)" >&2; exit 1; }
platform=$(cd "$platform" && pwd)
build=$(cd "$build" && pwd)
work=$build/edk2/guard-checks/$guard-$part
rm -rf "$work"
mkdir -p "$work"

# ---- Facts, written out here ----
# The PCDs set on each build's command line, as EDK II's build report lists
# them (its "*B" lines), in the report's order.
readonly PAGE_GUARDS="PcdCpuStackGuard=1 PcdDxeNxMemoryProtectionPolicy=0x7FD5 PcdHeapGuardPageType=0x1E PcdHeapGuardPoolType=0x1E"
declare -A GUARD_PCDS=(
  [tail]="$PAGE_GUARDS PcdHeapGuardPropertyMask=0x0F PcdNullPointerDetectionPropertyMask=0x01 PcdSetNxForStack=1"
  [head]="$PAGE_GUARDS PcdHeapGuardPropertyMask=0x8F PcdNullPointerDetectionPropertyMask=0x01 PcdSetNxForStack=1"
  [freed]="PcdCpuStackGuard=1 PcdHeapGuardPropertyMask=0x10 PcdNullPointerDetectionPropertyMask=0x01")
# QEMU's memory per build (MiB). The freed-memory guard keeps what was
# freed unmapped until free memory runs out, then hands guarded pages back
# ("Promoted pages"): at 128 MiB 381 times in one boot from the boot option,
# at 256 three times (two during the launch); from 272 MiB up the DXE core
# faults before any boot option runs (a NULL read in
# MergeMemoryMapForProtectionPolicy). No size avoids them.
declare -A GUARD_MEMORY=([tail]=256 [head]=256 [freed]=256)
# The controls each build runs: the pool's own guard, then NULL and stack.
# On the freed-memory build, which has no pool guard, the tail control's
# store is caught only late ("tail-late"): it lands on the DEBUG pool's tail
# signature, the payload runs, and FreePool stops at its ASSERT. A boot that
# hangs is therefore no proof of the pool guard; the page fault at the store is.
declare -A GUARD_CONTROLS=([tail]="tail null stack" [head]="head null stack" [freed]="freed null stack tail-late")
readonly POOL_TAIL_ASSERT='ASSERT [^ ]*MdeModulePkg/Core/Dxe/Mem/Pool\.c\([0-9]+\): Tail->Signature == '
# The joined payload path: Fv(GUID) (20 bytes), FvFile(GUID) (20), the end node (4).
readonly JOINED_PATH_BYTES=44
readonly POOL_HEADER_BYTES=24 # EDK II's POOL_HEAD before each pool block
readonly PAGE=4096
readonly STACK_FRAME_AT_LEAST=1024

check_failures=0
current=$guard/$part
fail() { echo "FAIL $current: $*"; check_failures=$((check_failures + 1)); }
pass() { echo "ok   $current: $*"; }

# ---- The build ----
current=$guard/build
set_pcds=$(awk '$1 == "*B" && $2 ~ /^Pcd/ { print $2 "=" $7 }' "$platform/edk2-report.txt" 2>/dev/null | LC_ALL=C sort -u | paste -sd' ')
[ "$set_pcds" = "${GUARD_PCDS[$guard]}" ] && pass "the build report lists the PCDs of the command line: $set_pcds" ||
  fail "the build report lists '${set_pcds:-no PCD}' from the command line, not ${GUARD_PCDS[$guard]}"

# A hexadecimal number's value, in awk (Debian's awk has no strtonum).
readonly AWK_HEX='function hex(text,  value, i) { value = 0; text = toupper(text)
  for (i = 1; i <= length(text); i++) value = value * 16 + index("0123456789ABCDEF", substr(text, i, 1)) - 1
  return value }'

# check_logs NAME SERIAL DEBUG QEMU LOADER.efi: what no guard boot may show.
readobj=$(command -v llvm-readobj || command -v llvm-readobj-14)
entry_of() { "$readobj" --file-headers "$1" | sed -n 's/^ *AddressOfEntryPoint: 0x\([0-9A-F]*\)$/\1/p'; }
check_logs() {
  local name=$1 serial=$2 debug=$3 qemu=$4 loader=$5 lines entry window promoted
  current=$guard/$name
  lines=$(tr -d '\r' <"$serial" | grep -aE 'X64 Exception Type|ASSERT|!!!!' || true)
  [ -z "$lines" ] && pass "the serial console shows no CPU exception and no ASSERT" ||
    fail "the serial console shows: $(head -3 <<<"$lines" | tr '\n' '|')"
  lines=$(tr -d '\r' <"$debug" | grep -aE 'X64 Exception Type|ASSERT|!!!!' || true)
  [ -s "$debug" ] && [ -z "$lines" ] && pass "the firmware's debug console ($(wc -l <"$debug") lines) shows no CPU exception and no ASSERT" ||
    fail "the firmware's debug console is empty or shows: $(head -3 <<<"$lines" | tr '\n' '|')"
  lines=$(grep -aiE 'fault|exception|fatal|error' "$qemu" || true)
  [ -z "$lines" ] && pass "QEMU's log shows no fault" || fail "QEMU's log shows: $(head -3 <<<"$lines" | tr '\n' '|')"
  # From the loader's first image load (by its entry point) to the end.
  entry=$((16#$(entry_of "$loader")))
  window=$(tr -d '\r' <"$debug" | awk -v entry="$entry" "$AWK_HEX"'
    /^Loading driver at 0x[0-9A-F]+ EntryPoint=0x[0-9A-F]+/ && !first && hex(substr($5, 14)) - hex(substr($4, 3)) == entry { first = NR }
    first && /Promoted pages/ { promoted[++count] = $0 }
    END { print first + 0, NR; for (n = 1; n <= count; n++) print promoted[n] }')
  read -r first last <<<"$(head -1 <<<"$window")"
  promoted=$(tail -n +2 <<<"$window")
  if [ "$first" = 0 ]; then
    fail "the debug log has no image load of the loader (entry point +0x$(printf %X "$entry"))"
  elif [ -z "$promoted" ]; then
    pass "no 'Promoted pages' line from the loader's first load to the end of the boot (debug log lines $first to $last)"
  elif [ "$guard" = freed ]; then
    # Measured: no memory size avoids them (docs/Testing.md); counted, not failed.
    echo "note $current: $(wc -l <<<"$promoted") 'Promoted pages' lines from the loader's first load to the end of the boot (debug log lines $first to $last) at -m ${GUARD_MEMORY[$guard]}: the freed-memory guard handed guarded pages back"
  else
    fail "$(wc -l <<<"$promoted") 'Promoted pages' lines from the loader's first load on (lines $first to $last), the first: $(head -1 <<<"$promoted")"
  fi
}

# run_check WHAT COMMAND...: one of the project's checks, its lines shown
# indented; passes for status 0 and 77 (a payload that was not fetched:
# skipped=1), fails otherwise.
skipped=0
run_check() {
  local what=$1 status=0 output=$work/check.txt
  shift
  "$@" >"$output" 2>&1 || status=$?
  sed 's/^/     /' "$output"
  case "$status" in
    0) pass "$what passed on the guard build" ;;
    77) pass "$what passed on the guard build (efitools' payload skipped)"; skipped=1 ;;
    *) fail "$what exited with $status" ;;
  esac
}

if [ "$part" = scenarios ]; then
  current=$guard/scenarios
  logs=$work/logs
  CORVANE_OVMF_FLASH=$platform CORVANE_OVMF_MEMORY=${GUARD_MEMORY[$guard]} CORVANE_OVMF_TIMEOUT=${CORVANE_OVMF_TIMEOUT:-600} \
    run_check "Test/Ovmf/run-ovmf.sh (-m ${GUARD_MEMORY[$guard]})" "$root/Test/Ovmf/run-ovmf.sh" --esp "$build/ovmf/esp-guards" --logs "$logs"
  check_logs scenarios/logs "$logs/serial.log" "$logs/firmware.log" "$logs/qemu.log" "$build/CorvaneLoader.efi"
elif [ "$part" = routes ]; then
  # ---- The whole platform: both routes, checked as on the DEBUG build ----
  current=$guard/routes
  run_check "Test/Edk2/check-edk2.sh" "$root/Test/Edk2/check-edk2.sh" --platform "$platform" --build "$build"
  # Its two boots on one variable store, each its console (with QEMU's log)
  # and its debug log.
  for boot in 1 2; do
    check_logs "routes/boot-$boot" "$platform/check/console-$boot.log" "$platform/check/debug-$boot.log" \
      "$platform/check/console-$boot.log" "$build/CorvaneLoader.efi"
  done
else
  # ---- The launch from the boot option, checked as on Debian's pairs ----
  current=$guard/boot-option
  CORVANE_FLASH_DEBUGCON=1 CORVANE_FLASH_MEMORY=${GUARD_MEMORY[$guard]} \
    run_check "Test/Flash/check-flash.sh --code --vars" "$root/Test/Flash/check-flash.sh" --build "$build" --firmware 4m \
    --code "$platform/OVMF_CODE.fd" --vars "$platform/OVMF_VARS.fd"
  for console in "$build"/flash/check-pair-4m/*/console.log; do
    [ -f "$console" ] || continue
    name=$(basename "$(dirname "$console")")
    # One stream: the serial console and QEMU's -d guest_errors lines.
    check_logs "boot-option/$name" "$console" "$console.debug" "$console" "$build/CorvaneLoader.efi"
  done

  # ---- The controls ----
  # dump FIELD: a register of the exception dump, as a number.
  dump() { printf '%d' "0x$(grep -aoE -m1 "$1 +- [0-9A-F]{16}" "$text" | grep -oE '[0-9A-F]{16}$' || echo 0)"; }
  announced() { printf '%d' "$(grep -aoE -m1 "^GUARD-CONTROL $1 at 0x[0-9A-F]+" "$text" | grep -oE '0x[0-9A-F]+$' || echo 0)"; }
  hex() { printf '0x%X' "$1"; }
  # The function of the control's map holding RVA.
  function_at() {
    awk -v rva="$2" "$AWK_HEX"'
      $4 ~ /:\(\.text\)$/ { start = hex($1); end = start + hex($2); next }
      NF >= 4 && $2 == "00000000" && rva >= start && rva < end && hex($1) == start { name = $4; for (i = 5; i <= NF; i++) name = name " " $i; print name; exit }' "$1"
  }
  dump_done() { grep -aq 'Find image based on IP' "$1" || { [ -f "$1.debug" ] && tr -d '\r' <"$1.debug" | grep -aqE "$POOL_TAIL_ASSERT"; }; }
  for control in ${GUARD_CONTROLS[$guard]}; do
    current=$guard/control-$control
    image=$build/CorvaneGuardControl_${control%-late}.efi
    out=$work/control-$control
    if ! CORVANE_FLASH_LOADER=$image "$root/Tools/build-flash.sh" --payload "$build/CorvaneTestPayload.efi" \
         --code "$platform/OVMF_CODE.fd" --vars "$platform/OVMF_VARS.fd" --platform-drivers --out "$out" >"$out.build.log" 2>&1; then
      fail "Tools/build-flash.sh failed: $(tail -2 "$out.build.log" | tr '\n' '|')"
      continue
    fi
    log=$out/console.log
    flash_end=dump_done CORVANE_FLASH_DEBUGCON=1 CORVANE_FLASH_MEMORY=${GUARD_MEMORY[$guard]} CORVANE_FLASH_TIMEOUT=40 \
      boot_flash "$out" 4m "$log"
    text=$log.text
    echo "     $current: one boot of $(tenths "$flash_boot_ms") s ($flash_stopped_for); console in $text"
    fault=$(grep -a -m1 'X64 Exception Type' "$text" | sed 's/^!*  *//; s/ *!*$//' || true)
    if [ "$control" = tail-late ]; then
      path=$(announced path) store=$(announced store)
      assert=$(tr -d '\r' <"$log.debug" | grep -aoE -m1 "$POOL_TAIL_ASSERT" || true)
      [ -z "$fault" ] && grep -aq '^GUARD-CONTROL went on: no fault' "$text" && [ "$store" = $((path + (JOINED_PATH_BYTES + 7) / 8 * 8)) ] &&
        pass "without the pool guard the store at $(hex "$store") (the $JOINED_PATH_BYTES-byte path $(hex "$path") rounded up to 8) does not fault" ||
        fail "the store at $(hex "$store") faulted or was not made: ${fault:-$(grep -a -m1 '^GUARD-CONTROL' "$text")}"
      grep -aq '^PAYLOAD ' "$text" && pass "the payload ran after the overrun" || fail "the payload never ran"
      [ -n "$assert" ] && pass "the loader's FreePool stopped at the DEBUG pool's check: $assert" ||
        fail "no ASSERT at the pool's tail signature in the debug log (the boot ended: $flash_stopped_for)"
      continue
    fi
    if [ "$fault" != "X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 00000000" ] || [ "$flash_stopped_for" != returned ]; then
      fail "no page fault with its dump (the boot ended: $flash_stopped_for; ${fault:-no exception}; the console ends: $(tail -3 "$text" | tr '\n' '|'))"
      continue
    fi
    cr2=$(dump CR2) rip=$(dump RIP) rsp=$(dump RSP)
    base=$(printf '%d' "0x$(grep -aoE -m1 'ImageBase=[0-9A-F]+' "$text" | cut -d= -f2)")
    entry=$(printf '%d' "0x$(grep -aoE -m1 'EntryPoint=[0-9A-F]+' "$text" | cut -d= -f2)")
    access=$(grep -aoE -m1 'W:[01] P:[01]' "$text" || true)
    grep -aq '^GUARD-CONTROL went on' "$text" && fail "the control went on after its access: $(grep -a -m1 '^GUARD-CONTROL went on' "$text")"
    [ $((entry - base)) = $((16#$(entry_of "$image"))) ] &&
      pass "the faulting image is the control (its entry point at +0x$(printf %X $((entry - base))))" ||
      fail "the faulting image's entry point is at +0x$(printf %X $((entry - base))), not the control's"
    payload_ran=0
    grep -aq '^PAYLOAD ' "$text" && payload_ran=1
    case "$control" in
      tail|head|null|stack) want_access="W:$([ "$control" = null ] && echo 0 || echo 1) P:0" want_function=GuardControlStore ;;
    esac
    [ "$control" != null ] || want_function=GuardControlRead
    [ "$control" != freed ] || { want_access="W:0 P:0" want_function=GuardControlRead; }
    [ "$control" != stack ] || want_function=GuardControlRecurse
    [ "$access" = "$want_access" ] && pass "the page fault's error code reads $access (not present)" ||
      fail "the page fault's error code reads '$access', not $want_access"
    function=$(function_at "${image%.efi}.map" $((rip - base)))
    [ "$function" = "$want_function" ] &&
      pass "RIP $(hex "$rip") is the control's +0x$(printf %X $((rip - base))), in $function (its map file)" ||
      fail "RIP $(hex "$rip") is the control's +0x$(printf %X $((rip - base))), in '${function:-no function}' of its map file, not $want_function"
    if [ "$control" = freed ]; then
      [ "$payload_ran" = 1 ] && pass "the payload ran and returned before the loader freed the path" ||
        fail "the payload never ran"
    else
      [ "$payload_ran" = 0 ] && pass "the payload was never loaded: the fault came first" ||
        fail "the payload ran: $(grep -a -m1 '^PAYLOAD ' "$text")"
    fi
    path=$(announced path) size=$(grep -aoE -m1 '^GUARD-CONTROL path at 0x[0-9A-F]+, [0-9]+ bytes' "$text" | grep -oE '[0-9]+ bytes$' | cut -d' ' -f1 || true)
    case "$control" in
      tail)
        [ "$size" = "$JOINED_PATH_BYTES" ] && [ "$(announced store)" = $((path + (JOINED_PATH_BYTES + 7) / 8 * 8)) ] &&
        [ "$cr2" = "$(announced store)" ] &&
          pass "CR2 $(hex "$cr2") is the joined path $(hex "$path") + $JOINED_PATH_BYTES bytes rounded up to 8: the tail guard page" ||
          fail "CR2 $(hex "$cr2"), the path $(hex "$path") of ${size:-?} bytes, the store at $(hex "$(announced store)"): not the end of the $JOINED_PATH_BYTES-byte path rounded up to 8" ;;
      head)
        [ $(( (path - POOL_HEADER_BYTES) % PAGE )) = 0 ] && [ "$cr2" = $((path - POOL_HEADER_BYTES - 8)) ] && [ "$cr2" = "$(announced store)" ] &&
          pass "the path $(hex "$path") starts $POOL_HEADER_BYTES bytes (the pool header) into its page, and CR2 $(hex "$cr2") is the last 8 bytes of the head guard page below" ||
          fail "the path $(hex "$path"), CR2 $(hex "$cr2"): not a block $POOL_HEADER_BYTES bytes into its page with the fault in the page below" ;;
      freed)
        [ "$cr2" = "$(announced 'read after free')" ] && [ "$cr2" != 0 ] &&
          pass "CR2 $(hex "$cr2") is the freed path's first byte" ||
          fail "CR2 $(hex "$cr2") is not the freed path's $(hex "$(announced 'read after free')")" ;;
      null)
        [ "$cr2" = 16 ] && pass "CR2 is 0x10: the NULL page is not mapped" || fail "CR2 $(hex "$cr2"), not 0x10" ;;
      stack)
        block=$(grep -aoE -m1 '^GUARD-CONTROL stack block at 0x[0-9A-F]+ length 0x[0-9A-F]+' "$text" || true)
        low=$(printf '%d' "$(awk '{ print $5 }' <<<"${block:-x x x x 0}")") length=$(printf '%d' "$(awk '{ print $7 }' <<<"${block:-x x x x x x 0}")")
        from=$(announced 'recursion from')
        if [ -n "$block" ] && [ "$cr2" -ge "$low" ] && [ "$cr2" -lt $((low + PAGE)) ] && [ "$from" -ge $((low + PAGE)) ] &&
           [ "$from" -lt $((low + length)) ] && [ "$rsp" -ge "$low" ] && [ "$rsp" -lt $((low + length)) ]; then
          pass "CR2 $(hex "$cr2") lies in the page below the lowest page of the DXE stack ($(hex $((low + PAGE))) to $(hex $((low + length - 1))), where the recursion began at $(hex "$from")), RSP $(hex "$rsp")"
        else
          fail "CR2 $(hex "$cr2"), RSP $(hex "$rsp"), the recursion from $(hex "$from"): not a fault in the page below the stack (${block:-no stack block announced})"
        fi
        grep -aq 'InitializeExceptionStackSwitchHandlers' "$log.debug" && [ "$rsp" -lt $((low + PAGE)) ] &&
          pass "the dump was made on CpuDxe's exception stack (the faulting RSP $(hex "$rsp") is in the guard page itself)" ||
          fail "no exception stack switch: CpuDxe's InitializeExceptionStackSwitchHandlers line is missing or RSP is above the guard page"
        objdump=$(command -v llvm-objdump || command -v llvm-objdump-14)
        frame=$("$objdump" -d --no-show-raw-insn "${image%.efi}.debug" | awk '/<GuardControlRecurse>:/ { on = 1; next } on && /subq\t\$[0-9]+, %rsp/ { sub(/.*\$/, ""); sub(/,.*/, ""); print; on = 0 }')
        [ "${frame:-0}" -ge "$STACK_FRAME_AT_LEAST" ] && pass "GuardControlRecurse's frame is $frame bytes in the disassembly" ||
          fail "GuardControlRecurse's frame is ${frame:-not found} bytes in the disassembly, less than $STACK_FRAME_AT_LEAST" ;;
    esac
  done
fi

echo
if [ "$check_failures" -gt 0 ]; then
  echo "$check_failures check(s) failed on the $guard guard build; logs in $work"
  exit 1
fi
echo "every check passed on the $guard guard build; logs in $work"
[ "$part" != flash ] || [ "$skipped" = 0 ] || exit 77
