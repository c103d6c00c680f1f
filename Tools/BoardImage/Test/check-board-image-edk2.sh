#!/usr/bin/env bash
# Tools/check-board-image.sh on the EDK II test platform's builds (the
# directories Tools/edk2-platform.sh --out writes, OVMF_CODE.fd and
# OVMF_VARS.fd): with the provider, the provider's settings are found, and
# before the first boot (no boot option yet) the test platform's volume of
# the loader without its payload stops it (exit 1); after the boots of
# Test/Edk2/check-edk2.sh (its check/ pair) the library's option starts the
# loader and both named copies run (exit 0); the control, without tokens
# 831-833, has them named missing (exit 1); the bare build has no loader
# (exit 1).
# Then volumes EDK II's own BaseTools wrote (those the platform's build
# made, in CORVANE_EDK2_CACHE): the loader's volume nested in a section of
# LzmaCompress --f86 (LZMA with the x86 filter) and in GenSec's CRC32
# section is found; in GenSec's EFI-compressed section (which the tool
# does not decode) the verdict is "cannot judge", never "no loader".
#
# Usage: Tools/BoardImage/Test/check-board-image-edk2.sh --build DIR --debug DIR --control DIR --bare DIR
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"
[ $# -eq 8 ] && [ "$1" = --build ] && [ "$3" = --debug ] && [ "$5" = --control ] && [ "$7" = --bare ] ||
  usage_error "takes --build DIR --debug DIR --control DIR --bare DIR"
build=$(cd "$2" && pwd) debug=$4 control=$6 bare=$8
export CORVANE_BUILD_DIR=$build
cache=${CORVANE_EDK2_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane}
# The BaseTools the platform's build made in its workspace, one per tree.
tools=$(ls -d "$cache"/workspace/edk2-*/BaseTools/Source/C/bin 2>/dev/null | head -1)
[ -x "$tools/GenSec" ] || { echo "FAIL: no EDK II BaseTools in $cache (Tools/edk2-platform.sh builds them)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$work/out
failed=0
expect() {
  local name=$1 status=$2 regex=$3 got=0
  shift 3
  "$root/Tools/check-board-image.sh" "$@" >"$out" 2>&1 || got=$?
  if [ "$got" = "$status" ] && grep -Eq -- "$regex" "$out"; then
    echo "ok   $name: exit $got, $(grep -Em1 -- "$regex" "$out" | cut -c1-160)"
  else
    echo "FAIL $name: exit $got (wanted $status), no line matching '$regex' in:"
    sed 's/^/       /' "$out"
    failed=1
  fi
}
pair() { echo "$1/OVMF_CODE.fd" --vars "$1/OVMF_VARS.fd"; }
# The DEBUG build as built: no boot option yet, so every copy must run, and
# the test platform's volume of the loader without its payload cannot.
expect "the platform with the provider" 1 "^ok tokens: 831-833 served by the provider file 2C7D9E41-6A3B-4F15-9E82-B04D1C6A7F53 .*PcdLoaderSetting831-833" $(pair "$debug")
expect "the platform's volume without the payload" 1 \
  "^error payload: no payload FBB3F083-5787-45AF-BADC-664854100F20 in volume #[0-9]+ 6C3D9A42-E15B-4E87-9F20-B8A4C7D16E95: the loader there will return EFI_NOT_FOUND" \
  $(pair "$debug")
# After check-edk2.sh's two boots (DEBUG/check): the options the package's
# library registered start the copies that can run.
expect "the platform after its boots" 0 \
  "^ok boot option: Boot[0-9A-F]{4} \"CorvaneLoader\", entry 1 of [0-9]+ in BootOrder, .*Fv\(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1\)/FvFile\(B08B403D-827F-4500-861C-17E200548B63\)" \
  $(pair "$debug/check")
expect "the platform's two copies" 0 "^ok payload: .* of volume #3 3A9F6C2E-71D4-4B8A-9E05-C4B2D81F6A97 .* beside the loader" $(pair "$debug/check")
expect "the control" 1 "^error tokens: token 831 is missing \(the PCD databases number [0-9]+ tokens\) and no provider" $(pair "$control")
expect "the bare build" 1 "^error loader: no loader file B08B403D-827F-4500-861C-17E200548B63 in any volume" $(pair "$bare")

# The loader's volume (FvPack's, with the stand-in that serves the tokens)
# as a volume-image section, wrapped by EDK II's tools into a
# volume-image file, in a volume beside the control's store.
"$build/Tools/FvPack/FvPack" --output "$work/inner.fv" --name 7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1 \
  "B08B403D-827F-4500-861C-17E200548B63=$build/CorvaneLoader.efi" \
  "FBB3F083-5787-45AF-BADC-664854100F20=$build/CorvaneTestPayload.efi" \
  "6B2F8E14-3D7A-4C59-A1E0-58C4D92B7F36=$build/CorvaneTestPayload.efi" >/dev/null
"$tools/GenSec" -s EFI_SECTION_FIRMWARE_VOLUME_IMAGE "$work/inner.fv" -o "$work/fv.sec"
"$tools/LzmaCompress" -e --f86 -q "$work/fv.sec" -o "$work/fv.lzf86"
"$tools/GenSec" -s EFI_SECTION_GUID_DEFINED -g D42AE6BD-1352-4BFB-909A-CA72A6EAE889 -r PROCESSING_REQUIRED \
  "$work/fv.lzf86" -o "$work/lzma-x86.sec"
"$tools/GenSec" -s EFI_SECTION_GUID_DEFINED "$work/fv.sec" -o "$work/crc32.sec"
"$tools/GenSec" -s EFI_SECTION_COMPRESSION -c PI_STD "$work/fv.sec" -o "$work/efi.sec"
for kind in lzma-x86 crc32 efi; do
  "$tools/GenFfs" -t EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE -g 5E6F7A8B-1C2D-4E3F-A4B5-C6D7E8F90A1B \
    -i "$work/$kind.sec" -o "$work/$kind.ffs"
  python3 "$root/Tools/BoardImage/Test/make-fixture.py" volume "$work/$kind.fv" "$work/$kind.ffs"
  cat "$control/OVMF_VARS.fd" "$work/$kind.fv" >"$work/$kind.fd"
done
found="^ok payload: file FBB3F083-5787-45AF-BADC-664854100F20 at 0x[0-9A-F]+ of volume #2 7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1 \(in file 5E6F7A8B-1C2D-4E3F-A4B5-C6D7E8F90A1B at 0x48 of volume #1 \(unnamed\)"
expect "LzmaCompress --f86's section" 0 "$found, LZMA \(x86 filter\) compressed\)" "$work/lzma-x86.fd"
# The x86 filter undone: the loader's bytes are the build's (sha256sum's).
expect "LzmaCompress --f86's section, the loader's bytes" 0 \
  "^ok loader: file B08B403D-827F-4500-861C-17E200548B63 .*, SHA-256 $(sha256sum "$build/CorvaneLoader.efi" | cut -d' ' -f1), the released" \
  "$work/lzma-x86.fd"
expect "GenSec's CRC32 section" 0 "${found}\)" "$work/crc32.fd"
expect "GenSec's EFI-compressed section" 2 "^cannot-judge image: the section at 0x0 of file 5E6F7A8B-1C2D-4E3F-A4B5-C6D7E8F90A1B .* EFI compression" "$work/efi.fd"
exit "$failed"
