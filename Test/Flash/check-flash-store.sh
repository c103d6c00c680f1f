#!/usr/bin/env bash
# The corners of FlashImage's variable and code images, judged by the
# firmware itself in one boot of Debian's OVMF (4m build):
#   - a store the firmware could have left: Boot0000 to Boot0009 and
#     Boot000A (in deleted transition, 0x3E, as a power cut in the middle
#     of an update leaves it), each starting a file \EFI\other-N.efi that
#     no disk holds, and BootOrder 000A,0009,...,0000, also in deleted
#     transition, the only copy;
#   - FlashImage run on it (options of an odd length), then again on its
#     own output with options of an even length (the option 2 bytes past a
#     4-byte boundary) and files that fill the DXE volume to its last byte
#     (the platform driver, last, with zeros after its image).
# The boot must load and start Boot000B "CorvaneLoader" once, the payload
# print the second run's options, and the boot manager then try
# Boot000A, Boot0009, ..., Boot0000 in that order, each "Not Found": the
# lowest free number, hex letters and all, the option replaced by its
# file path, nothing overwritten, the BootOrder in deleted transition
# extended, the alignment after an even-length option, and the full
# volume, all as the firmware reads them. UEFIExtract reads both images
# too (Test/Flash/read-outside.sh).
#
# Usage: Test/Flash/check-flash-store.sh --build DIR
# Settings (environment): CORVANE_FLASH_TIMEOUT (seconds for the boot,
# default 60).
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/Tools/Steps/lib.sh"
source "$root/Test/Flash/boot-flash.sh"
source "$root/Test/Flash/flash-checks.sh"
source "$root/Test/Flash/read-outside.sh"
flash_check_start store "$@" --firmware 4m
current=4m/store
mkdir -p "$work/run1" "$work/run2"
readonly CODE=/usr/share/OVMF/OVMF_CODE_4M.fd VARS=/usr/share/OVMF/OVMF_VARS_4M.fd
readonly LOADER_PATH="Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/FvFile(B08B403D-827F-4500-861C-17E200548B63)"
readonly GLOBAL_GUID=61dfe48bca93d211aa0d00e098032b8c  # 8BE4DF61-93CA-11D2-AA0D-00E098032B8C, as stored

