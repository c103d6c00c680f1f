#!/usr/bin/env bash
# Signs, in place, every .efi file of an ESP directory for Secure Boot with
# the test key that Debian's ovmf package enrols in its snakeoil build
# (OVMF_CODE_4M.snakeoil.fd with OVMF_VARS_4M.snakeoil.fd):
#
#   Tools/Steps/sign-esp.sh ESP_DIR
#
# Any signature a file already has is removed first, so signing twice gives
# one signature, not two. Images inside firmware volumes (.fv) are not
# touched: the firmware treats them as firmware-volume images, which Secure
# Boot does not verify.
#
# Settings (environment):
#   CORVANE_SNAKEOIL_KEY         the key (default /usr/share/ovmf/PkKek-1-snakeoil.key)
#   CORVANE_SNAKEOIL_CERT        its certificate (default /usr/share/ovmf/PkKek-1-snakeoil.pem)
#   CORVANE_SNAKEOIL_PASSPHRASE  the key's passphrase, public like the key
#                                itself (default snakeoil)
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
answer_help "$@"
[ $# -ge 1 ] || usage_error "no ESP_DIR given"
[ $# -eq 1 ] || usage_error "unexpected argument '$2'"
esp=$1
[[ $esp != -* ]] || usage_error "unknown option '$esp'"
[ -d "$esp" ] || usage_error "no such directory: $esp"
key=${CORVANE_SNAKEOIL_KEY:-/usr/share/ovmf/PkKek-1-snakeoil.key}
cert=${CORVANE_SNAKEOIL_CERT:-/usr/share/ovmf/PkKek-1-snakeoil.pem}
passphrase=${CORVANE_SNAKEOIL_PASSPHRASE:-snakeoil}

# It runs in a build step, which installs nothing: what is missing is named.
missing=()
for tool in sbsign sbattach sbverify openssl; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
for file in "$key" "$cert"; do
  [ -f "$file" ] || missing+=("$file")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "FAIL: $script: missing ${missing[*]} (Debian packages sbsigntool, openssl and ovmf; Tools/install-deps.sh installs them)" >&2
  exit 1
fi

# sbsign cannot be given a passphrase, so the key is decrypted into a
# private directory beside the ESP and removed again on exit.
work=$(mktemp -d "$(dirname "$esp")/.sign-esp.XXXXXX")
trap 'rm -rf "$work"' EXIT
(umask 077 && openssl rsa -passin "pass:$passphrase" -in "$key" -out "$work/key.pem" 2>"$work/openssl.log") ||
  { echo "FAIL: cannot decrypt $key: $(cat "$work/openssl.log")" >&2; exit 1; }

signed=0
while IFS= read -r -d '' image; do
  while sbverify --list "$image" 2>/dev/null | grep -q '^signature [0-9]'; do
    sbattach --remove "$image" >/dev/null
  done
  sbsign --key "$work/key.pem" --cert "$cert" --output "$work/signed.efi" "$image" >"$work/sbsign.log" 2>&1 ||
    { echo "FAIL: sbsign $image: $(cat "$work/sbsign.log")" >&2; exit 1; }
  mv "$work/signed.efi" "$image"
  signed=$((signed + 1))
done < <(find "$esp" -type f -iname '*.efi' -print0)
[ "$signed" -gt 0 ] || { echo "FAIL: no .efi file in $esp" >&2; exit 1; }
