#!/usr/bin/env bash
# Test/Ovmf/run-payload.sh refuses a payload that cannot be the loader's
# before it packs or boots anything: each case below ends with exit status 1,
# its message, and no ESP laid out.
#
# Usage: Test/Ovmf/refuse-payloads.sh --build DIR
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"
[ "${1:-}" = --build ] && [ $# -eq 2 ] || usage_error "takes --build DIR"
build=$2
for file in "$build/CorvaneTestPayload.efi" "$build/Tools/FvPack/FvPack"; do
  [ -f "$file" ] || { echo "FAIL: $script: $file is missing; build $build first" >&2; exit 1; }
done
cases=$(mktemp -d)
trap 'rm -rf "$cases"' EXIT

good=$build/CorvaneTestPayload.efi
pe=$(od -An -tu4 -j60 -N4 "$good" | tr -d ' ')
# copy_with NAME OFFSET BYTES: the test payload with BYTES (printf escapes) at OFFSET.
copy_with() {
  cp "$good" "$cases/$1"
  printf "$3" | dd of="$cases/$1" bs=1 seek="$2" conv=notrunc status=none
}
copy_with Pe32.efi $((pe + 24)) '\x0b\x01'
copy_with Arm64.efi $((pe + 4)) '\x64\xaa'
copy_with Driver.efi $((pe + 24 + 68)) '\x0b\x00'
copy_with Runtime.efi $((pe + 24 + 68)) '\x0c\x00'
cp "$good" "$cases/Large.efi"
head -c $((16 * 1024 * 1024)) /dev/zero >>"$cases/Large.efi"
echo "not an image" >"$cases/Text.efi"
mkdir "$cases/Directory.efi"

failed=0
check() {
  local file=$1 message=$2 output status=0
  output=$("$root/Test/Ovmf/run-payload.sh" --build "$build" --work "$cases/work" --payload "$file" 2>&1) || status=$?
  if [ "$status" != 1 ] || ! grep -qF -- "$message" <<<"$output" || [ -e "$cases/work" ]; then
    echo "FAIL: $(basename "$file"): exit $status, expected 1 with \"$message\" and no ESP; it said: $output"
    failed=$((failed + 1))
  else
    echo "refused $(basename "$file"): ${output#FAIL: }"
  fi
}
check "$cases/Missing.efi" "is not a file"
check "$cases/Directory.efi" "is not a file"
check "$cases/Text.efi" "is not an x86-64 EFI application: no MZ header"
check "$cases/Pe32.efi" "a 32-bit PE32 image, not PE32+"
check "$cases/Arm64.efi" "built for machine 0xAA64, not x86-64 (0x8664)"
check "$cases/Driver.efi" "subsystem 11 (an EFI boot-service driver), not an EFI application (10)"
check "$cases/Runtime.efi" "subsystem 12 (an EFI runtime driver)"
check "$cases/Large.efi" "is too large for FFS2"
[ "$failed" = 0 ] && echo "every bad payload was refused before anything was packed or booted"
exit "$failed"
