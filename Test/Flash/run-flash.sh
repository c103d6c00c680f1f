#!/usr/bin/env bash
# CorvaneLoader in the firmware's own flash (Tools/demo.sh --in-flash):
# builds the flash pair with Tools/build-flash.sh --platform-drivers, boots
# it with the plain QEMU command line, no ESP, shows the serial console
# live (each line prefixed "console| ") and ends with the platform driver's
# account of the loader's calls and the boot manager's report of the boot
# option.
#
#   run-flash.sh --build DIR [--payload FILE.efi] [--options TEXT]
#                [--firmware 4m|secure] [--expect REGEX] [--timeout SECONDS] [--tpm]
#
# --build    the build directory
# --payload  an x86-64 EFI application (default: the project's test payload,
#            which prints what it was given and returns EFI_ABORTED)
# --options  the boot option's optional data, the loader's load options
# --firmware 4m (default) or secure (Secure Boot enforcing; the volume's
#            files run unsigned)
# --expect   stop with exit status 0 as soon as a console line matches this
#            extended regular expression
# --timeout  seconds before the boot is stopped with a non-zero exit (default 60)
# --tpm      boot with a software TPM (Debian's swtpm, a fresh state for the
#            boot, stopped after it) and end with what the firmware measured
#            up to the payload's start: the events from the boot manager's
#            ready-to-boot signal on, PCRs 0-7 of the SHA-256 bank, and PCR 4
#            as Tools/predict-pcr4.sh predicts it
#
# The boot ends when the boot manager comes back from the loader's boot
# option, when --expect matches, or at the timeout. Exit status, as the
# ESP demo's: 0 when --expect matched, or (without --expect) the payload
# came back with a status that is not an error (the test payload: with its
# own EFI_ABORTED); 1 when it came back with an error status, when no line
# matched --expect, at the timeout, or when the build failed; 3 when the
# payload never returned (it reset or shut down the machine) and no
# --expect was given.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/Tools/Steps/lib.sh"
source "$root/Test/Flash/boot-flash.sh"
source "$root/Test/Flash/tpm-report.sh"

build= payload= options= have_options=0 firmware=4m expect= timeout_s=60 tpm=0
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) print_help; exit 0 ;;
    --tpm) tpm=1; shift ;;
    --build|--payload|--options|--firmware|--expect|--timeout)
      [ $# -ge 2 ] || usage_error "$1 needs a value"
      case "$1" in
        --build) build=$2 ;;
        --payload) payload=$2 ;;
        --options) options=$2; have_options=1 ;;
        --firmware) firmware=$2 ;;
        --expect) expect=$2 ;;
        --timeout) timeout_s=$2 ;;
      esac
      shift 2 ;;
    *) usage_error "unknown argument '$1'" ;;
  esac
done
[ -n "$build" ] || usage_error "no --build given"
case "$firmware" in
  4m|secure) ;;
  *) usage_error "--firmware takes 4m or secure in the flash, not '$firmware'" ;;
esac
check_seconds --timeout "$timeout_s"
[ -z "$expect" ] || check_regex --expect "$expect"
mkdir -p "$build"
build=$(cd "$build" && pwd)
# Tools/build-flash.sh configures the build and builds the test payload
# when it is named and not there yet.
test_payload=0
if [ -z "$payload" ]; then
  payload=$build/CorvaneTestPayload.efi
  test_payload=1
fi

out=$build/flash/demo
option_args=()
[ "$have_options" = 0 ] || option_args=(--options "$options")
say "building the flash pair: $(basename "$payload") beside CorvaneLoader and CorvanePlatformDriver in OVMF's DXE volume"
CORVANE_BUILD_DIR=$build "$root/Tools/build-flash.sh" --payload "$payload" "${option_args[@]}" --firmware "$firmware" \
  --platform-drivers --out "$out" | sed -n 's/^FlashImage: /  /p'
# Once Tools/build-flash.sh has configured the build; Tools/predict-pcr4.sh
# builds its predictor itself.
if [ "$tpm" = 1 ]; then
  say "building the event log reader"
  cmake --build "$build" --target TcgEventLog -j"$jobs" >/dev/null
fi

log=$out/console.log
matched_file=$out/matched
: >"$matched_file"
stream_pid=
# The console as it arrives, one prefixed line each, without QEMU's lines
# of the firmware's probes for a TPM (some 50,000 reads at 0xFED40000)
# and without the hex lines of the driver's TPM report (the log keeps
# them); lines that match --expect go to $matched_file. Ends once QEMU has.
stream_console() {
  tail -s 0.1 --pid="$1" -n +1 -F "$log" 2>/dev/null | flash_text | grep -av --line-buffered -e 'addr 0xFED4' -e '^CorvanePlatformDriver: TPM log ' |
    while IFS= read -r line; do
      # QEMU's word on being stopped here, at the end of every run, is no
      # news (it may follow the console's last text on its line).
      line=${line%%"qemu-system-x86_64: terminating on signal 15 from pid "*}
      [ -n "$line" ] || continue
      printf 'console| %s\n' "$line"
      if [ -n "$expect" ] && printf '%s\n' "$line" | grep -Eq -- "$expect"; then
        printf '%s\n' "$line" >>"$matched_file"
      fi
    done
}
# Called by boot_flash while QEMU runs (its qemu_pid is in scope): starts
# the stream, and stops the boot on a match of --expect.
show_console() {
  [ -n "$stream_pid" ] || { stream_console "$qemu_pid" & stream_pid=$!; }
  [ ! -s "$matched_file" ] || flash_stopped_for=expect
}

