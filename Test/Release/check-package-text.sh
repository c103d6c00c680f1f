#!/usr/bin/env bash
# Checks that every text file of an EDK II package folder keeps EDK II's
# conventions: CRLF at the end of every line (the last one too), no UTF-8
# byte order mark, an "@file" line in its header (the first 5 lines) and a
# "SPDX-License-Identifier: BSD-2-Clause-Patent" line. Every file is text but
# what a release adds: the images (*.efi), the linker maps (*.map) and
# Binaries.sha256 (sha256sum's own format, read by sha256sum -c).
#
# Usage: Test/Release/check-package-text.sh DIR
# Prints one line per fault ("FILE: what is wrong") and exits 1 when there
# is any, 0 with a count of the files checked otherwise; 2 for a bad
# argument.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../Tools/Steps/lib.sh"
answer_help "$@"
[ $# -eq 1 ] || usage_error "needs the package's folder"
[ -d "$1" ] || usage_error "$1 is not a directory"

faults=0 checked=0
fault() {
  echo "$1: $2"
  faults=$((faults + 1))
}
while IFS= read -r -d '' file; do
  name=${file#"$1"/}
  case $name in *.efi | *.map | Binaries.sha256 | */Binaries.sha256) continue ;; esac
  checked=$((checked + 1))
  if [ ! -s "$file" ]; then
    fault "$name" "empty"
    continue
  fi
  [ "$(head -c 3 "$file" | od -An -tx1 | tr -d ' ')" != efbbbf ] || fault "$name" "starts with a byte order mark"
  # Lines are counted by their LF; each must have its CR, and no CR may
  # stand elsewhere.
  lines=$(tr -cd '\n' <"$file" | wc -c)
  crlf=$(grep -c $'\r$' "$file" || true)
  crs=$(tr -cd '\r' <"$file" | wc -c)
  [ "$lines" -eq "$crlf" ] || fault "$name" "$((lines - crlf)) of its $lines lines end in LF alone"
  [ "$crs" -eq "$crlf" ] || fault "$name" "$((crs - crlf)) CR not followed by LF"
  [ "$(tail -c 1 "$file" | od -An -tx1 | tr -d ' ')" = 0a ] || fault "$name" "its last line has no line end"
  head -n 5 "$file" | grep -q '@file' || fault "$name" "no @file in its header (first 5 lines)"
  grep -q $'^[#/* ]*SPDX-License-Identifier: BSD-2-Clause-Patent\r$' "$file" ||
    fault "$name" "no 'SPDX-License-Identifier: BSD-2-Clause-Patent' line"
done < <(find "$1" -type f -print0 | sort -z)

if [ "$faults" -gt 0 ]; then
  exit 1
fi
[ "$checked" -gt 0 ] || { echo "$1 holds no text file"; exit 1; }
echo "$checked text files in $1: CRLF, no byte order mark, @file, SPDX line"
