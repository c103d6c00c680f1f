#!/usr/bin/env bash
# Tools/predict-pcr4.sh on real images. Its Authenticode digests (the
# loader's and the payload's events of --events) against `pesign --hash`
# (through the script for the build's loader and test payload, through
# the command it runs, PredictPcr4, for the others): every EFI application of
# efitools (when fetched), the test payload signed with sbsign (its
# certificate table is left out of the digest), the test payload with
# bytes appended after its last section (they are hashed) and the test
# payload with the raw data of .text and .reloc swapped in the file, their
# section table in its order. The sections are hashed in file order (by
# PointerToRawData), as OVMF measures such an image; pesign 0.112 hashes
# them in table order, so for this one the witness is the digest sbsign
# writes into its signature (sbsign hashes in file order); without
# efitools (the sanitized suite's build has none) the rest is checked. Then its
# refusals: each bad input ends with its exit status and message, and
# nothing on standard output. Files named like options ("--help", "-h")
# are taken as files; that payload, which Tools/build-flash.sh refuses as
# too big for the 4 MiB flash (the test payload with 8 MB appended), gets
# the value and a line saying so, the test payload none. Last, a configure
# without libcrypto names the package: as a status line that leaves the
# tools out, or as the error when the test bed is required.
#
# Usage: Tools/MeasuredBoot/Test/check-predict.sh --build DIR
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"
[ "${1:-}" = --build ] && [ $# -eq 2 ] || usage_error "takes --build DIR"
build=$(cd "$2" && pwd)
export CORVANE_BUILD_DIR=$build
predict=$root/Tools/predict-pcr4.sh
cases=$(mktemp -d)
trap 'rm -rf "$cases"' EXIT
for command in pesign sbsign openssl; do
  command -v "$command" >/dev/null 2>&1 || { echo "FAIL: $command is not installed (Tools/install-deps.sh)"; exit 1; }
done

loader=$build/CorvaneLoader.efi
good=$build/CorvaneTestPayload.efi
openssl req -new -x509 -newkey rsa:2048 -nodes -subj "/CN=check-predict" -days 1 \
  -keyout "$cases/key.pem" -out "$cases/cert.pem" >/dev/null 2>&1
sbsign --key "$cases/key.pem" --cert "$cases/cert.pem" --output "$cases/Signed.efi" "$good" >/dev/null 2>&1
cp "$good" "$cases/Trailing.efi"
printf 'bytes after the last section' >>"$cases/Trailing.efi"
pe=$(od -An -tu4 -j60 -N4 "$good" | tr -d ' ')
cp "$good" "$cases/Pe32.efi"
printf '\x0b\x01' | dd of="$cases/Pe32.efi" bs=1 seek=$((pe + 24)) conv=notrunc status=none
head -c 400 "$good" >"$cases/Truncated.efi"
# sections IMAGE: "NAME POINTER SIZE" per section in table order, as
# llvm-readobj reads them.
sections() {
  local name at size
  llvm-readobj --sections "$1" | awk '/^    Name: / { name = $2 } /^    RawDataSize: / { size = $2 }
                                      /^    PointerToRawData: / { print name, $2, size }' |
    while read -r name at size; do echo "$name $((at)) $size"; done
}
# The test payload's .text (first in the table) and .reloc (last), whose raw
# data follow each other in the file, the other way round: .reloc's data
# where .text's began, then .text's; the two PointerToRawData fields (at 20
# in each 40-byte section header) changed to match, every other byte kept.
read -r _ text_at text_size < <(sections "$good" | head -1)
read -r _ reloc_at reloc_size < <(sections "$good" | tail -1)
table=$((pe + 24 + $(od -An -tu2 -j$((pe + 20)) -N2 "$good" | tr -d ' ')))
last=$(($(sections "$good" | wc -l) - 1))
le32() { printf "$(printf '\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }
{ head -c "$text_at" "$good"; tail -c +$((reloc_at + 1)) "$good" | head -c "$reloc_size"
  tail -c +$((text_at + 1)) "$good" | head -c "$text_size"; tail -c +$((reloc_at + reloc_size + 1)) "$good"
} >"$cases/OutOfOrder.efi"
le32 $((text_at + reloc_size)) | dd of="$cases/OutOfOrder.efi" bs=1 seek=$((table + 20)) conv=notrunc status=none
le32 "$text_at" | dd of="$cases/OutOfOrder.efi" bs=1 seek=$((table + 40 * last + 20)) conv=notrunc status=none
echo "not an image" >"$cases/Text.efi"

failed=0
# The fixture shows the case: sections out of file order, the same contents.
fixture=$(sections "$cases/OutOfOrder.efi" | tr '\n' ' ')
# The sections' contents as llvm-objdump reads them, by address.
contents() { llvm-objdump -s "$1" | tail -n +3; }
same=yes
cmp -s <(contents "$good") <(contents "$cases/OutOfOrder.efi") || same=no
if [ "$text_at" -lt "$reloc_at" ] && [ "$(sections "$good" | head -1 | cut -d' ' -f1)" = .text ] &&
   [ "$(sections "$good" | tail -1 | cut -d' ' -f1)" = .reloc ] && [ $((text_at + text_size)) = "$reloc_at" ] &&
   [[ $fixture == ".text $((text_at + reloc_size)) $text_size "*" .reloc $text_at $reloc_size " ]] && [ "$same" = yes ]; then
  echo "ok   OutOfOrder.efi: $fixture(name, PointerToRawData, size), with the test payload's section contents"
else
  echo "FAIL OutOfOrder.efi is not the test payload with .reloc's raw data before .text's: $fixture (contents the same: $same)"
  failed=$((failed + 1))
fi
images=("$good" "$cases/Signed.efi" "$cases/Trailing.efi" "$cases/OutOfOrder.efi")
if compgen -G "$build/payloads/efitools/*.efi" >/dev/null; then
  images+=("$build"/payloads/efitools/*.efi)
else
  echo "note: efitools' applications are not in $build/payloads/efitools (Tools/fetch-payloads.sh efitools)"
fi
predictor=$build/Tools/MeasuredBoot/PredictPcr4
pesign_hash() { pesign --hash --in "$1" | sed -n 's/^hash: //p'; }
# signed_digest IMAGE: the image digest in sbsign's signature of IMAGE: the
# messageDigest of its SpcIndirectDataContent, the first 32-byte OCTET
# STRING of the PKCS #7 data, which follows the 8-byte WIN_CERTIFICATE
# header at the certificate table (data directory 4, at 144 in the
# optional header, itself 24 bytes after the PE signature).
signed_digest() {
  local directory at size
  sbsign --key "$cases/key.pem" --cert "$cases/cert.pem" --output "$cases/digest.signed" "$1" >/dev/null 2>&1
  directory=$(($(od -An -tu4 -j60 -N4 "$cases/digest.signed" | tr -d ' ') + 24 + 144))
  read -r at size < <(od -An -tu4 -j"$directory" -N8 "$cases/digest.signed")
  tail -c +$((at + 9)) "$cases/digest.signed" | head -c $((size - 8)) >"$cases/digest.p7"
  openssl asn1parse -inform der -in "$cases/digest.p7" |
    sed -n 's/.*prim: OCTET STRING *\[HEX DUMP\]:\([0-9A-F]\{64\}\)$/\1/p' | head -1 | tr A-F a-f
}
for image in "${images[@]}"; do
  if [ "$image" = "$good" ]; then
    events=$("$predict" --events --payload "$image")
  else
    events=$("$predictor" --events --payload "$image" --loader "$loader")
  fi
  ours=$(sed -n 's/^3\. EV_EFI_BOOT_SERVICES_APPLICATION \([0-9a-f]*\) .*/\1/p' <<<"$events")
  ours+=" $(sed -n 's/^4\. EV_EFI_BOOT_SERVICES_APPLICATION \([0-9a-f]*\) .*/\1/p' <<<"$events")"
  witness="pesign's" theirs="$(pesign_hash "$loader") $(pesign_hash "$image")"
  [ "$image" != "$cases/OutOfOrder.efi" ] ||
    witness="pesign's (the loader) and sbsign's (the payload; pesign's in table order: $(pesign_hash "$image"))" \
    theirs="$(pesign_hash "$loader") $(signed_digest "$image")"
  # No line but the events and the value: the test payload, through the
  # script, fits the flash.
  if [ "$ours" = "$theirs" ] && [[ $(tail -1 <<<"$events") =~ ^[0-9a-f]{64}$ ]] && [ "$(wc -l <<<"$events")" = 7 ]; then
    echo "ok   $(basename "$image"): the loader's and the payload's digests are $witness, $theirs"
  else
    echo "FAIL $(basename "$image"): predict-pcr4.sh's digests '$ours', $witness '$theirs'; its last line: $(tail -1 <<<"$events")"
    failed=$((failed + 1))
  fi
done

# refuse STATUS MESSAGE ARGUMENT...
refuse() {
  local status=$1 message=$2 output errors got=0
  shift 2
  output=$("$predict" "$@" 2>"$cases/errors") || got=$?
  errors=$(<"$cases/errors")
  if [ "$got" != "$status" ] || ! grep -qF -- "$message" <<<"$errors" || [ -n "$output" ]; then
    echo "FAIL: predict-pcr4.sh $*: exit $got, expected $status with \"$message\" and no output; it said: $output $errors"
    failed=$((failed + 1))
  else
    echo "refused $*: $errors"
  fi
}
refuse 1 "$cases/Missing.efi does not exist" --payload "$cases/Missing.efi"
refuse 1 "$cases is not a file" --payload "$cases"
refuse 1 "the payload $cases/Text.efi is not a PE32+ EFI application for x86-64: no MZ header" --payload "$cases/Text.efi"
refuse 1 "Pe32.efi is not a PE32+ EFI application for x86-64: a 32-bit PE32 image, not PE32+" --payload "$cases/Pe32.efi"
refuse 1 "Truncated.efi is not a PE32+ EFI application for x86-64: the section table" --payload "$cases/Truncated.efi"
refuse 1 "the payload $build/CorvanePlatformDriver.efi is not a PE32+ EFI application for x86-64: subsystem 11" \
  --payload "$build/CorvanePlatformDriver.efi"
refuse 1 "the loader $cases/Text.efi is not a PE32+" --payload "$good" --loader "$cases/Text.efi"
refuse 2 "no --payload given" --events
refuse 2 "--payload needs a file" --payload
refuse 2 "--loader needs a file" --payload "$good" --loader ""
refuse 2 "unknown argument 'stray'" --payload "$good" stray
"$predict" --help | grep -q '^Usage: Tools/predict-pcr4.sh --payload FILE' ||
  { echo "FAIL: predict-pcr4.sh --help does not show its usage"; failed=$((failed + 1)); }

# predict_in DIR ARGUMENT...: predict-pcr4.sh run in DIR; sets said (its
# standard output) and status.
predict_in() {
  local directory=$1
  shift
  status=0
  said=$(cd "$directory" && "$predict" "$@" 2>&1) || status=$?
}
# A payload named "--help", the test payload with 8 MB appended (too big
# for the flash, which FlashImage finds without compressing), and a loader
# named "-h".
{ cat "$good"; head -c 8000000 /dev/zero; } >"$cases/--help"
cp "$loader" "$cases/-h"
big=$("$predictor" --payload "$cases/--help" --loader "$loader")
predict_in "$cases" --payload --help --loader -h
note=$(sed -n '$!p' <<<"$said")
if [ "$status" = 0 ] && [ "$(tail -1 <<<"$said")" = "$big" ] &&
   [[ $note == "note: Tools/build-flash.sh refuses this payload for Debian's 4 MiB OVMF "*" bytes too many "* ]]; then
  echo "ok   predict-pcr4.sh --payload --help --loader -h (two files; the payload 8 MB more than the test payload): the value and $note"
else
  echo "FAIL: predict-pcr4.sh --payload --help --loader -h (two files): exit $status, expected 0, a line on build-flash.sh's refusal and $big; it said: $said"
  failed=$((failed + 1))
fi

# configure_without_crypto TESTS STATUS: configuring a scratch build with
# OpenSSL not to be found and CORVANE_BUILD_TESTS=TESTS ends with STATUS and
# the message that names the package.
configure_without_crypto() {
  local status=0 output
  output=$(cmake -S "$root" -B "$cases/no-crypto-$1" -DCORVANE_BUILD_TESTS="$1" -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON 2>&1) ||
    status=$?
  if [ "$status" = "$2" ] && tr -s ' \n' '  ' <<<"$output" | grep -qF "libcrypto not found: PredictPcr4 and TcgEventLog" &&
     tr -s ' \n' '  ' <<<"$output" | grep -qF "(Debian package libssl-dev, or Tools/install-deps.sh, then configure again)"; then
    echo "ok   configured without libcrypto, CORVANE_BUILD_TESTS=$1: exit $status, the package named"
  else
    echo "FAIL: configured without libcrypto, CORVANE_BUILD_TESTS=$1: exit $status, expected $2 with the message naming libssl-dev:"
    grep -i -A3 'crypto\|error' <<<"$output" | sed 's/^/     | /'
    failed=$((failed + 1))
  fi
}
configure_without_crypto OFF 0
configure_without_crypto ON 1

[ "$failed" = 0 ] || exit 1
echo "every digest was pesign's and every bad input was refused with nothing written"
