#!/usr/bin/env bash
# Whether the lines docs/Integration.md tells a board to add are the lines
# the EDK II test platform adds (Test/Edk2/Platform/Lines, which
# Tools/edk2-platform.sh puts into OVMF's files): each code block marked
# "<!-- integration-lines: NAME -->" is the file Lines/NAME, byte for byte,
# and every file of Lines but the test platform's own (test-*) is shown.
#
# Usage: Test/Edk2/check-doc-lines.sh [DOC]   (default docs/Integration.md)
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"
doc=${1:-$root/docs/Integration.md}
[ -f "$doc" ] || { echo "$script: no such file: $doc" >&2; exit 1; }
lines=$root/Test/Edk2/Platform/Lines

# block NAME: the code block after the marker NAME in the doc.
block() {
  awk -v marker="<!-- integration-lines: $1 -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }
    found == 1 && !/^```/ { exit 1 }
    END { if (found != 2) exit 1 }' "$doc"
}

failures=0
for file in "$lines"/*; do
  name=${file##*/}
  [[ $name != test-* ]] || continue
  if ! shown=$(block "$name"); then
    echo "FAIL $name: ${doc#"$root/"} has no code block marked '<!-- integration-lines: $name -->'"
    failures=$((failures + 1))
  elif [ "$shown" != "$(cat "$file")" ]; then
    echo "FAIL $name: the block ${doc#"$root/"} shows is not what the test platform adds:"
    diff <(printf '%s\n' "$shown") "$file" | head -10 || true
    failures=$((failures + 1))
  else
    echo "ok   $name: $(wc -l <"$file") line(s), as the test platform adds them"
  fi
done
for name in $(sed -n 's/^<!-- integration-lines: \(.*\) -->$/\1/p' "$doc"); do
  [ -f "$lines/$name" ] || { echo "FAIL ${doc#"$root/"} marks a block '$name' the test platform does not add"; failures=$((failures + 1)); }
done
[ "$failures" = 0 ] || exit 1
