#!/usr/bin/env bash
# Tools/predict-pcr4.sh on real images. Its Authenticode digests (the
# loader's and the payload's events of --events) against `pesign --hash`
# (through the script for the build's loader and test payload, through
# the command it runs, PredictPcr4, for the others): every EFI application of
# efitools (when fetched), the test payload signed with sbsign (its
# certificate table is left out of the digest) and the test payload with
# bytes appended after its last section (they are hashed); without
# efitools (the sanitized suite's build has none) the rest is checked. Then its
# refusals: each bad input ends with its exit status and message, and
# nothing on standard output. Last, a configure without libcrypto names
# the package: as a status line that leaves the tools out, or as the error
# when the test bed is required.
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
echo "not an image" >"$cases/Text.efi"

failed=0
images=("$good" "$cases/Signed.efi" "$cases/Trailing.efi")
if compgen -G "$build/payloads/efitools/*.efi" >/dev/null; then
  images+=("$build"/payloads/efitools/*.efi)
else
  echo "note: efitools' applications are not in $build/payloads/efitools (Tools/fetch-payloads.sh efitools)"
fi
predictor=$build/Tools/MeasuredBoot/PredictPcr4
for image in "${images[@]}"; do
  if [ "$image" = "$good" ]; then
    events=$("$predict" --events --payload "$image")
  else
    events=$("$predictor" --events --payload "$image" --loader "$loader")
  fi
  ours=$(sed -n 's/^3\. EV_EFI_BOOT_SERVICES_APPLICATION \([0-9a-f]*\) .*/\1/p' <<<"$events")
  ours+=" $(sed -n 's/^4\. EV_EFI_BOOT_SERVICES_APPLICATION \([0-9a-f]*\) .*/\1/p' <<<"$events")"
  theirs="$(pesign --hash --in "$loader" | sed -n 's/^hash: //p') $(pesign --hash --in "$image" | sed -n 's/^hash: //p')"
  if [ "$ours" = "$theirs" ] && [[ $(tail -1 <<<"$events") =~ ^[0-9a-f]{64}$ ]]; then
    echo "ok   $(basename "$image"): the loader's and the payload's digests are pesign's, $theirs"
  else
    echo "FAIL $(basename "$image"): predict-pcr4.sh's digests '$ours', pesign's '$theirs'; its last line: $(tail -1 <<<"$events")"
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
