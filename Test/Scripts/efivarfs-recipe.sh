#!/usr/bin/env bash
# docs/Integration.md's efivarfs recipe, the block after its
# "recipe: efivarfs" mark, run as it stands by Debian's /bin/sh (dash) in a
# scratch directory that stands in for /sys/firmware/efi/efivars: the files
# it writes must be the EFI variables' bytes, the 4 attribute bytes 07 00 00
# 00 (non-volatile, boot-service and runtime access) before the option's
# 86 bytes, and BootNext 0005 as 07 00 00 00 05 00.
#
# Usage: Test/Scripts/efivarfs-recipe.sh
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/Tools/Steps/lib.sh"
no_arguments "$@"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/efivars"
block=$(awk '/<!-- recipe: efivarfs -->/ { mark = 1; next }
             mark && /^ *```sh$/ { inside = 1; next }
             inside && /^ *```$/ { exit }
             inside { sub(/^  /, ""); print }' "$root/docs/Integration.md")
[ -n "$block" ] || { echo "FAIL: docs/Integration.md has no sh block after <!-- recipe: efivarfs -->"; exit 1; }
grep -q '^efivars=/sys/firmware/efi/efivars ' <<<"$block" ||
  { echo "FAIL: the recipe does not begin by naming /sys/firmware/efi/efivars"; exit 1; }
# 86 bytes standing for the option: 0x00 to 0x55.
printf "$(printf '\\%03o' $(seq 0 85))" >"$work/option.bin"
(cd "$work" && dash -c "${block/efivars=\/sys\/firmware\/efi\/efivars /efivars=$work/efivars }") 2>"$work/errors" ||
  { echo "FAIL: the recipe failed under dash:"; cat "$work/errors"; exit 1; }

global=8be4df61-93ca-11d2-aa0d-00e098032b8c
hex() { od -An -tx1 -v "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }
expected_option="07 00 00 00 $(for byte in $(seq 0 85); do printf '%02x ' "$byte"; done)"
failed=0
for check in "Boot0005-$global|${expected_option% }" "BootNext-$global|07 00 00 00 05 00"; do
  file=${check%%|*} bytes=${check#*|}
  if [ -f "$work/efivars/$file" ] && [ "$(hex "$work/efivars/$file")" = "$bytes" ]; then
    echo "ok: $file holds $(stat -c %s "$work/efivars/$file") bytes, as the variable's"
  else
    echo "FAIL: $file holds $( [ -f "$work/efivars/$file" ] && hex "$work/efivars/$file"), not $bytes"
    failed=1
  fi
done
exit "$failed"
