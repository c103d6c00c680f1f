#!/usr/bin/env bash
# TcgEventLog on logs with EV_NO_ACTION events after the log's header
# event, as some firmware writes them: an "SP800-155 Event" and a
# "StartupLocality" event, each with digests of zeros. Neither extends a
# PCR; a StartupLocality event sets PCR 0's starting value to its locality
# (the TPM was started from there): 00...03 for locality 3. Each case's log
# is built here (its digests by sha1sum and sha256sum), its PCR 0 written
# out as computed by those rules; the decoded events (PCR, type, SHA-256)
# must also be Debian's tpm2_eventlog's. Its replay is not a witness
# here: tpm2-tools 5.4 extends EV_NO_ACTION events and ignores the
# locality.
#
# Usage: Tools/MeasuredBoot/Test/check-event-log.sh --build DIR
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
source "$root/Tools/Steps/lib.sh"
source "$root/Test/Flash/tpm-report.sh"
answer_help "$@"
[ "${1:-}" = --build ] && [ $# -eq 2 ] || usage_error "takes --build DIR"
tpm_decoder=$(cd "$2" && pwd)/Tools/MeasuredBoot/TcgEventLog
[ -x "$tpm_decoder" ] || { echo "FAIL: $tpm_decoder is not built"; exit 1; }
command -v tpm2_eventlog >/dev/null 2>&1 || { echo "FAIL: tpm2_eventlog is not installed (Tools/install-deps.sh)"; exit 1; }
cases=$(mktemp -d)
trap 'rm -rf "$cases"' EXIT

# put VALUE WIDTH: VALUE in WIDTH little-endian bytes.
put() {
  local index
  for ((index = 0; index < $2; index++)); do printf "\\x$(printf %02x $((($1 >> (8 * index)) & 255)))"; done
}
hex_bytes() { printf "$(sed 's/../\\x&/g' <<<"$1")"; }

# The log's header event (TCG_PCR_EVENT, "Spec ID Event03"): SHA-1 and SHA-256.
{ put 0 4; put 3 4; head -c 20 /dev/zero; put 37 4
  printf 'Spec ID Event03\0'; put 0 4; printf '\x00\x02\x00\x02'; put 2 4; put 4 2; put 20 2; put 11 2; put 32 2
  printf '\x00'; } >"$cases/header"
# The events' data, by name.
printf 'StartupLocality\0\x03' >"$cases/locality"
{ printf 'SP800-155 Event\0'; head -c 20 /dev/zero; printf '\x00\x00\x00\x00'; head -c 5 /dev/zero; } >"$cases/sp800"
printf 'CRTM version 1.0' >"$cases/crtm"
head -c 4 /dev/zero >"$cases/separator"
# event NAME: a TCG_PCR_EVENT2 in PCR 0 with the data NAME; EV_NO_ACTION
# with digests of zeros for locality and sp800, else EV_S_CRTM_VERSION or
# EV_SEPARATOR with the data's digests.
event() {
  local type sha1 sha256
  case $1 in
    locality | sp800) type=3 sha1=$(printf '0%.0s' {1..40}) sha256=$(printf '0%.0s' {1..64}) ;;
    crtm | separator)
      type=$([ "$1" = crtm ] && echo 8 || echo 4)
      sha1=$(sha1sum <"$cases/$1" | cut -c1-40) sha256=$(sha256sum <"$cases/$1" | cut -c1-64) ;;
  esac
  put 0 4; put "$type" 4; put 2 4; put 4 2; hex_bytes "$sha1"; put 11 2; hex_bytes "$sha256"
  put "$(stat -c %s "$cases/$1")" 4; cat "$cases/$1"
}

failed=0
# NAME | EVENTS | PCR 0 replayed
rows=(
  "SP800-155 Event after the header           | sp800 crtm separator          | dcfe913fdf621a63c27471c82e7a3709c0f11f78cd664ff7e0398047c1afc0ba"
  "StartupLocality 3, then an SP800-155 Event | locality sp800 crtm separator | 2c2d98f7089623beb5b6dc864c4db4fbcaabe44067700ede439798ffbaea73dd"
  "StartupLocality 3 alone                    | locality                      | 0000000000000000000000000000000000000000000000000000000000000003"
  "StartupLocality 3 after PCR 0 was extended | crtm locality                 | 5d72d0aef87ad76e4c4812614fa46672c2f5ea7052e3471474e1a2a4d3430183"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name events expected <<<"$row"
  name=$(xargs <<<"$name") expected=$(xargs <<<"$expected")
  out=$cases/log
  { cat "$cases/header"; for name_of in $events; do event "$name_of"; done; } >"$out.bin"
  "$tpm_decoder" "$out.bin" >"$out.decoded" 2>&1 || { echo "FAIL $name: TcgEventLog: $(head -1 "$out.decoded")"; failed=$((failed + 1)); continue; }
  replayed=$(sed -n 's/^replay PCR 0 //p' "$out.decoded")
  grep -v '^replay ' "$out.decoded" | cut -d' ' -f1-4 >"$out.ours"
  if ! reason=$(tpm2_decode "$out"); then
    echo "FAIL $name: $reason"
    failed=$((failed + 1))
  elif [ "$replayed" != "$expected" ] || ! cmp -s "$out.ours" "$out.tpm2-events"; then
    echo "FAIL $name: PCR 0 replayed to $replayed, expected $expected; events $(tr '\n' '|' <"$out.ours"), tpm2_eventlog's $(tr '\n' '|' <"$out.tpm2-events")"
    failed=$((failed + 1))
  else
    echo "ok   $name: PCR 0 $replayed; tpm2_eventlog decodes the same $(wc -l <"$out.ours") events (its replay: $(sed -n 's/^0 //p' "$out.tpm2-replay"))"
  fi
done
[ "$failed" = 0 ] || exit 1
echo "no EV_NO_ACTION event was extended, and PCR 0 started at the locality the log gave"
