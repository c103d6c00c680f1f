#!/usr/bin/env bash
# Tools/check-board-image.sh on the EDK II test platform's builds (the
# directories Tools/edk2-platform.sh --out writes, OVMF_CODE.fd and
# OVMF_VARS.fd): with the provider, both copies run and the provider's
# settings are found (exit 0); the control, without tokens 831-833, has
# them named missing (exit 1); the bare build has no loader (exit 1).
#
# Usage: Tools/BoardImage/Test/check-board-image-edk2.sh --debug DIR --control DIR --bare DIR
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"
[ $# -eq 6 ] && [ "$1" = --debug ] && [ "$3" = --control ] && [ "$5" = --bare ] ||
  usage_error "takes --debug DIR --control DIR --bare DIR"
debug=$2 control=$4 bare=$6
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0
expect() {
  local name=$1 status=$2 regex=$3 dir=$4 got=0
  "$root/Tools/check-board-image.sh" "$dir/OVMF_CODE.fd" --vars "$dir/OVMF_VARS.fd" >"$out" 2>&1 || got=$?
  if [ "$got" = "$status" ] && grep -Eq -- "$regex" "$out"; then
    echo "ok   $name: exit $got, $(grep -Em1 -- "$regex" "$out" | cut -c1-160)"
  else
    echo "FAIL $name: exit $got (wanted $status), no line matching '$regex' in:"
    sed 's/^/       /' "$out"
    failed=1
  fi
}
expect "the platform with the provider" 0 "^ok tokens: 831-833 served by the provider file 2C7D9E41-6A3B-4F15-9E82-B04D1C6A7F53 .*PcdLoaderSetting831-833" "$debug"
expect "the platform's two copies" 0 "^ok payload: .* of volume #3 3A9F6C2E-71D4-4B8A-9E05-C4B2D81F6A97 .* beside the loader" "$debug"
expect "the control" 1 "^error tokens: token 831 is missing \(the PCD databases number [0-9]+ tokens\) and no provider" "$control"
expect "the bare build" 1 "^error loader: no loader file B08B403D-827F-4500-861C-17E200548B63 in any volume" "$bare"
exit "$failed"
