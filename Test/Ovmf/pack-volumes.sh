#!/usr/bin/env bash
# Packs the two firmware volumes of an OVMF test ESP into DIR, for the ESP
# targets of Test/Ovmf/CMakeLists.txt and for Test/Ovmf/run-payload.sh:
#   Launch.fv     named C0A7E5D1-0B1E-4C3A-8F55-6E2D9B7A4C10: the loader as
#                 file 5A1C7D2E-3B4F-4E60-9A8B-7C6D5E4F3A21, the payload as
#                 FBB3F083-5787-45AF-BADC-664854100F20, then each GUID=FILE
#   NoPayload.fv  no name, so OVMF gives it a MemoryMapped device path, and
#                 erase polarity 0: the loader alone
# The starters find the loader by its user-interface name, CorvaneLoader.
#
# Usage: Test/Ovmf/pack-volumes.sh FVPACK DIR LOADER.efi PAYLOAD.efi [GUID=FILE...]
#        Test/Ovmf/pack-volumes.sh --check FVPACK PAYLOAD.efi
#
# --check packs nothing: it runs every check of the payload's packing, and
# exits 1 with the reason on one line when the payload cannot be the
# loader's ("refused NAME (SIZE bytes): ...").
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../Tools/Steps/lib.sh"
answer_help "$@"

LAUNCH_VOLUME_NAME=C0A7E5D1-0B1E-4C3A-8F55-6E2D9B7A4C10
LOADER_FILE_GUID=5A1C7D2E-3B4F-4E60-9A8B-7C6D5E4F3A21
PAYLOAD_FILE_GUID=FBB3F083-5787-45AF-BADC-664854100F20

if [ "${1:-}" = --check ]; then
  [ $# -eq 3 ] || usage_error "--check takes FVPACK PAYLOAD.efi"
  fvpack=$2 payload=$3
  [ -x "$fvpack" ] || { echo "FAIL: $script: no FvPack at $fvpack; build the FvPack target first" >&2; exit 1; }
  if ! check=$("$fvpack" --check "$PAYLOAD_FILE_GUID=$payload" 2>&1); then
    echo "FAIL: refused $(basename "$payload") ($(stat -c %s "$payload" 2>/dev/null || echo "?") bytes): ${check#FvPack: }" >&2
    exit 1
  fi
  exit 0
fi
[ $# -ge 4 ] || usage_error "takes FVPACK DIR LOADER.efi PAYLOAD.efi [GUID=FILE...]"
fvpack=$1 dir=$2 loader=$3 payload=$4
shift 4
[ -x "$fvpack" ] || { echo "FAIL: $script: no FvPack at $fvpack; build the FvPack target first" >&2; exit 1; }
mkdir -p "$dir"
"$fvpack" --output "$dir/Launch.fv" --name "$LAUNCH_VOLUME_NAME" \
  "$LOADER_FILE_GUID=$loader" "$PAYLOAD_FILE_GUID=$payload" "$@"
"$fvpack" --output "$dir/NoPayload.fv" --erase-polarity 0 "$LOADER_FILE_GUID=$loader"
