#!/usr/bin/env bash
# Builds everything and boots CorvaneLoader in real firmware (OVMF under
# QEMU), then tells what the loader was given, what it did, what the
# payload received and the status it returned.
#
# Usage: Tools/demo.sh [--payload FILE.efi] [--options TEXT] [--firmware unified|4m|secure]
#                      [--expect REGEX] [--timeout SECONDS] [--in-flash [--tpm]] [--help]
#
# Without --payload: the project's test payload, launched in the scenarios'
# boot with recording stand-ins for the platform's services.
#
# --payload FILE.efi  your own x86-64 EFI application, packed into the
#                     loader's firmware volume as its payload file
#                     FBB3F083-5787-45AF-BADC-664854100F20 and launched through
#                     the loader. The firmware's serial console is shown live,
#                     each line prefixed "console| ".
# --options TEXT      the loader's load options (null-terminated UCS-2), which
#                     it hands to the payload (a Linux kernel's command line)
# --expect REGEX      end the run with exit status 0 as soon as a console line
#                     matches this extended regular expression
# --timeout SECONDS   end the run there with exit status 1 and the last
#                     console lines (1 to 86400; default 120)
# --firmware BUILD    the OVMF build of Debian's ovmf package: unified
#                     (OVMF.fd, the default), 4m, or secure (Secure Boot
#                     enforcing, the ESP signed with the package's test key)
# --in-flash          the loader and the payload (the test payload without
#                     --payload) in the firmware's own flash instead, with the
#                     platform driver, booted by the boot manager with no ESP
#                     (Tools/build-flash.sh, Test/Flash/run-flash.sh);
#                     --firmware 4m (the default there) or secure
# --tpm               with --in-flash: boot with a software TPM and end with
#                     what the firmware measured up to the payload's start:
#                     the events of the launch, PCRs 0-7 and PCR 4 as
#                     Tools/predict-pcr4.sh predicts it
#
# Example, the Debian kernel, which Tools/fetch-payloads.sh puts in the
# build directory (the demo fetches it when --payload names it and it is
# not there yet; nothing else is downloaded):
#   Tools/demo.sh --payload build/payloads/vmlinuz \
#     --options "console=ttyS0 panic=-1 marker=X" --expect "Command line: .*marker=X"
#
# Exit status: 0 when the run succeeded: every scenario passed (without
# --payload), a console line matched --expect, or (without --expect) the
# payload returned a status that is not an error. 1 when it failed: a
# scenario failed, the payload returned an error, the timeout came, the
# payload was refused, or the build or the boot failed. 2 for a bad
# argument. 3 when the payload never returned a status (it reset or shut
# down the machine, as a kernel does with panic=-1) and no --expect was
# given: nothing tells whether it succeeded. With --in-flash the same, read
# from the boot manager's line on the loader's option; there the test
# payload succeeds with its own EFI_ABORTED.
#
# Settings (environment): CORVANE_BUILD_DIR (default build/), CORVANE_JOBS
# (parallel build jobs, default all cores), CORVANE_OVMF_ACCEL (tcg or kvm).
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

source "$root/Tools/Steps/lib.sh"

payload= options= have_options=0 firmware=unified expect= timeout_s= in_flash=0 firmware_given=0 tpm=0
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) print_help; exit 0 ;;
    --in-flash) in_flash=1; shift ;;
    --tpm) tpm=1; shift ;;
    --payload|--options|--firmware|--expect|--timeout)
      [ $# -ge 2 ] || usage_error "$1 needs a value"
      [ -n "$2" ] || [ "$1" = --options ] || usage_error "$1 needs a value, not an empty one"
      case "$1" in
        --payload) payload=$2 ;;
        --options) options=$2; have_options=1 ;;
        --firmware) firmware=$2; firmware_given=1 ;;
        --expect) expect=$2 ;;
        --timeout) timeout_s=$2 ;;
      esac
      shift 2 ;;
    *) usage_error "unknown argument '$1'" ;;
  esac
done
[ "$in_flash" = 0 ] || [ "$firmware_given" = 0 ] || [ "$firmware" != unified ] ||
  usage_error "--in-flash takes --firmware 4m or secure: the unified OVMF.fd has no separate flash pair"
[ "$tpm" = 0 ] || [ "$in_flash" = 1 ] || usage_error "--tpm needs --in-flash (the TPM boots are those of the flash pair)"
case "$firmware" in
  unified|4m|secure) ;;
  *) usage_error "--firmware takes unified, 4m or secure, not '$firmware'" ;;
