#!/usr/bin/env bash
# Launches CorvaneLoader in OVMF (QEMU) with a payload of your own: packs
# the payload beside the loader into a firmware volume, boots an ESP with
# the payload starter, shows the firmware's serial console live and ends
# with an account of the launch.
#
#   run-payload.sh --build DIR --payload FILE.efi [--options TEXT]
#                  [--expect REGEX] [--timeout SECONDS] [--work DIR]
#   run-payload.sh --build DIR --payload FILE.efi --check-only
#
# --build    the build directory (CorvaneLoader.efi, CorvanePayloadStarter.efi, FvPack)
# --work     where the ESP and the logs go (default: BUILD/ovmf/payload)
# --payload  an x86-64 EFI application; it becomes the loader's payload file
#            FBB3F083-5787-45AF-BADC-664854100F20
# --options  the loader's load options, as null-terminated UCS-2 (none when left out)
# --expect   stop with exit status 0 as soon as a console line matches this
#            extended regular expression
# --timeout  seconds before the run is stopped with exit status 1 (1 to 86400;
#            default 120)
# --check-only  only check that the payload can be the loader's (FvPack is
#            all it needs), as every run does first; exit status 1 and the
#            reason when it cannot
#
# The run ends when the payload returns, when --expect matches, or at the
# timeout. Exit status 0: --expect matched, or (without --expect) the
# payload returned a status that is not an error. 1: the payload was
# refused, returned an error, or --expect did not match; the timeout; a
# failed boot. 2: a bad argument. 3: without --expect, the payload never
# returned a status (it reset or shut down the machine): nothing tells
# whether it succeeded.
#
# Settings (environment): those of Test/Ovmf/boot-ovmf.sh, CORVANE_OVMF_BUILD
# among them (unified, 4m or secure; with secure the ESP is signed with
# Tools/Steps/sign-esp.sh).
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

source "$root/Tools/Steps/lib.sh"

build= payload= options= have_options=0 expect= have_expect=0 timeout_s=120 work= check_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) print_help; exit 0 ;;
    --build|--payload|--options|--expect|--timeout|--work)
      [ $# -ge 2 ] || usage_error "$1 needs a value"
      case "$1" in
        --build) build=$2 ;;
        --payload) payload=$2 ;;
        --options) options=$2; have_options=1 ;;
        --expect) expect=$2; have_expect=1 ;;
        --timeout) timeout_s=$2 ;;
        --work) work=$2 ;;
      esac
      shift 2 ;;
    --check-only) check_only=1; shift ;;
    *) usage_error "unknown argument '$1'" ;;
  esac
done
[ -n "$build" ] || usage_error "no --build given"
[ -n "$payload" ] || usage_error "no --payload given"
check_seconds --timeout "$timeout_s"
[ "$have_expect" = 0 ] || check_regex --expect "$expect"

missing_file() { echo "FAIL: $1 is missing; build $build first" >&2; exit 1; }
fvpack=$build/Tools/FvPack/FvPack
[ -f "$fvpack" ] || missing_file "$fvpack"
[ -f "$payload" ] || { echo "FAIL: the payload $payload is not a file" >&2; exit 1; }
"$root/Test/Ovmf/pack-volumes.sh" --check "$fvpack" "$payload"
[ "$check_only" = 0 ] || exit 0
for file in "$build/CorvaneLoader.efi" "$build/CorvanePayloadStarter.efi"; do
  [ -f "$file" ] || missing_file "$file"
done

work=${work:-$build/ovmf/payload}
esp=$work/esp
logs=$work/logs
say "packing $(basename "$payload") ($(stat -c %s "$payload") bytes) beside CorvaneLoader into the launch volume"
rm -rf "$esp"
mkdir -p "$esp/EFI/BOOT"
cp "$build/CorvanePayloadStarter.efi" "$esp/EFI/BOOT/BOOTX64.EFI"
"$root/Test/Ovmf/pack-volumes.sh" "$fvpack" "$esp/CorvaneTest" "$build/CorvaneLoader.efi" "$payload"
if [ "$have_options" = 1 ]; then
  # The text as UCS-2 with its terminating null: the starter passes these
  # bytes to the loader as they stand.
  { printf '%s' "$options" | iconv -f UTF-8 -t UTF-16LE; printf '\0\0'; } >"$esp/CorvaneTest/LoadOptions.bin"