say "booting it (${firmware}, QEMU TCG); the boot ends when the boot manager is back from the loader's boot option${expect:+, when a console line matches '$expect'} or at ${timeout_s} s:"
machine="-machine q35"
[ "$firmware" != secure ] || machine="-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on"
echo "  qemu-system-x86_64 $machine \\"
echo "    -drive if=pflash,format=raw,unit=0,readonly=on,file=$out/OVMF_CODE.fd \\"
if [ "$tpm" = 1 ]; then
  echo "    -drive if=pflash,format=raw,unit=1,file=$out/OVMF_VARS.fd -serial stdio -display none -d guest_errors \\"
  echo "    -chardev socket,id=chrtpm,path=SOCKET -tpmdev emulator,id=tpm0,chardev=chrtpm -device tpm-tis,tpmdev=tpm0"
  echo "  with the software TPM started before on a fresh state directory:"
  echo "  swtpm socket --tpm2 --tpmstate dir=DIR --ctrl type=unixio,path=SOCKET --terminate"
else
  echo "    -drive if=pflash,format=raw,unit=1,file=$out/OVMF_VARS.fd -serial stdio -display none -d guest_errors"
fi
flash_watch=show_console
flash_tpm=$tpm CORVANE_FLASH_TIMEOUT=$timeout_s boot_flash "$out" "$firmware" "$log"
flash_watch=
[ -z "$stream_pid" ] || wait "$stream_pid" || true
# The stream may show a matching line only after the boot manager's.
[ ! -s "$matched_file" ] || flash_stopped_for=expect

text=$log.text
echo
echo "CorvaneLoader launched $(basename "$payload") from OVMF's flash ($firmware build), one boot of $(tenths "$flash_boot_ms") s:"
grep -a '^BdsDxe: .*"CorvaneLoader"' "$text" | sed 's/^/  /' || true
grep -a "^Invalid write at addr 0xFE00D5FB" "$text" | sed 's/^/  QEMU: /' || true
grep -a '^CorvanePlatformDriver: ' "$text" | sed -n '/account of the calls/,/end of account/p' |
  sed 's/^CorvanePlatformDriver: /  /' || true
tpm_failed=0
if [ "$tpm" = 1 ]; then
  echo
  tpm_decoder=$build/Tools/MeasuredBoot/TcgEventLog
  report=$out/tpm-report-1
  if reason=$(read_report "$text" 1 "$report"); then
    echo "What the firmware measured into the TPM up to the payload's start ($(wc -l <"$report.events") events in its log):"
    echo "  from the boot manager's ready-to-boot signal on (number, PCR, event, SHA-256, what):"
    from_ready_to_boot "$report.events" | sed 's/^/    /'
    echo "  PCRs 0-7 of the SHA-256 bank, read from the TPM at the payload's start (the log replays to them):"
    sed 's/^/    PCR /' "$report.pcrs"
    cmp -s "$report.replay" "$report.pcrs" || { echo "    FAIL: the log replays to other values"; tpm_failed=1; }
    predicted=$(CORVANE_BUILD_DIR=$build "$root/Tools/predict-pcr4.sh" --payload "$payload" | tail -1)
    same="the TPM's PCR 4"
    [ "$predicted" = "$(sed -n 's/^4 //p' "$report.pcrs")" ] || { same="NOT the TPM's PCR 4"; tpm_failed=1; }
    echo "  Tools/predict-pcr4.sh --payload $(basename "$payload"): $predicted, $same"
  else
    say "FAIL: no TPM report from the platform driver at the payload's start: $reason"
    tpm_failed=1
  fi
fi
echo
echo "Logs: $log (and .text, the console without escape sequences)"
outcome=$(flash_outcome "$log")
[ "$flash_stopped_for" != returned ] || [ "$outcome" != restarted ] || flash_stopped_for=restarted
[ "$tpm" = 0 ] || echo "The TPM's event log: $out/tpm-report-1.bin (decoded: $out/tpm-report-1.events)"
[ "$tpm_failed" = 0 ] || { say "FAIL: the TPM's account above is not complete"; exit 1; }
case "$flash_stopped_for" in
  expect) say "a console line matched '$expect': $(head -1 "$matched_file")"; exit 0 ;;
  returned)
    if [ -n "$expect" ]; then
      say "FAIL: the boot manager came back with no console line matching '$expect'"
      exit 1
    fi
    if [ "$test_payload" = 1 ]; then
      # The test payload returns EFI_ABORTED, which the boot manager names so.
      [ "$outcome" = "error Aborted" ] &&
        say "the boot manager came back with the test payload's own status, EFI_ABORTED" && exit 0
      say "FAIL: the boot manager came back with ${outcome#error }, not the test payload's EFI_ABORTED (\"Aborted\")"
      exit 1
    fi
    case "$outcome" in
      error*) say "FAIL: the boot manager came back with an error status: \"${outcome#error }\""; exit 1 ;;
      *) say "the boot manager came back from the loader's boot option with a status that is not an error"; exit 0 ;;
    esac ;;
  timeout) say "FAIL: stopped at the timeout of ${timeout_s} s"; exit 1 ;;
  *) [ "$flash_stopped_for" = restarted ] && say "the firmware started over: the payload reset the machine" ||
       say "QEMU ended before the boot manager came back (the payload shut down the machine)"
     if [ -n "$expect" ]; then
       say "FAIL: no console line matched '$expect'"
       exit 1
     fi
     say "the payload returned no status, so nothing tells whether it succeeded: exit status 3 (--expect REGEX judges such a payload by its console)"
     exit 3 ;;
esac