# The store, written here from the layout of the UEFI and PI
# specifications: hex text, then bytes.
le() { local value=$1 width=$2 text=""; for ((i = 0; i < width; i++)); do text+=$(printf '%02x' $(((value >> (8 * i)) & 0xFF))); done; echo "$text"; }
ucs2() { local text=$1 hex=""; for ((i = 0; i < ${#text}; i++)); do hex+=$(printf '%02x00' "'${text:i:1}"); done; echo "${hex}0000"; }
bytes() { printf "$(sed 's/../\\x&/g' <<<"$1")"; }
# A load option: active, a file-path node (media 4, subtype 4) naming
# PATH and the end node, described DESCRIPTION.
option() {
  local file node
  file=$(ucs2 "$2")
  node="0404$(le $((4 + ${#file} / 2)) 2)$file"
  echo "01000000$(le $((${#node} / 2 + 4)) 2)$(ucs2 "$1")${node}7fff0400"
}
# variable NAME STATE DATA: the 60-byte authenticated header (0x55AA,
# state, attributes 7, no count, time or key, the sizes, the global GUID),
# the name, the data, erased bytes to the next 4-byte boundary.
variable() {
  local name data hex
  name=$(ucs2 "$1") data=$3
  hex="aa55$2""0007000000$(printf '0%.0s' {1..56})$(le $((${#name} / 2)) 4)$(le $((${#data} / 2)) 4)$GLOBAL_GUID$name$data"
  while [ $(( ${#hex} % 8 )) != 0 ]; do hex+=ff; done
  echo "$hex"
}
store=""
order=""
for number in 10 9 8 7 6 5 4 3 2 1 0; do
  name=$(printf 'Boot%04X' "$number")
  state=3f
  [ "$number" != 10 ] || state=3e
  store+=$(variable "$name" "$state" "$(option "Other $number" "\\EFI\\other-$number.efi")")
  order+=$(le "$number" 2)
done
store+=$(variable BootOrder 3e "$order")
cp "$VARS" "$work/Prepared.fd"
bytes "$store" | dd of="$work/Prepared.fd" bs=1 seek=100 conv=notrunc status=none

# The second run fills the DXE volume with its last file, the platform
# driver (which gives the test payload its channel): the free space the
# first run reports goes into the driver's PE32 section (whose length,
# 4 + size, is padded to 4 before the user-interface section) as zeros
# after the image. When that space is 2 bytes past a multiple of 4, one
# more character of the driver's name (2 bytes of its user-interface
# section) takes them.
payload=$build/CorvaneTestPayload.efi driver=$build/CorvanePlatformDriver.efi
readonly DRIVER_GUID=6B2F8E14-3D7A-4C59-A1E0-58C4D92B7F36
flash_image() {
  "$build/Tools/FlashImage/FlashImage" --code "$CODE" --loader "$build/CorvaneLoader.efi" --payload "$payload" "$@"
}
flash_image --vars "$work/Prepared.fd" --driver "$DRIVER_GUID=$driver" --options "one" \
  --out-code "$work/run1/OVMF_CODE.fd" --out-vars "$work/run1/OVMF_VARS.fd" >"$work/run1.log" 2>&1 ||
  { fail "the first FlashImage run failed: $(cat "$work/run1.log")"; exit 1; }
free=$(sed -n 's/.* files, \([0-9,]*\) bytes free;.*/\1/p' "$work/run1.log" | tr -d ,)
size=$(stat -c %s "$driver")
mkdir -p "$work/full"
full=$work/full/CorvanePlatformDriver.efi
if [ $((free % 4)) = 2 ]; then
  full=$work/full/CorvanePlatformDriverX.efi
  free=$((free - 2))
fi
fill=$(( (4 + size + 3) / 4 * 4 + free - 4 ))
cp "$driver" "$full"
head -c $((fill - size)) /dev/zero >>"$full"
options="rerun options ab"
flash_image --vars "$work/run1/OVMF_VARS.fd" --driver "$DRIVER_GUID=$full" --options "$options" \
  --out-code "$work/run2/OVMF_CODE.fd" --out-vars "$work/run2/OVMF_VARS.fd" >"$work/run2.log" 2>&1 ||
  { fail "the second FlashImage run failed: $(cat "$work/run2.log")"; exit 1; }
grep -q "+ 3 files, 0 bytes free;" "$work/run2.log" && pass "the second run filled the DXE volume: $(head -1 "$work/run2.log")" ||
  fail "the second run did not fill the DXE volume: $(head -1 "$work/run2.log")"

# The outside reader on both images before the boot changes the store.
read_outside "$work/run2" 4m "$work/outside" "$build/CorvaneLoader.efi" "$payload" "$full"

# The boot ends once the boot manager gave up on the last option of the order.
tried_all() { grep -aq 'BdsDxe: failed to load Boot0000 ' "$1"; }
log=$work/console.log
flash_end=tried_all
boot_flash "$work/run2" 4m "$log"
flash_end=
text=$log.text
echo "     one boot of $(tenths "$flash_boot_ms") s ($flash_stopped_for); console in $text"

loading=$(grep -ac '^BdsDxe: loading Boot[0-9A-F]\{4\} "CorvaneLoader"' "$text" || true)
[ "$loading" = 1 ] && grep -aqxF "BdsDxe: loading Boot000B \"CorvaneLoader\" from $LOADER_PATH" "$text" &&
  grep -aqxF "BdsDxe: starting Boot000B \"CorvaneLoader\" from $LOADER_PATH" "$text" &&
  pass "the boot manager loaded and started Boot000B \"CorvaneLoader\", once" ||
  fail "not one \"CorvaneLoader\" option loaded as Boot000B ($loading loaded); the boot manager's lines: $(grep -a '^BdsDxe: ' "$text" | tr '\n' '|')"
bytes=$(( (${#options} + 1) * 2 ))
grep -aqE "^PAYLOAD load options 0x[0-9A-F]+ size $bytes \"$options\"," "$text" &&
  pass "the payload from the full volume has the second run's options: \"$options\"" ||
  fail "no payload line with \"$options\": $(grep -a '^PAYLOAD' "$text" | head -2 | tr '\n' '|')"
expected=$(for number in 10 9 8 7 6 5 4 3 2 1 0; do printf 'Boot%04X "Other %d"\n' "$number" "$number"; done)
tried=$(sed -n 's/^BdsDxe: failed to load \(Boot[0-9A-F]\{4\} "Other [0-9]*"\) from .*: Not Found$/\1/p' "$text")
[ "$tried" = "$expected" ] &&
  pass "then the boot manager tried Boot000A, Boot0009, ..., Boot0000 in the store's order, each Not Found" ||
  fail "the boot manager tried after the loader: $(printf '%s' "$tried" | tr '\n' '|'); expected: $(printf '%s' "$expected" | tr '\n' '|')"

flash_check_end 0
