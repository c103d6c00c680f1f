#!/usr/bin/env bash
# Tools/build-flash.sh refuses what it cannot make a bootable flash pair
# of: each case below ends with exit status 1, its message, and no output
# directory.
#
# Usage: Tools/FlashImage/Test/refuse-build-flash.sh --build DIR
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"
[ "${1:-}" = --build ] && [ $# -eq 2 ] || usage_error "takes --build DIR"
build=$2
cases=$(mktemp -d)
trap 'rm -rf "$cases"' EXIT
export CORVANE_BUILD_DIR=$build

good=$build/CorvaneTestPayload.efi
pe=$(od -An -tu4 -j60 -N4 "$good" | tr -d ' ')
cp "$good" "$cases/Driver.efi"
printf '\x0b\x00' | dd of="$cases/Driver.efi" bs=1 seek=$((pe + 24 + 68)) conv=notrunc status=none
# Zeros compress well but do not fit the DXE volume unpacked.
cp "$good" "$cases/Kernel-sized.efi"
head -c $((8 * 1000 * 1000)) /dev/zero >>"$cases/Kernel-sized.efi"
echo "not an image" >"$cases/Text.efi"
head -c 1000000 /usr/share/OVMF/OVMF_CODE_4M.fd >"$cases/Truncated.fd"

failed=0
# check MESSAGE [VAR=VALUE...] -- ARGUMENT...: build-flash.sh with the
# arguments (and --out) in an environment with the settings.
check() {
  local message=$1 settings=() output status=0
  shift
  while [ "$1" != -- ]; do settings+=("$1"); shift; done
  shift
  output=$(env "${settings[@]}" "$root/Tools/build-flash.sh" "$@" --out "$cases/out" 2>&1) || status=$?
  if [ "$status" != 1 ] || ! grep -qF -- "$message" <<<"$output" || [ -e "$cases/out" ]; then
    echo "FAIL: $*: exit $status, expected 1 with \"$message\" and no $cases/out; it said: $output"
    failed=$((failed + 1))
  else
    echo "refused $*: $(grep -F -- "$message" <<<"$output")"
  fi
}
check "the payload $cases/Missing.efi is not a file" -- --payload "$cases/Missing.efi"
check "Text.efi is not an x86-64 EFI application: no MZ header" -- --payload "$cases/Text.efi"
check "subsystem 11 (an EFI boot-service driver), not an EFI application (10)" -- --payload "$cases/Driver.efi"
check "bytes too many (the 4 MiB flash holds about 1.9 MB" -- --payload "$cases/Kernel-sized.efi"
check "is not a firmware code image this tool can edit: firmware volume at offset 0x0 has file system FFF12B8D" \
  CORVANE_FLASH_CODE=/usr/share/OVMF/OVMF_VARS_4M.fd -- --payload "$good"
check "is 0x348000 bytes long but only 0xF4240 bytes are left (a truncated image?)" \
  CORVANE_FLASH_CODE="$cases/Truncated.fd" -- --payload "$good"
check "is not a variable image this tool can edit" \
  CORVANE_FLASH_VARS=/usr/share/OVMF/OVMF_CODE_4M.fd -- --payload "$good" --firmware secure
if ! grep -q '/CorvanePlatformDriver\.dir$' "$build/CMakeFiles/TargetDirectories.txt"; then
  check "--platform-drivers needs the build target CorvanePlatformDriver" -- --payload "$good" --platform-drivers
fi
[ "$failed" = 0 ] && echo "every bad input was refused with nothing written"
exit "$failed"
