#!/usr/bin/env bash
# Tools/build-flash.sh refuses what it cannot make a bootable flash pair
# of: each case below ends with exit status 1, its message, and nothing
# written (no output directory, or the one there as it was). And a pair of
# another build (Debian's 2 MiB one, through --code and --vars) written to
# a directory whose name holds the shell's and sed's special characters
# lands there, named so in what it prints.
#
# Usage: Tools/FlashImage/Test/refuse-build-flash.sh --build DIR
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"
[ "${1:-}" = --build ] && [ $# -eq 2 ] || usage_error "takes --build DIR"
build=$(cd "$2" && pwd)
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
# Truncated copies of a real image: in its headers, and in its last section.
head -c 300 "$good" >"$cases/Cut300.efi"
head -c $(($(stat -c %s "$good") - 100)) "$good" >"$cases/CutEnd.efi"
head -c 1000000 /usr/share/OVMF/OVMF_CODE_4M.fd >"$cases/Truncated.fd"

failed=0
# listing DIR: every path under DIR, none when there is no DIR.
listing() { [ ! -e "$1" ] || find "$1" | sort; }
# check MESSAGE [VAR=VALUE...] -- ARGUMENT...: build-flash.sh with the
# arguments (and --out, unless they name one) in an environment with the
# settings; what the output directory holds (nothing, mostly) must stay as
# it was.
check() {
  local message=$1 settings=() output status=0 out=$cases/out before
  shift
  while [ "$1" != -- ]; do settings+=("$1"); shift; done
  shift
  local arguments=("$@") index
  for ((index = 0; index < $#; index++)); do
    [ "${arguments[index]}" != --out ] || out=${arguments[index + 1]}
  done
  [ "$out" != "$cases/out" ] || arguments+=(--out "$out")
  before=$(listing "$out")
  output=$(env "${settings[@]}" "$root/Tools/build-flash.sh" "${arguments[@]}" 2>&1) || status=$?
  if [ "$status" != 1 ] || ! grep -qF -- "$message" <<<"$output" || [ "$(listing "$out")" != "$before" ]; then
    echo "FAIL: $*: exit $status, expected 1 with \"$message\" and nothing written to $out; it said: $output"
    failed=$((failed + 1))
  else
    echo "refused $*: $(grep -F -- "$message" <<<"$output")"
  fi
}
check "the payload $cases/Missing.efi is not a file" -- --payload "$cases/Missing.efi"
check "Text.efi is not an x86-64 EFI application: no MZ header" -- --payload "$cases/Text.efi"
# Files in the working directory whose names look like options are taken
# as files.
cp "$cases/Text.efi" "$cases/--help"
cp /usr/share/OVMF/OVMF_CODE_4M.fd "$cases/-code.fd"
cd "$cases"
check "./--help is not an x86-64 EFI application: no MZ header" -- --payload --help
check "./-code.fd (3,653,632 bytes) and /usr/share/OVMF/OVMF_VARS.fd (131,072 bytes) are not one firmware's pair" \
  -- --payload "$good" --code -code.fd --vars /usr/share/OVMF/OVMF_VARS.fd
cd - >/dev/null
check "subsystem 11 (an EFI boot-service driver), not an EFI application (10)" -- --payload "$cases/Driver.efi"
check "Cut300.efi is not an x86-64 EFI application: the optional header of 240 bytes ends, past the end of the file (300 bytes; a truncated copy?)" \
  -- --payload "$cases/Cut300.efi"
check "CutEnd.efi is not an x86-64 EFI application: section " -- --payload "$cases/CutEnd.efi"
check "bytes too many (the 4 MiB flash holds about 1.9 MB" -- --payload "$cases/Kernel-sized.efi"
check "is not a firmware code image this tool can edit: firmware volume at offset 0x0 has file system FFF12B8D" \
  CORVANE_FLASH_CODE=/usr/share/OVMF/OVMF_VARS_4M.fd -- --payload "$good"
check "is 0x348000 bytes long but only 0xF4240 bytes are left (a truncated image?)" \
  CORVANE_FLASH_CODE="$cases/Truncated.fd" -- --payload "$good"
check "is not a variable image this tool can edit" \
  CORVANE_FLASH_VARS=/usr/share/OVMF/OVMF_CODE_4M.fd -- --payload "$good" --firmware secure
check "/usr/share/OVMF/OVMF_CODE.fd (1,966,080 bytes) and /usr/share/OVMF/OVMF_VARS_4M.fd (540,672 bytes) are not one firmware's pair" \
  -- --payload "$good" --code /usr/share/OVMF/OVMF_CODE.fd --vars /usr/share/OVMF/OVMF_VARS_4M.fd
# A directory that cannot be made: as root, only once the pair is built.
check "build-flash.sh: --out /sys/corvane-flash-pair" -- --payload "$good" --out /sys/corvane-flash-pair
# An image's place taken by a directory: nothing is written into it.
for name in OVMF_CODE.fd OVMF_VARS.fd; do
  mkdir -p "$cases/out/$name"
  check "--out $cases/out holds a directory $name where that image goes" -- --payload "$good"
  rm -rf "$cases/out"
done
if ! grep -q '/CorvanePlatformDriver\.dir$' "$build/CMakeFiles/TargetDirectories.txt"; then
  check "--platform-drivers needs the build target CorvanePlatformDriver" -- --payload "$good" --platform-drivers
fi

# The 2 MiB pair into a directory named with | & $ ' and a space: the files
# are there, the summary names them, and the printed QEMU command, read by
# the shell, names them too.
out="$cases/a|b&c \$d'e/pair"
if ! output=$("$root/Tools/build-flash.sh" --payload "$good" --code /usr/share/OVMF/OVMF_CODE.fd \
                --vars /usr/share/OVMF/OVMF_VARS.fd --out "$out" 2>&1); then
  echo "FAIL: the 2 MiB pair into $out was not written: $output"
  failed=$((failed + 1))
else
  drives=()
  while IFS= read -r line; do
    eval "words=(${line%\\})"
    for word in "${words[@]}"; do [[ $word != if=pflash,* ]] || drives+=("${word##*,file=}"); done
  done < <(grep -F -- '-drive if=pflash' <<<"$output")
  if [ ! -f "$out/OVMF_CODE.fd" ] || [ ! -f "$out/OVMF_VARS.fd" ] ||
     ! grep -qxF -- "FlashImage: $out/OVMF_VARS.fd: Boot0000 \"CorvaneLoader\" Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/FvFile(B08B403D-827F-4500-861C-17E200548B63), 0 bytes of optional data; BootOrder 0000; 57,004 bytes of the store free" <<<"$output" ||
     [ "${drives[*]}" != "$out/OVMF_CODE.fd $out/OVMF_VARS.fd" ]; then
    echo "FAIL: the 2 MiB pair into $out: the files, the summary or the QEMU command's paths (${drives[*]}) are not the directory's; it said: $output"
    failed=$((failed + 1))
  else
    echo "wrote the 2 MiB pair into $out, named so in the summary and the QEMU command"
  fi
fi
[ "$failed" = 0 ] && echo "every bad input was refused with nothing written"
exit "$failed"