esac
[ -z "$timeout_s" ] || check_seconds --timeout "$timeout_s"
[ -z "$expect" ] || check_regex --expect "$expect"
if [ -z "$payload" ] && [ "$in_flash" = 0 ]; then
  [ "$have_options" = 0 ] || usage_error "--options needs --payload (the test payload's options are the scenario's)"
  [ -z "$expect" ] || usage_error "--expect needs --payload"
fi
export CORVANE_OVMF_BUILD=$firmware
[ -z "$timeout_s" ] || export CORVANE_OVMF_TIMEOUT=$timeout_s

build=$(realpath -m "${CORVANE_BUILD_DIR:-$root/build}")
# A payload that Tools/fetch-payloads.sh fetches into the build directory
# is fetched, after the install step, when it is not there yet.
fetched=
if [ -n "$payload" ]; then
  payload=$(realpath -m "$payload")
  case "$payload" in
    "$build/payloads/vmlinuz") fetched=kernel ;;
    "$build/payloads/efitools/"*.efi) fetched=efitools ;;
  esac
fi
check_payload() {
  [ -e "$payload" ] || { echo "demo.sh: the payload $payload does not exist" >&2; exit 1; }
  [ -f "$payload" ] || { echo "demo.sh: the payload $payload is not a file" >&2; exit 1; }
  [ -r "$payload" ] || { echo "demo.sh: the payload $payload cannot be read" >&2; exit 1; }
}
[ -z "$payload" ] || [ -n "$fetched" ] || check_payload

say "checking the Debian packages the build and the boot need"
"$root/Tools/install-deps.sh"
if [ -n "$fetched" ] && [ ! -e "$payload" ]; then
  say "fetching the payload $(basename "$payload") from Debian's archive (Tools/fetch-payloads.sh $fetched)"
  "$root/Tools/fetch-payloads.sh" --build "$build" "$fetched"
fi
[ -z "$fetched" ] || check_payload

if [ "$in_flash" = 1 ]; then
  arguments=(--build "$build")
  [ "$firmware_given" = 0 ] || arguments+=(--firmware "$firmware")
  [ -z "$payload" ] || arguments+=(--payload "$payload")
  [ "$have_options" = 0 ] || arguments+=(--options "$options")
  [ -z "$expect" ] || arguments+=(--expect "$expect")
  [ -z "$timeout_s" ] || arguments+=(--timeout "$timeout_s")
  [ "$tpm" = 0 ] || arguments+=(--tpm)
  export CORVANE_STARTED_NS=$run_started
  exec "$root/Test/Flash/run-flash.sh" "${arguments[@]}"
fi

# Each step's output goes to a log of its own there, shown when it fails.
phase_logs=$build/demo-logs
phase_heartbeat=5
# build_step NAME COMMAND...: a timed phase (Tools/Steps/lib.sh); a failure ends the demo.
build_step() {
  phase --required "$@"
  [ -z "$phase_stopped" ] || exit 1
}

build_step "configure the build" cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
if [ -n "$payload" ]; then
  # The payload is refused, if it must be, before anything else is built or booted.
  build_step "build the volume packer" cmake --build "$build" --target FvPack -j"$jobs"
  "$root/Test/Ovmf/run-payload.sh" --build "$build" --payload "$payload" --check-only
  say "$(basename "$payload") is an x86-64 EFI application that fits one firmware file"
fi
# Only what the boot needs: the host tests are left to Tools/test.sh.
if [ -n "$payload" ]; then
  build_step "build the loader and the payload starter" \
    cmake --build "$build" --target CorvaneLoader CorvanePayloadStarter -j"$jobs"
else
  # The secure build boots only a signed starter.
  esp_target=OvmfEsp esp=$build/ovmf/esp
  [ "$firmware" != secure ] || esp_target=OvmfSignedEsp esp=$build/ovmf/esp-signed
  build_step "build the loader, the test starter, the test payload and their volumes" \
    cmake --build "$build" --target "$esp_target" -j"$jobs"
fi
say "built CorvaneLoader.efi ($(stat -c %s "$build/CorvaneLoader.efi") bytes)"

export CORVANE_STARTED_NS=$run_started
if [ -n "$payload" ]; then
  arguments=(--build "$build" --payload "$payload" --timeout "${timeout_s:-120}")
  [ "$have_options" = 0 ] || arguments+=(--options "$options")
  [ -z "$expect" ] || arguments+=(--expect "$expect")
  exec "$root/Test/Ovmf/run-payload.sh" "${arguments[@]}"
fi
say "booting OVMF ($firmware build) with the test starter, the loader and the test payload"
echo
exec "$root/Test/Ovmf/run-ovmf.sh" --esp "$esp" --logs "$build/ovmf/logs-demo" --account
