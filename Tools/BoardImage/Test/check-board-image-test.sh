#!/usr/bin/env bash
# Tools/check-board-image.sh on real images and on images edited to show
# each fault: Debian's OVMF images (no loader), a pair Tools/build-flash.sh
# writes (good, the option found), that pair's store behind volumes packed
# here (the payload removed, moved to another volume, the option naming
# another volume, a nearly full store, no option yet, an unreleased
# loader), the loader's volume nested in Brotli (made by Debian's brotli
# tool), CRC32 and plain GUID-defined sections, and bad input (empty,
# random, truncated, a bad volume checksum, corrupt LZMA data, bad
# arguments). Each case: its exit status and a line it must print. Then
# the outside witnesses on the pair: UEFIExtract's listing holds every
# volume and file the tool read, and the PCR 4 it prints is
# Tools/predict-pcr4.sh's for the same two images.
#
# Usage: Tools/BoardImage/Test/check-board-image-test.sh --build DIR
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"
[ "${1:-}" = --build ] && [ $# -eq 2 ] || usage_error "takes --build DIR"
build=$(cd "$2" && pwd)
export CORVANE_BUILD_DIR=$build
cases=$(mktemp -d)
trap 'rm -rf "$cases"' EXIT
for command in brotli UEFIExtract python3; do
  command -v "$command" >/dev/null 2>&1 || { echo "FAIL: $command is not installed (Tools/install-deps.sh)"; exit 1; }
done
# The cases run the command the script runs (BoardImage), with the
# script's default list of released images; the script itself runs where
# a case says so (its build step costs a second a call).
script_check=$root/Tools/check-board-image.sh
"$script_check" --help >/dev/null
check=$build/Tools/BoardImage/BoardImage
released=$root/Tools/BoardImage/Released.sha256
fixture=$root/Tools/BoardImage/Test/make-fixture.py
loader=$build/CorvaneLoader.efi
payload=$build/CorvaneTestPayload.efi
code4m=/usr/share/OVMF/OVMF_CODE_4M.fd vars4m=/usr/share/OVMF/OVMF_VARS_4M.fd
dxe=7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1
loader_guid=B08B403D-827F-4500-861C-17E200548B63 payload_guid=FBB3F083-5787-45AF-BADC-664854100F20

"$root/Tools/build-flash.sh" --payload "$payload" --options "board check" --platform-drivers --out "$cases/pair" >"$cases/pair.log" 2>&1 ||
  { tail -5 "$cases/pair.log"; echo "FAIL: build-flash.sh wrote no pair"; exit 1; }
pair=$cases/pair/OVMF_CODE.fd pairvars=$cases/pair/OVMF_VARS.fd
# The same without the platform drivers: Debian's own PCD databases, read
# whole (their DXE one has an HII token with a string default), have no
# tokens 831 to 833.
"$root/Tools/build-flash.sh" --payload "$payload" --out "$cases/bare-pair" >"$cases/bare-pair.log" 2>&1 ||
  { tail -5 "$cases/bare-pair.log"; echo "FAIL: build-flash.sh wrote no pair"; exit 1; }
fv() { "$build/Tools/FvPack/FvPack" --output "$cases/$1" "${@:2}" >/dev/null; }
# Each packed volume holds a file named as the test platform driver, the
# stand-in that serves tokens 831-833 (no PCD database here to judge).
standin=6B2F8E14-3D7A-4C59-A1E0-58C4D92B7F36=$payload
fv both.fv --name "$dxe" "$loader_guid=$loader" "$payload_guid=$payload" "$standin"
fv loader-only.fv --name "$dxe" "$loader_guid=$loader" "$standin"
fv payload-only.fv --name 0B3C5D7E-1A2B-4C3D-8E9F-A0B1C2D3E4F5 "$payload_guid=$payload"
fv elsewhere.fv --name 0B3C5D7E-1A2B-4C3D-8E9F-A0B1C2D3E4F5 "$loader_guid=$loader" "$payload_guid=$payload" "$standin"
cat "$pairvars" "$cases/both.fv" >"$cases/unified.fd"
cat "$pairvars" "$cases/loader-only.fv" >"$cases/no-payload.fd"
cat "$pairvars" "$cases/loader-only.fv" "$cases/payload-only.fv" >"$cases/payload-moved.fd"
cat "$pairvars" "$cases/elsewhere.fv" >"$cases/option-elsewhere.fd"
cat "$vars4m" "$cases/both.fv" >"$cases/no-option.fd"
# Two copies: the one the option names runs, one in another volume lacks
# its payload.
fv lone.fv --name 0B3C5D7E-1A2B-4C3D-8E9F-A0B1C2D3E4F5 "$loader_guid=$loader"
cat "$pairvars" "$cases/both.fv" "$cases/lone.fv" >"$cases/two-copies.fd"
cat "$vars4m" "$cases/both.fv" "$cases/lone.fv" >"$cases/two-copies-no-option.fd"
python3 "$fixture" delete "$cases/deleted.fv" "$cases/both.fv" "$payload_guid"
cat "$pairvars" "$cases/deleted.fv" >"$cases/payload-deleted.fd"
python3 "$fixture" variable "$cases/full-vars.fd" "$pairvars" 250000
cat "$cases/full-vars.fd" "$cases/both.fv" >"$cases/full-store.fd"
# The Brotli fixture: Debian's brotli tool compresses the volume-image
# section; the size header the firmware's decoder reads is written here.
python3 "$fixture" section "$cases/inner.sec" "$cases/both.fv"
brotli -c -q 9 "$cases/inner.sec" >"$cases/inner.br"
python3 "$fixture" nested "$cases/brotli.fv" "$cases/both.fv" brotli "$cases/inner.br"
python3 "$fixture" nested "$cases/crc32.fv" "$cases/both.fv" crc32
python3 "$fixture" nested "$cases/plain.fv" "$cases/both.fv" plain
for method in brotli crc32 plain; do cat "$pairvars" "$cases/$method.fv" >"$cases/$method.fd"; done
# The brotli stream cut short, and one byte of the CRC'd data changed.
head -c $(( $(stat -c %s "$cases/inner.br") / 2 )) "$cases/inner.br" >"$cases/half.br"
python3 "$fixture" nested "$cases/brotli-cut.fv" "$cases/both.fv" brotli "$cases/half.br"
cat "$pairvars" "$cases/brotli-cut.fv" >"$cases/brotli-cut.fd"
cp "$cases/crc32.fd" "$cases/crc32-bad.fd"
printf '\x00' | dd of="$cases/crc32-bad.fd" bs=1 seek=$(( $(stat -L -c %s "$pairvars") + 0x1000 )) conv=notrunc status=none
# Tokens 831-833 in a DXE PCD database of the test's own writing, with no
# provider beside the loader.
fv bare.fv --name "$dxe" "$loader_guid=$loader" "$payload_guid=$payload"
for token in uint8 boolean uint16 vpd hii; do
  python3 "$fixture" pcd "$cases/pcd-$token.fv" 833 "$token"
  cat "$pairvars" "$cases/bare.fv" "$cases/pcd-$token.fv" >"$cases/tokens-$token.fd"
done
python3 "$fixture" pcd "$cases/pcd-short.fv" 830 uint8
cat "$pairvars" "$cases/bare.fv" "$cases/pcd-short.fv" >"$cases/tokens-short.fd"
cat "$pairvars" "$cases/bare.fv" >"$cases/tokens-none.fd"
# The provider beside the loader, with its three settings, with two.
for settings in 3 2; do
  python3 "$fixture" provider "$cases/provider-$settings.fv" "$build/CorvanePcdTokens.efi" "$settings"
  cat "$pairvars" "$cases/bare.fv" "$cases/provider-$settings.fv" >"$cases/provider-$settings.fd"
done
# A whole flash: the unified image as the BIOS region behind a flash
# descriptor, and after it a region holding another loader's volume that
# is not read.
python3 "$fixture" descriptor "$cases/whole.fd" "$cases/unified.fd" "$cases/elsewhere.fv"
python3 "$fixture" descriptor "$cases/whole-cut.fd" "$cases/unified.fd" "$cases/elsewhere.fv" $((64 << 20))
: >"$cases/empty.fd"
head -c 65536 /dev/urandom >"$cases/random.fd"
head -c 2000000 "$pair" >"$cases/truncated.fd"
cp "$code4m" "$cases/bad-checksum.fd"
printf '\x12' | dd of="$cases/bad-checksum.fd" bs=1 seek=$((0x32)) conv=notrunc status=none
cp "$pair" "$cases/lzma-corrupt.fd"
printf '\x00\x00\x00\x00' | dd of="$cases/lzma-corrupt.fd" bs=1 seek=$((0x1000)) conv=notrunc status=none
: >"$cases/none.sha256"

failed=0
# expect NAME STATUS REGEX ARGUMENT...: the check's exit status and a line
# of its output (standard output and error) matching REGEX.
expect() {
  local name=$1 status=$2 regex=$3 got=0 command=("$check")
  shift 3
  [ "${1:-}" != --script ] || { command=("$script_check"); shift; }
  [[ " $* " == *" --known "* ]] || [ "${command[0]}" = "$script_check" ] || set -- "$@" --known "$released"
  "${command[@]}" "$@" >"$cases/out" 2>&1 || got=$?
  if [ "$got" = "$status" ] && grep -Eq -- "$regex" "$cases/out"; then
    echo "ok   $name: exit $got, $(grep -Em1 -- "$regex" "$cases/out" | cut -c1-160)"
  else
    echo "FAIL $name: exit $got (wanted $status), no line matching '$regex' in:"
    sed 's/^/       /' "$cases/out"
    failed=1
  fi
}
expect "Debian's 4 MiB pair, no loader" 1 "^error loader: no loader file $loader_guid in any volume" \
  "$code4m" --vars "$vars4m"
expect "Debian's unified OVMF.fd, no loader" 1 "^error loader: no loader" /usr/share/ovmf/OVMF.fd
# Every code image Debian ships, with its variable image: read whole (no
# line says it cannot judge), and no loader.
for pair_names in "OVMF_CODE.fd OVMF_VARS.fd" "OVMF_CODE.ms.fd OVMF_VARS.ms.fd" "OVMF_CODE.secboot.fd OVMF_VARS.fd" \
    "OVMF_CODE_4M.fd OVMF_VARS_4M.fd" "OVMF_CODE_4M.ms.fd OVMF_VARS_4M.ms.fd" \
    "OVMF_CODE_4M.secboot.fd OVMF_VARS_4M.fd" "OVMF_CODE_4M.snakeoil.fd OVMF_VARS_4M.snakeoil.fd"; do
  read -r code vars <<<"$pair_names"
  expect "Debian's $code with $vars" 1 "^verdict: this image will not run the loader as it is \(1 error" \
    "/usr/share/OVMF/$code" --vars "/usr/share/OVMF/$vars"
  if grep -q '^cannot-judge' "$cases/out"; then
    echo "FAIL Debian's $code: $(grep -m1 '^cannot-judge' "$cases/out")"
    failed=1
  fi
done
expect "build-flash.sh's pair" 0 "^ok boot option: Boot0000 \"CorvaneLoader\", entry 1 of 1 in BootOrder, optional data [0-9]+ bytes, UCS-2 \"board check\", Fv\($dxe\)/FvFile\($loader_guid\)" \
  "$pair" --vars "$pairvars"
expect "the pair's loader is the released one (the script)" 0 "^ok loader: file $loader_guid at 0x[0-9A-F]+ of volume #2 $dxe .*the released CorvaneLoader.efi" \
  --script "$pair" --vars "$pairvars"
expect "build-flash.sh's pair without the platform drivers" 1 \
  "^error tokens: token 831 is missing \(the PCD databases number [0-9]+ tokens\) and no provider 2C7D9E41-6A3B-4F15-9E82-B04D1C6A7F53 is there: a DEBUG board stops" \
  "$cases/bare-pair/OVMF_CODE.fd" --vars "$cases/bare-pair/OVMF_VARS.fd"
room=$(python3 "$fixture" room "$pairvars")
expect "the pair's store room" 0 "^ok store: .*: $room bytes free after a reclaim .*12924 needed" "$pair" --vars "$pairvars"
room=$(python3 "$fixture" room "$cases/full-vars.fd")
expect "a nearly full store" 1 "^error store: .*: $room bytes free after a reclaim .* bytes short, and the firmware hangs on its first boot" \
  "$cases/full-store.fd"
expect "the pair, more room needed than there is" 1 "^error store: .* 999999999 needed .* bytes short" \
  "$pair" --vars "$pairvars" --store-needed 999999999
expect "a unified image packed here" 0 "^ok payload: file $payload_guid .* beside the loader" "$cases/unified.fd"
expect "the payload removed" 1 "^error payload: no payload $payload_guid in volume #1 $dxe: the loader there will return EFI_NOT_FOUND \(no payload anywhere" \
  "$cases/no-payload.fd"
expect "the payload's file marked deleted" 1 "^error payload: no payload $payload_guid in volume #1 $dxe: the loader there will return EFI_NOT_FOUND" \
  "$cases/payload-deleted.fd"
expect "the payload moved to another volume" 1 "^error payload: .* will return EFI_NOT_FOUND \(a payload is in volume #2 0B3C5D7E" \
  "$cases/payload-moved.fd"
expect "the option naming another volume" 1 "^error boot option: Boot0000 .*Fv\($dxe\)/FvFile\($loader_guid\) names a volume that holds no loader" \
  "$cases/option-elsewhere.fd"
expect "two copies, the named one good" 0 "^warning payload: no payload $payload_guid in volume #2 0B3C5D7E-1A2B-4C3D-8E9F-A0B1C2D3E4F5: .* \(no boot option starts this copy\)" \
  "$cases/two-copies.fd"
expect "two copies, no option" 1 "^error payload: no payload $payload_guid in volume #2 0B3C5D7E-1A2B-4C3D-8E9F-A0B1C2D3E4F5" \
  "$cases/two-copies-no-option.fd"
expect "no boot option yet" 0 "^warning boot option: no Boot#### in the store ends in the loader's file" "$cases/no-option.fd"
expect "no boot option yet, --strict" 1 "^verdict: this image will not run the loader" "$cases/no-option.fd" --strict
expect "an unreleased loader" 0 "^warning loader: .*: not a released loader \(none of .*none.sha256\)" \
  "$cases/unified.fd" --known "$cases/none.sha256"
expect "in a Brotli section" 0 "^ok loader: file $loader_guid .* of volume #2 $dxe \(in file 5E6F7A8B-1C2D-4E3F-A4B5-C6D7E8F90A1B at 0x48 of volume #1 \(unnamed\), Brotli compressed\)" \
  "$cases/brotli.fd"
expect "in a CRC32 section" 0 "^ok payload: file $payload_guid .* of volume #2 $dxe" "$cases/crc32.fd"
expect "in a plain GUID-defined section" 0 "^ok payload: file $payload_guid .* of volume #2 $dxe" "$cases/plain.fd"
expect "a Brotli stream cut short" 2 "^cannot-judge image: the section at 0x0 of file 5E6F7A8B.*, Brotli compressed: the Brotli data end early" \
  "$cases/brotli-cut.fd"
expect "a CRC32 section whose data changed" 2 "^cannot-judge image: .* CRC32 section whose data do not match" "$cases/crc32-bad.fd"
expect "corrupt LZMA data" 2 "^cannot-judge image: the section at 0x0 of file 9E21FD93-.*LZMA compressed: corrupt LZMA data" \
  "$cases/lzma-corrupt.fd" --vars "$pairvars"
expect "corrupt LZMA data: no loader is not claimed" 2 "^cannot-judge loader: no loader file .* in what could be read" \
  "$cases/lzma-corrupt.fd" --vars "$pairvars"
token831="^[a-z]+ tokens: token 831 is a dynamic PCD the database does not name, "
expect "token 831 a UINT8" 0 "${token831}UINT8, default value, DXE database; with no provider the loader overwrites whatever this PCD holds" \
  "$cases/tokens-uint8.fd"
expect "token 831 a BOOLEAN" 1 "${token831}BOOLEAN, .*: not UINT8 \(a BOOLEAN is 1 byte too, but not one\)" "$cases/tokens-boolean.fd"
expect "token 831 a UINT16" 1 "${token831}UINT16, .*: not UINT8, so the loader's Set8 fails" "$cases/tokens-uint16.fd"
expect "token 831 in VPD" 1 "${token831}UINT8, VPD, .*: VPD storage is read-only" "$cases/tokens-vpd.fd"
expect "token 831 in an HII variable" 0 "${token831}UINT8, HII variable, DXE database; each Set8 writes the variable Setup of 2A1D0B3C-4E5F-4A6B-8C7D-9E0F1A2B3C4D at offset 3" \
  "$cases/tokens-hii.fd"
expect "830 tokens" 1 "^error tokens: token 831 is missing \(the PCD databases number 830 tokens\) and no provider .* a DEBUG board stops" \
  "$cases/tokens-short.fd"
expect "no PCD database, no provider" 1 "^error tokens: token 833 is missing \(no PCD database in the image\)" "$cases/tokens-none.fd"
expect "the provider and its settings" 0 "^ok tokens: 831-833 served by the provider file 2C7D9E41-6A3B-4F15-9E82-B04D1C6A7F53 at 0x[0-9A-F]+ of volume #2" \
  "$cases/provider-3.fd"
expect "the provider without one of its settings" 1 "^error tokens: the provider .* lacks its settings as UINT8 DynamicEx tokens: gCorvaneLoaderPkgTokenSpaceGuid.PcdLoaderSetting833 \(0x341\); its Set8Ex fails" \
  "$cases/provider-2.fd"
expect "a flash descriptor's BIOS region" 0 "^check-board-image: .*whole.fd: 2 volumes and 3 files read, in the BIOS region 0x1000 to 0x[0-9A-F]+FFF behind a flash descriptor" \
  "$cases/whole.fd"
expect "a flash descriptor's BIOS region past the image" 2 "BIOS region \(0x1000 to 0x3FFFFFF\) ends past the image's" \
  "$cases/whole-cut.fd"
expect "an empty file" 2 "is not a firmware image: no firmware volume in it" "$cases/empty.fd"
expect "random bytes" 2 "is not a firmware image" "$cases/random.fd"
expect "a truncated image" 2 "(truncated image|no firmware volume could be read)" "$cases/truncated.fd" --vars "$pairvars"
expect "a bad volume checksum" 2 "^cannot-judge image: the volume header at image offset 0x0 has a wrong header checksum" \
  "$cases/bad-checksum.fd" --vars "$vars4m"
expect "a code image alone" 2 "^cannot-judge store: no variable store .* in the image, and no --vars given" "$pair"
expect "a missing image (the script)" 2 "cannot read .*missing.fd" --script "$cases/missing.fd"
expect "no image (the script)" 2 "no IMAGE given" --script --json
expect "a bad --store-needed" 2 "--store-needed takes a number of bytes" "$pair" --store-needed 12k
expect "a bad --known line" 2 "line 1 is not a sha256sum line" "$pair" --known "$cases/pair.log"
expect "--json" 0 "^    \{\"verdict\": \"ok\", \"subject\": \"boot option\", \"text\": \"Boot0000 \\\\\"CorvaneLoader\\\\\"" \
  "$pair" --vars "$pairvars" --json

# UEFIExtract's listing of the pair: the volumes it lists, and the names
# of its files (pad files aside), are the tool's, in the same order.
"$check" "$pair" --vars "$pairvars" --known "$released" --json >"$cases/pair.json"
"$check" "$pair" --vars "$pairvars" --known "$released" --list >"$cases/pair.list" || true
cp "$pair" "$cases/listed.fd"
UEFIExtract "$cases/listed.fd" report >/dev/null 2>&1 || true
report=$cases/listed.fd.report.txt
guid='[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}'
if [ -f "$report" ]; then
  grep -E '^ (Volume|File) ' "$report" | grep -Ev '^ File +\| Pad ' |
    sed -E "s/^ (Volume|File) .*[|] -+ ($guid).*/\1 \2/; s/^ (Volume) .*/\1/" >"$cases/theirs"
  sed -nE "s/^list (volume) #[0-9]+ ($guid|\(unnamed\)).*/Volume \2/p; s/^list   file ($guid),.*/File \1/p" "$cases/pair.list" |
    sed -E 's/^Volume .*/Volume/' >"$cases/ours"
  sed -E 's/^Volume .*/Volume/' "$cases/theirs" >"$cases/theirs.volumes"
  if [ -s "$cases/ours" ] && cmp -s "$cases/ours" "$cases/theirs.volumes"; then
    echo "ok   UEFIExtract's listing: $(grep -c '^Volume' "$cases/ours") volumes and $(grep -c '^File' "$cases/ours") files (pad files aside) by name, in the tool's order"
  else
    echo "FAIL UEFIExtract's listing differs from the tool's (<: the tool, >: UEFIExtract):"
    diff "$cases/ours" "$cases/theirs.volumes" | head -20 | sed 's/^/       /'
    failed=1
  fi
else
  echo "FAIL UEFIExtract wrote no report of $pair"
  failed=1
fi
# The JSON document read by Python's parser: the findings the text gives.
if python3 -c 'import json, sys
document = json.load(open(sys.argv[1]))
lines = [line.rstrip("\n") for line in open(sys.argv[2]) if not line.startswith(("check-board-image:", "verdict:", "list "))]
assert document["exit"] == 0 and document["image"] == sys.argv[3], document
assert [f["verdict"] + " " + f["subject"] + ": " + f["text"] for f in document["findings"]] == lines' \
    "$cases/pair.json" "$cases/pair.list" "$pair"; then
  echo "ok   --json: Python's parser reads the findings the text prints, in order"
else
  echo "FAIL --json: Python's parser does not read the text's findings from it"
  failed=1
fi
# The PCR 4 printed against Tools/predict-pcr4.sh's for the pair's images.
ours=$(sed -n 's/.*"PCR 4", "text": "\([0-9a-f]\{64\}\) .*/\1/p' "$cases/pair.json")
theirs=$("$root/Tools/predict-pcr4.sh" --payload "$payload" --loader "$loader" | tail -1)
if [ -n "$ours" ] && [ "$ours" = "$theirs" ]; then
  echo "ok   PCR 4 $ours, Tools/predict-pcr4.sh's for the same loader and payload"
else
  echo "FAIL PCR 4 '$ours', Tools/predict-pcr4.sh gives '$theirs'"
  failed=1
fi
exit "$failed"
