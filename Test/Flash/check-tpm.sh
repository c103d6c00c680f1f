#!/usr/bin/env bash
# What a launch through CorvaneLoader writes into the TPM, checked from
# outside the guest. Makes flash pairs with the build's FlashImage, as
# Tools/build-flash.sh --platform-drivers does (the build is not touched,
# so this runs beside the other tests), and boots each once with a fresh
# software TPM
# (Test/Flash/boot-flash.sh, flash_tpm); the platform driver reports the
# firmware's TCG 2 event log and PCRs 0-7 of the SHA-256 bank at every
# start of the payload (TpmReport.cpp). For each report:
#   - the log, decoded here (TcgEventLog), replays to the PCRs the TPM gave;
#   - Debian's tpm2_eventlog decodes the same log to the same events (PCR,
#     type, SHA-256 digest) and replays it to the same PCRs;
# and for the launch through the loader:
#   - from the boot manager's ready-to-boot signal on (its action "Calling
#     EFI Application from Boot Option" and its separators), exactly four
#     events follow, all in PCR 4: the loader's image, with the digest
#     `pesign --hash` gives for the build's image and the path
#     Fv(DXE volume)/FvFile(loader); the payload's image, likewise; the
#     actions "Returning from EFI Application from Boot Option" and
#     "Calling EFI Application from Boot Option";
#   - the PCR 4 predictor (PredictPcr4, what Tools/predict-pcr4.sh runs)
#     gives the TPM's PCR 4, and so does Tools/check-board-image.sh
#     (BoardImage) from the flash pair itself.
# The test payload's pair also has a second boot option, "CorvanePayload",
# which starts the same payload directly from the same code image (the
# control): the boot manager turns to it when the first returns, and at
# its start the log is the first report's and then, in PCR 4 only, the
# boot manager's signal ("Returning…", "Calling…") and the payload's image
# with the same digest; PCRs 0-3 and 5-7 equal the first report's. So the
# launch through the loader adds the loader's image and the two actions,
# in PCR 4, and nothing else. Efitools' ReadVars.efi (a payload nobody here
# wrote) is booted through the loader alone.
#
# Usage: Test/Flash/check-tpm.sh --build DIR --firmware 4m|secure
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
source "$root/Test/Flash/tpm-report.sh"

flash_check_start tpm "$@"
tpm_decoder=$build/Tools/MeasuredBoot/TcgEventLog
predictor=$build/Tools/MeasuredBoot/PredictPcr4
board_check=$build/Tools/BoardImage/BoardImage
for tool in "$tpm_decoder" "$predictor" "$board_check" "$build/Tools/FlashImage/FlashImage" "$build/CorvanePlatformDriver.efi"; do
  [ -f "$tool" ] || { echo "FAIL: $tool is not built"; exit 1; }
done
for command in tpm2_eventlog pesign swtpm; do
  command -v "$command" >/dev/null 2>&1 ||
    { echo "FAIL: $command is not installed (Tools/install-deps.sh installs it)"; exit 1; }
done

# Facts of the platform, the firmware and the TCG, written out here.
readonly DXE_VOLUME=7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1
readonly LOADER_FILE=B08B403D-827F-4500-861C-17E200548B63
readonly PAYLOAD_FILE=FBB3F083-5787-45AF-BADC-664854100F20
readonly DRIVER_FILE=6B2F8E14-3D7A-4C59-A1E0-58C4D92B7F36
firmware_code=/usr/share/OVMF/OVMF_CODE_4M.fd firmware_vars=/usr/share/OVMF/OVMF_VARS_4M.fd
[ "$firmware" = 4m ] ||
  firmware_code=/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd firmware_vars=/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd
readonly CALLING="Calling EFI Application from Boot Option"
readonly RETURNING="Returning from EFI Application from Boot Option"

text_sha256() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }
pesign_hash() { pesign --hash --in "$1" | sed -n 's/^hash: //p'; }
# A file's lines as one line, for a message.
flat() { tr '\n' '|' <"$1"; }

# check_log OUT: the two decoders against the TPM and each other.
check_log() {
  local out=$1
  cmp -s "$out.replay" "$out.pcrs" && pass "the log of $(wc -l <"$out.events") events replays to the TPM's PCRs 0-7" ||
    fail "the log replays to $(flat "$out.replay"), the TPM read $(flat "$out.pcrs")"
  awk '$2 >= 8' "$out.events" >"$out.high"
  [ ! -s "$out.high" ] && pass "no event extends PCRs 8-23" || fail "events extend PCRs 8-23: $(flat "$out.high")"
  cut -d' ' -f1-4 "$out.events" >"$out.ours"
  cmp -s "$out.ours" "$out.tpm2-events" && cmp -s "$out.tpm2-replay" "$out.pcrs" &&
    pass "tpm2_eventlog decodes the same events (PCR, type, SHA-256) and replays them to the same PCRs" ||
    fail "tpm2_eventlog differs: $(diff "$out.ours" "$out.tpm2-events" | head -4 | tr '\n' '|') replay $(flat "$out.tpm2-replay")"
}

