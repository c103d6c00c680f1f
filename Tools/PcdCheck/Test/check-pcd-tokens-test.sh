#!/usr/bin/env bash
# Tools/check-pcd-tokens.sh on build directories made from the test
# platform's GenPcdDb output (Tools/FirmwareVolume/Test/PcdDatabases, where
# its README says what build they come from), edited here at offsets
# written as numbers: tokens 831 to 833 of each datum type and storage, the
# token provider in a volume with and without its board settings, the
# settings' names, and databases that are not ones. Each case checks the
# exit status and the lines the command prints.
#
# Usage: Tools/PcdCheck/Test/check-pcd-tokens-test.sh --build DIR
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"
[ "${1:-}" = --build ] && [ $# -eq 2 ] || usage_error "takes --build DIR"
export CORVANE_BUILD_DIR=$(cd "$2" && pwd)
check=$root/Tools/check-pcd-tokens.sh
fixtures=$root/Tools/FirmwareVolume/Test/PcdDatabases
cases=$(mktemp -d)
trap 'rm -rf "$cases"' EXIT

# put FILE OFFSET WIDTH VALUE: VALUE little-endian over WIDTH bytes at OFFSET.
put() {
  local bytes= index
  for ((index = 0; index < $3; index++)); do
    bytes+=$(printf '\\x%02x' $((($4 >> (8 * index)) & 0xFF)))
  done
  printf "$bytes" | dd of="$1" bs=1 seek=$(($2)) conv=notrunc status=none
}

# build NAME PEI DXE: a build directory with the two databases where
# GenPcdDb writes them, and an AutoGen.h that names two plain tokens.
build() {
  local dir=$cases/$1
  mkdir -p "$dir/X64/MdeModulePkg/Universal/PCD/Pei/Pcd/OUTPUT" "$dir/X64/MdeModulePkg/Universal/PCD/Dxe/Pcd/OUTPUT" \
    "$dir/X64/OvmfPkg/Board/DEBUG"
  cp "$2" "$dir/X64/MdeModulePkg/Universal/PCD/Pei/Pcd/OUTPUT/PEIPcdDataBase.raw"
  cp "$3" "$dir/X64/MdeModulePkg/Universal/PCD/Dxe/Pcd/OUTPUT/DXEPcdDataBase.raw"
  printf '#define _PCD_TOKEN_PcdConOutColumn  26U\n#define _PCD_TOKEN_PcdBoardByte  831U\n' \
    >"$dir/X64/OvmfPkg/Board/DEBUG/AutoGen.h"
}

# The build report's database section, as build -Y PCD writes it, naming
# the board settings and the plain PCD at 831.
report() {
  cat >"$cases/$1/edk2-report.txt" <<'REPORT'
>======================================================================================================================<
Platform Configuration Database Report
========================================================================================================================

gCorvaneBoardTokenSpaceGuid
    PcdLoaderSetting831                         :    DEX    (UINT8) = 0x0 (0)
    PcdLoaderSetting832                         :    DEX    (UINT8) = 0x0 (0)
    PcdLoaderSetting833                         :    DEX    (UINT8) = 0x0 (0)

gBoardTokenSpaceGuid
 *P PcdBoardByte                                :    DYN    (UINT8) = 0x0 (0)

<======================================================================================================================>
REPORT
}

# volume FILE TYPE: a 4 KiB FFS2 volume (erase polarity 1) holding one file
# named 2C7D9E41-6A3B-4F15-9E82-B04D1C6A7F53, the token provider's
# FILE_GUID, of file type TYPE (7, a DXE driver; 9, an application).
volume() {
  head -c 4096 /dev/zero | tr '\0' '\377' >"$1"
  head -c 16 /dev/zero | dd of="$1" bs=1 conv=notrunc status=none
  printf '\x78\xe5\x8c\x8c\x3d\x8a\x1c\x4f\x99\x35\x89\x61\x85\xc3\x2d\xd3' | dd of="$1" bs=1 seek=16 conv=notrunc status=none
  put "$1" 32 8 4096
  printf '_FVH' | dd of="$1" bs=1 seek=40 conv=notrunc status=none
  put "$1" 44 4 0x800
  put "$1" 48 2 72
  put "$1" 50 6 0x020000000000
  put "$1" 56 8 0x0000100000000001
  put "$1" 64 8 0
  printf '\x41\x9e\x7d\x2c\x3b\x6a\x15\x4f\x9e\x82\xb0\x4d\x1c\x6a\x7f\x53' | dd of="$1" bs=1 seek=72 conv=notrunc status=none
  put "$1" 88 2 0xAA00
  put "$1" 90 1 "$2"
  put "$1" 91 1 0
  put "$1" 92 3 24
  put "$1" 95 1 0xF8
  checksums "$1"
}
# checksums FILE: the volume header's 16-bit checksum (at 50, over its 72
# bytes) and the file header's 8-bit one (at 88, over its 24 bytes but the
# state at 95 and the file checksum at 89) made right, as GenFds makes them.
checksums() {
  python3 - "$1" <<'PYTHON'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
data[50:52] = b"\0\0"
total = sum(int.from_bytes(data[i:i + 2], "little") for i in range(0, 72, 2))
data[50:52] = ((-total) & 0xFFFF).to_bytes(2, "little")
data[88] = 0
data[88] = (-sum(data[72 + i] for i in range(24) if i not in (17, 23))) & 0xFF
open(path, "wb").write(data)
PYTHON
}

pei=$fixtures/PEIPcdDataBase.raw
dxe=$fixtures/DXEPcdDataBase.raw
control=$fixtures/DXEPcdDataBase-control.raw

# wide FILE ENTRY831 ENTRY832 ENTRY833: the DXE database grown to number
# tokens up to 833 (25 PEI, 808 DXE): its local token table (27 entries at
# 0x8C) copied to its end (280), 778 UINT8 entries with their value at 0x110
# after them, then the three given; the header's length (20 and 32), table
# offset (40) and token count (68) to match.
wide() {
  local index
  {
    cat "$dxe"
    dd if="$dxe" bs=1 skip=$((0x8C)) count=108 status=none
    for ((index = 0; index < 778; index++)); do printf '\x10\x01\x00\x01'; done
  } >"$1"
  put "$1" 3500 4 "$2"
  put "$1" 3504 4 "$3"
  put "$1" 3508 4 "$4"
  put "$1" 20 4 3512
  put "$1" 32 4 3512
  put "$1" 40 4 280
  put "$1" 68 2 808
}
# Token 831 in the HII variable "Setup" of the DXE database's one GUID (the
# board's token space) at offset 0x10: its head appended at 3512, the name
# at 3532 (the string table starts at 0x108).
hii() {
  wide "$1" 0x81000DB8 0x01000110 0x01000110
  put "$1" 3512 4 $((3532 - 0x108))
  put "$1" 3516 4 0
  put "$1" 3520 2 0
  put "$1" 3522 2 0x10
  put "$1" 3524 4 7
  put "$1" 3528 4 0
  printf 'S\0e\0t\0u\0p\0\0\0' >>"$1"
  put "$1" 20 4 3544
  put "$1" 32 4 3544
}

failed=0
# expect NAME STATUS LINE... : the command on build NAME exits with STATUS
# and prints every LINE (a whole line of standard output, or with STATUS 1
# and no output, part of its one error line).
expect() {
  local name=$1 status=$2 got=0 output errors line problem=
  shift 2
  output=$("$check" "${options[@]}" "$cases/$name" 2>"$cases/errors") || got=$?
  errors=$(<"$cases/errors")
  [ "$got" = "$status" ] || problem="exit status $got, expected $status"
  for line in "$@"; do
    if [ -n "$output" ] || [ "$status" = 0 ]; then
      grep -qxF -- "$line" <<<"$output" || problem+="${problem:+; }no line '$line'"
    else
      grep -qF -- "$line" <<<"$errors" || problem+="${problem:+; }no '$line' in its error"
    fi
  done
  if [ -n "$problem" ]; then
    echo "FAIL $name: $problem; it said:"
    sed 's/^/  | /' <<<"$output$errors"
    failed=$((failed + 1))
  else
    echo "ok   $name (exit $got): $(grep -E '^83[123]: |^  50: |^note: ' <<<"$output" | head -2 | tr '\n' '|')${errors}"
  fi
}
options=()

# ---- Tokens 831 to 833 of the database itself, without the provider ----
space=5E0A3C71-9B2D-4F86-A4C3-7D19E2B05F48
wide "$cases/uint8.raw" 0x01000110 0x01000110 0x01000110
build uint8 "$pei" "$cases/uint8.raw"
expect uint8 0 "831: PcdBoardByte; UINT8, 1 byte, default value, DXE database" \
  "833: a dynamic PCD no module names by this number; UINT8, 1 byte, default value, DXE database" \
  "note: without the token provider CorvanePcdTokens, the loader's Set8 calls overwrite whatever tokens 831 to 833 hold for the platform"
report uint8
expect uint8 0 "831: gBoardTokenSpaceGuid.PcdBoardByte; UINT8, 1 byte, default value, DXE database"
# Each kind the loader's Set8 cannot write, at 832 (the VOID* one's
# largest size, 8, first in the size table at 0x109).
while read -r name entry line; do
  wide "$cases/$name.raw" 0x01000110 "$entry" 0x01000110
  [ "$name" != pointer ] || put "$cases/$name.raw" $((0x109)) 2 8
  build "$name" "$pei" "$cases/$name.raw"
  expect "$name" 1 "832: a dynamic PCD no module names by this number; $line"
done <<'KINDS'
uint16  0x02000110 UINT16, 2 bytes, default value, DXE database; error: UINT16, not UINT8: Set8 fails on it
uint32  0x04000110 UINT32, 4 bytes, default value, DXE database; error: UINT32, not UINT8: Set8 fails on it
uint64  0x08000110 UINT64, 8 bytes, default value, DXE database; error: UINT64, not UINT8: Set8 fails on it
pointer 0x10000110 VOID*, at most 8 bytes, string, DXE database; error: VOID*, not UINT8: Set8 fails on it
boolean 0x01100110 BOOLEAN, 1 byte, default value, DXE database; error: BOOLEAN, not UINT8: Set8 fails on it
vpd     0x41000110 UINT8, 1 byte, VPD offset 0xdadada01, DXE database; error: VPD is read-only: Set8 fails on it
KINDS
hii "$cases/hii.raw"
build hii "$pei" "$cases/hii.raw"
expect hii 0 "831: PcdBoardByte; UINT8, 1 byte, HII variable \"Setup\" of $space at offset 0x10, DXE database; note: each Set8 writes the variable \"Setup\""
build missing "$pei" "$control"
expect missing 1 "831: missing (the database numbers its tokens 1 to 49)" "833: missing (the database numbers its tokens 1 to 49)"

# ---- The token provider and its three settings ----
build provider "$pei" "$dxe"
mkdir -p "$cases/provider/FV"
volume "$cases/provider/FV/DXEFV.Fv" 7
served="served by the token provider CorvanePcdTokens ($cases/provider/FV/DXEFV.Fv) from token"
expect provider 0 \
  "831: $served 50: gCorvaneLoaderPkgTokenSpaceGuid.PcdLoaderSetting831, DynamicEx 0x33f of token space $space; UINT8, 1 byte, default value, DXE database" \
  "833: $served 52: gCorvaneLoaderPkgTokenSpaceGuid.PcdLoaderSetting833, DynamicEx 0x341 of token space $space; UINT8, 1 byte, default value, DXE database"
report provider
options=(--all)
expect provider 0 \
  "  50: gCorvaneBoardTokenSpaceGuid.PcdLoaderSetting831, DynamicEx 0x33f of token space $space; UINT8, 1 byte, default value, DXE database" \
  "  26: PcdConOutColumn; UINT32, 4 bytes, default value, DXE database" \
  "832: $served 51: gCorvaneBoardTokenSpaceGuid.PcdLoaderSetting832, DynamicEx 0x340 of token space $space; UINT8, 1 byte, default value, DXE database"
options=()
# The settings that the plain numbers go to: 50 to 52, whatever 831 holds.
wide "$cases/provider-wide.raw" 0x02000110 0x02000110 0x02000110
build provider-wide "$pei" "$cases/provider-wide.raw"
cp -r "$cases/provider/FV" "$cases/provider-wide/"
expect provider-wide 0 "832: ${served/provider\/FV/provider-wide/FV} 51: gCorvaneLoaderPkgTokenSpaceGuid.PcdLoaderSetting832, DynamicEx 0x340 of token space $space; UINT8, 1 byte, default value, DXE database"
# Settings the provider's Set8Ex cannot write: the DXE fixture's entries
# of tokens 51 (0xF0) and 52 (0xF4) made 16-bit and VPD.
cp "$dxe" "$cases/settings-bad.raw"
put "$cases/settings-bad.raw" $((0xF0)) 4 0x0200015C
put "$cases/settings-bad.raw" $((0xF4)) 4 0x41000110
build settings-bad "$pei" "$cases/settings-bad.raw"
cp -r "$cases/provider/FV" "$cases/settings-bad/"
expect settings-bad 1 \
  "832: ${served/provider\/FV/settings-bad/FV} 51: gCorvaneLoaderPkgTokenSpaceGuid.PcdLoaderSetting832, DynamicEx 0x340 of token space $space; UINT16, 2 bytes, default value, DXE database; error: UINT16, not UINT8: Set8Ex fails on it" \
  "833: ${served/provider\/FV/settings-bad/FV} 52: gCorvaneLoaderPkgTokenSpaceGuid.PcdLoaderSetting833, DynamicEx 0x341 of token space $space; UINT8, 1 byte, VPD offset 0xdadada01, DXE database; error: VPD is read-only: Set8Ex fails on it"
build no-settings "$pei" "$control"
mkdir -p "$cases/no-settings/FV"
volume "$cases/no-settings/FV/DXEFV.Fv" 7
expect no-settings 1 "831: the token provider CorvanePcdTokens ($cases/no-settings/FV/DXEFV.Fv) serves it from gCorvaneLoaderPkgTokenSpaceGuid.PcdLoaderSetting831 (DynamicEx 0x33f of token space $space), which the database lacks; error: its Set8Ex fails"
# The provider's name on an application, or on a deleted file (state 0xE8),
# is not the provider; nor is a file in a volume that is none, or whose
# file (size at 92) runs past its end.
build application "$pei" "$dxe"
mkdir -p "$cases/application/FV"
volume "$cases/application/FV/DXEFV.Fv" 9
volume "$cases/application/FV/Deleted.Fv" 7
put "$cases/application/FV/Deleted.Fv" 95 1 0xE8
volume "$cases/application/FV/Past.Fv" 7
put "$cases/application/FV/Past.Fv" 92 3 4025
checksums "$cases/application/FV/Past.Fv"
echo "not a volume" >"$cases/application/FV/Broken.Fv"
expect application 1 "831: missing (the database numbers its tokens 1 to 52)" \
  "note: the database holds the board settings of the token provider CorvanePcdTokens (2C7D9E41-6A3B-4F15-9E82-B04D1C6A7F53), and no firmware volume (*.Fv) in $cases/application holds it" \
  "note: $cases/application/FV/Broken.Fv was not searched: no room for the volume at offset 0x0: 13 bytes left" \
  "note: $cases/application/FV/Past.Fv was not searched: the volume: the file at offset 0x48 has a size of 4025 bytes, out of its volume"

# ---- Databases that are not ones: exit 1, one line, nothing else ----
echo "not a database" >"$cases/text.raw"
build text "$cases/text.raw" "$dxe"
expect text 1 "check-pcd-tokens.sh: $cases/text/X64/MdeModulePkg/Universal/PCD/Pei/Pcd/OUTPUT/PEIPcdDataBase.raw is not a PCD database: no database signature at its start"
# The signature, and 58 bytes of the 80-byte header.
{ head -c 16 "$dxe"; head -c 58 /dev/zero; } >"$cases/short.raw"
build short "$pei" "$cases/short.raw"
expect short 1 "DXEPcdDataBase.raw is not a PCD database: its 74 bytes end within the 80-byte header that follows its database signature"
# A whole header (version 7, length 80) whose token table runs past it.
{ head -c 16 "$dxe"; head -c 64 /dev/zero; } >"$cases/tables.raw"
put "$cases/tables.raw" 16 4 7
put "$cases/tables.raw" 20 4 80
put "$cases/tables.raw" 68 2 0xFFFF
build tables "$cases/tables.raw" "$dxe"
expect tables 1 "PEIPcdDataBase.raw is not a PCD database: its local token table (65535 entries at offset 0x0) runs past its 80 bytes"
head -c 200 "$dxe" >"$cases/cut.raw"
build cut "$pei" "$cases/cut.raw"
expect cut 1 "DXEPcdDataBase.raw is not a PCD database: its header gives it 280 bytes, and it has 200"
# The DXE database's first DynamicEx entry (0x78) naming a PEI token.
cp "$dxe" "$cases/apart.raw"
put "$cases/apart.raw" $((0x78)) 2 3
build apart "$pei" "$cases/apart.raw"
expect apart 1 "DXEPcdDataBase.raw does not go with $cases/apart/X64/MdeModulePkg/Universal/PCD/Pei/Pcd/OUTPUT/PEIPcdDataBase.raw: the DXE database's DynamicEx 0x33F of token space $space names token 3, and its tokens are 26 to 52"

[ "$failed" = 0 ] && echo "check-pcd-tokens.sh: every case as expected" || echo "check-pcd-tokens.sh: $failed cases failed"
[ "$failed" = 0 ]
