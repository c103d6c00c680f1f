# The platform driver's TPM reports (TpmReport.cpp) read back on the host,
# shared by Test/Flash/check-tpm.sh (the ctests) and Test/Flash/run-flash.sh
# --tpm (the demo). Sourced, not run; the caller sets tpm_decoder to the
# build's TcgEventLog.
#
#   read_report TEXT N OUT
#
# reads the driver's report #N from the console TEXT into OUT.bin (the
# log), OUT.pcrs ("N HEX", PCRs 0-7 as the TPM gave them), OUT.events
# (TcgEventLog's "N PCR TYPE SHA-256 summary" lines), OUT.replay (its
# replay, in OUT.pcrs' form) and OUT.started (the report's first line).
# False, with the reason on stdout, when the report is not complete.
#
#   tpm2_decode OUT
#
# decodes OUT.bin with Debian's tpm2_eventlog into OUT.tpm2-events
# ("N PCR TYPE SHA-256") and OUT.tpm2-replay (OUT.pcrs' form); false, with
# the reason on stdout, when it cannot.
#
#   after_ready_to_boot EVENTS
#
# prints "PCR TYPE SHA-256 summary" of the events after the boot manager's
# ready-to-boot signal: after the log's first "Calling EFI Application from
# Boot Option" action and the separators that follow it.
#
#   from_ready_to_boot EVENTS
#
# prints the lines of EVENTS from that first "Calling…" action on.

[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  source "$(dirname "$0")/../../Tools/Steps/lib.sh"
  answer_help "$@"
  usage_error "sourced by the flash runners, not run"
fi

readonly TPM_LINE="CorvanePlatformDriver: TPM "

read_report() {
  local text=$1 number=$2 out=$3 size
  sed -n "/^${TPM_LINE}report #$number at /,/^${TPM_LINE}end of report #$number\$/p" "$text" >"$out.report"
  grep -aq "^${TPM_LINE}end of report #$number\$" "$out.report" ||
    { echo "no complete TPM report #$number (the driver reports only when the firmware has EFI_TCG2_PROTOCOL)"; return 1; }
  head -1 "$out.report" >"$out.started"
  size=$(sed -n "s/^${TPM_LINE}event log: \([0-9]*\) bytes in TCG 2 format at 0x[0-9A-F]*, complete\$/\1/p" "$out.report")
  [ -n "$size" ] ||
    { echo "report #$number has no complete event log: $(grep -a "^${TPM_LINE}\(event log\|no \)" "$out.report")"; return 1; }
  sed -n "s/^${TPM_LINE}log //p" "$out.report" | tr -d '\n' | tr a-f A-F | basenc --base16 -d >"$out.bin"
  [ "$(stat -c %s "$out.bin")" = "$size" ] ||
    { echo "report #$number: the log's lines hold $(stat -c %s "$out.bin") bytes, not $size"; return 1; }
  sed -n "s/^${TPM_LINE}PCR \([0-7]\) SHA-256 \([0-9a-f]\{64\}\)\$/\1 \2/p" "$out.report" >"$out.pcrs"
  [ "$(wc -l <"$out.pcrs")" = 8 ] ||
    { echo "report #$number: not 8 PCRs: $(grep -a "^${TPM_LINE}PCR" "$out.report" | head -2)"; return 1; }
  "$tpm_decoder" "$out.bin" >"$out.decoded" 2>&1 ||
    { echo "TcgEventLog could not read report #$number's log: $(head -1 "$out.decoded")"; return 1; }
  grep -v '^replay ' "$out.decoded" >"$out.events" || true
  sed -n 's/^replay PCR //p' "$out.decoded" >"$out.replay"
}

tpm2_decode() {
  local out=$1
  tpm2_eventlog "$out.bin" >"$out.tpm2" 2>"$out.tpm2.errors" ||
    { echo "tpm2_eventlog could not read $out.bin: $(head -1 "$out.tpm2.errors")"; return 1; }
  awk 'function emit() { if (number != "" && number != 0) print number, pcr, type, sha }
       /^- EventNum: / { emit(); number = $3; pcr = ""; type = ""; sha = "-"; want = 0; next }
       /^pcrs:/ { emit(); number = ""; exit }
       /^  PCRIndex: / { pcr = $2 }
       /^  EventType: / { type = $2 }
       /AlgorithmId: sha256$/ { want = 1; next }
       want && /Digest: / { sha = $NF; gsub(/"/, "", sha); want = 0 }
       END { emit() }' "$out.tpm2" >"$out.tpm2-events"
  awk '/^pcrs:/ { pcrs = 1; next }
       pcrs && /^  [a-z0-9]+:$/ { bank = $1; next }
       pcrs && bank == "sha256:" && $1 ~ /^[0-7]$/ { sub(/^0x/, "", $3); print $1, $3 }' "$out.tpm2" >"$out.tpm2-replay"
}

after_ready_to_boot() {
  awk -v calling='"Calling EFI Application from Boot Option"' '
    !seen && $3 == "EV_EFI_ACTION" && index($0, calling) { seen = 1; separators = 1; next }
    seen && separators && $3 == "EV_SEPARATOR" { next }
    seen { separators = 0; $1 = ""; sub(/^ /, ""); print }' "$1"
}

from_ready_to_boot() {
  awk -v calling='"Calling EFI Application from Boot Option"' '!seen && $3 == "EV_EFI_ACTION" && index($0, calling) { seen = 1 } seen' "$1"
}