# check_pair NAME PAYLOAD CONTROL: builds and boots one pair (CONTROL 1:
# with the direct boot option) and checks its reports.
check_pair() {
  local name=$1 payload=$2 control=$3
  current="$firmware/$name"
  local out=$work/$name log=$work/$name/console.log text reason
  local extra=()
  [ "$control" = 0 ] || extra=(--payload-option)
  mkdir -p "$out"
  if ! "$build/Tools/FlashImage/FlashImage" --code "$firmware_code" --vars "$firmware_vars" \
       --loader "$build/CorvaneLoader.efi" --payload "$payload" --driver "$DRIVER_FILE=$build/CorvanePlatformDriver.efi" \
       --options "corvane-tpm" "${extra[@]}" --out-code "$out/OVMF_CODE.fd" --out-vars "$out/OVMF_VARS.fd" \
       >"$work/$name.flash-image.log" 2>&1; then
    fail "FlashImage failed: $(tail -1 "$work/$name.flash-image.log")"
    return
  fi
  flash_tpm=1
  flash_option=CorvaneLoader
  [ "$control" = 0 ] || flash_option=CorvanePayload
  boot_flash "$out" "$firmware" "$log"
  flash_tpm=0 flash_option=
  text=$log.text
  echo "     $current: one boot of $(tenths "$flash_boot_ms") s with a software TPM ($flash_stopped_for); console in $text"
  [ "$flash_stopped_for" = returned ] || { fail "the boot manager did not come back from the last boot option ($flash_stopped_for)"; tail -5 "$text" | sed 's/^/     | /'; }
  local tpm_pid=$flash_tpm_process
  [ -n "$tpm_pid" ] && ! kill -0 "$tpm_pid" 2>/dev/null && [ -n "$flash_tpm_last" ] && [ ! -e "$flash_tpm_last" ] &&
    pass "the software TPM (process $tpm_pid) is stopped, its state directory and socket are gone" ||
    fail "the software TPM is left behind: process '${tpm_pid:-unknown}', $flash_tpm_last: $(ls -A "$flash_tpm_last" 2>&1 | tr '\n' ' ')"

  local loader_hash payload_hash
  loader_hash=$(pesign_hash "$build/CorvaneLoader.efi")
  payload_hash=$(pesign_hash "$payload")
  if ! reason=$(read_report "$text" 1 "$out/report-1" && tpm2_decode "$out/report-1"); then
    fail "$reason"
    return
  fi
  grep -aqF "started by FvFile($LOADER_FILE)" "$out/report-1.started" &&
    pass "report #1: the payload FvFile($PAYLOAD_FILE) started by the loader FvFile($LOADER_FILE)" ||
    fail "report #1 is not the loader's start of the payload: $(cat "$out/report-1.started")"
  check_log "$out/report-1"
  printf '%s\n' "4 EV_EFI_BOOT_SERVICES_APPLICATION $loader_hash Fv($DXE_VOLUME)/FvFile($LOADER_FILE)" \
    "4 EV_EFI_BOOT_SERVICES_APPLICATION $payload_hash Fv($DXE_VOLUME)/FvFile($PAYLOAD_FILE)" \
    "4 EV_EFI_ACTION $(text_sha256 "$RETURNING") \"$RETURNING\"" \
    "4 EV_EFI_ACTION $(text_sha256 "$CALLING") \"$CALLING\"" >"$out/expected-launch"
  after_ready_to_boot "$out/report-1.events" >"$out/launch"
  cmp -s "$out/launch" "$out/expected-launch" &&
    pass "from the boot manager's ready-to-boot on, PCR 4 alone gains the loader (pesign's $loader_hash), the payload (pesign's $payload_hash), \"Returning…\" and \"Calling…\"" ||
    fail "after the boot manager's ready-to-boot: $(flat "$out/launch"); expected: $(flat "$out/expected-launch")"
  local predicted tpm_pcr4
  predicted=$("$predictor" --payload "$payload" --loader "$build/CorvaneLoader.efi" | tail -1)
  tpm_pcr4=$(sed -n 's/^4 //p' "$out/report-1.pcrs")
  [ "$predicted" = "$tpm_pcr4" ] && pass "the predictor gives the TPM's PCR 4 at the payload's start: $tpm_pcr4" ||
    fail "the predictor gives '$predicted', the TPM's PCR 4 is $tpm_pcr4"
  local from_image
  from_image=$("$board_check" "$out/OVMF_CODE.fd" --vars "$out/OVMF_VARS.fd" | sed -n 's/^note PCR 4: \([0-9a-f]\{64\}\) .*/\1/p')
  [ "$from_image" = "$tpm_pcr4" ] && pass "check-board-image.sh gives the TPM's PCR 4 from the flash pair itself" ||
    fail "check-board-image.sh gives '$from_image' from the flash pair, the TPM's PCR 4 is $tpm_pcr4"
  [ "$control" = 1 ] || return 0

  # The control: the same payload started directly by the second option.
  local direct="BdsDxe: starting Boot[0-9A-F]{4} \"CorvanePayload\" from Fv\\($DXE_VOLUME\\)/FvFile\\($PAYLOAD_FILE\\)"
  grep -aqE "^$direct\$" "$text" && pass "the boot manager then started Boot#### \"CorvanePayload\", Fv($DXE_VOLUME)/FvFile($PAYLOAD_FILE)" ||
    fail "no boot manager line '$direct'"
  if ! reason=$(read_report "$text" 2 "$out/report-2" && tpm2_decode "$out/report-2"); then
    fail "$reason"
    return
  fi
  # The report of the direct start comes after the boot manager's line.
  local at_direct at_report
  at_direct=$(grep -anE -m1 "^$direct\$" "$text" | cut -d: -f1 || true)
  at_report=$(grep -anF -m1 "${TPM_LINE}report #2 at " "$text" | cut -d: -f1 || true)
  ! grep -aqF "started by FvFile($LOADER_FILE)" "$out/report-2.started" &&
    [ "${at_direct:-0}" -gt 0 ] && [ "${at_direct:-0}" -lt "${at_report:-0}" ] &&
    pass "report #2: the payload started by that boot option, not by the loader (its parent: $(sed 's/.*, started by //' "$out/report-2.started"))" ||
    fail "report #2 (line ${at_report:-none}) is not the boot manager's start of Boot#### \"CorvanePayload\" (line ${at_direct:-none}): $(cat "$out/report-2.started")"
  check_log "$out/report-2"
  local first_size
  first_size=$(stat -c %s "$out/report-1.bin")
  printf '%s\n' "4 EV_EFI_ACTION $(text_sha256 "$RETURNING") \"$RETURNING\"" \
    "4 EV_EFI_ACTION $(text_sha256 "$CALLING") \"$CALLING\"" \
    "4 EV_EFI_BOOT_SERVICES_APPLICATION $payload_hash Fv($DXE_VOLUME)/FvFile($PAYLOAD_FILE)" >"$out/expected-direct"
  tail -n +"$(($(wc -l <"$out/report-1.events") + 1))" "$out/report-2.events" | cut -d' ' -f2- >"$out/direct"
  cmp -s -n "$first_size" "$out/report-1.bin" "$out/report-2.bin" && cmp -s "$out/direct" "$out/expected-direct" &&
    pass "the direct launch: the first report's log, then in PCR 4 alone the boot manager's \"Returning…\" and \"Calling…\" and the same payload image" ||
    fail "after the first report's log: $(flat "$out/direct"); expected: $(flat "$out/expected-direct")"
  grep -v '^4 ' "$out/report-1.pcrs" >"$out/others-1"
  grep -v '^4 ' "$out/report-2.pcrs" >"$out/others-2"
  cmp -s "$out/others-1" "$out/others-2" && ! cmp -s "$out/report-1.pcrs" "$out/report-2.pcrs" &&
    pass "PCRs 0-3 and 5-7 are the same at both starts, PCR 4 differs" ||
    fail "PCRs through the loader: $(flat "$out/report-1.pcrs"); directly: $(flat "$out/report-2.pcrs")"
}

check_pair test-payload "$build/CorvaneTestPayload.efi" 1

skipped=0
readvars=$build/payloads/efitools/ReadVars.efi
if [ -f "$readvars" ]; then
  check_pair efitools-ReadVars "$readvars" 0
else
  echo "SKIP $firmware/efitools-ReadVars: $readvars is missing (Tools/fetch-payloads.sh efitools)"
  skipped=1
fi

flash_check_end "$skipped"