fi
firmware_build=${CORVANE_OVMF_BUILD:-unified}
if [ "$firmware_build" = secure ]; then
  say "signing the ESP's boot files for Secure Boot"
  "$root/Tools/Steps/sign-esp.sh" "$esp"
fi

console_log=$logs/console.log   # the serial console without escape sequences
matched_file=$logs/matched
mkdir -p "$logs"
: >"$console_log"
: >"$matched_file"

source "$root/Test/Ovmf/console-stream.sh"

stream_pid=
quiet_since=$(date +%s)
console_size=0
# Called by boot_ovmf while QEMU runs: starts the console stream, and stops
# the boot on a match; tells when the console has been quiet for 5 s.
watch_payload() {
  if [ -z "$stream_pid" ]; then
    stream_console &
    stream_pid=$!
  fi
  if [ -s "$matched_file" ]; then
    stopped_for=expect
    return
  fi
  local size reached stage
  size=$(stat -c %s "$console_log")
  if [ "$size" != "$console_size" ]; then
    console_size=$size
    quiet_since=$(date +%s)
  elif [ $(( $(date +%s) - quiet_since )) -ge 5 ]; then
    quiet_since=$(date +%s)
    reached=$(stages_reached)
    [ "$reached" -gt 0 ] && stage=${stage_names[reached - 1]} || stage=booting
    say "still running ($stage); no console output for 5 s; stopping at ${timeout_s} s"
  fi
}

source "$root/Test/Ovmf/boot-ovmf.sh"
say "booting OVMF ($firmware_build build, ${CORVANE_OVMF_ACCEL:-tcg}); the run ends when the payload returns${expect:+, when a console line matches '$expect'} or at ${timeout_s} s"
boot_watch=watch_payload
CORVANE_OVMF_TIMEOUT=$timeout_s boot_ovmf "$esp" "$logs" CorvanePayloadStarter EFI/BOOT/BOOTX64.EFI \
  CorvaneTest/Launch.fv CorvaneTest/NoPayload.fv
boot_watch=
[ -z "$stream_pid" ] || wait "$stream_pid" || true

result=0
echo
case "$stopped_for" in
  expect) say "a console line matched '$expect': $(head -1 "$matched_file")" ;;
  timeout)
    say "FAIL: stopped at the timeout of ${timeout_s} s${expect:+ with no console line matching '$expect'}; the last console lines:"
    tail -15 "$console_log" | sed 's/^/  | /'
    result=1 ;;
  exception|kvm)
    say "FAIL: ${failures[0]}"
    result=1 ;;
  *)
    if grep -aq '^RETURNED ' "$report"; then
      say "the starter shut the machine down after the loader returned"
    else
      say "QEMU ended without the payload returning (the payload reset or shut down the machine)"
      if [ -z "$expect" ]; then
        say "the payload returned no status, so nothing tells whether it succeeded: exit status 3 (--expect REGEX judges such a payload by its console)"
        result=3
      fi
    fi
    if [ -n "$expect" ]; then
      say "FAIL: no console line matched '$expect'; the last console lines:"
      tail -15 "$console_log" | sed 's/^/  | /'
      result=1
    fi ;;
esac

echo
echo "CorvaneLoader launched $(basename "$payload") in OVMF ($firmware_build build, QEMU ${accel^^}), $boot:"
echo
grep -a '^ACCOUNT ' "$report" | sed 's/^ACCOUNT /  /' || true
if grep -aq '^PAYLOAD-START' "$report" && ! grep -aq '^RETURNED ' "$report"; then
  echo "  The payload did not return (it took over the machine)."
fi
if grep -aq '^FAIL ' "$report"; then
  grep -a '^FAIL ' "$report" | sed 's/^/  /'
  result=1
fi
if [ "$result" = 0 ] && [ -z "$expect" ] && grep -aq '^RETURNED ' "$report" &&
  grep -a '^RETURNED ' "$report" | grep -Eq '(\(|status )0x8[0-9A-F]{15}'; then
  result=1   # the payload returned an error status
fi
echo
echo "Logs: $logs (console.log is the serial console as shown)"
exit "$result"
