#!/usr/bin/env bash
# Tools/Steps/check-reproducible.sh in a tree without .git, as a source
# tarball unpacks: a tree of the step, lib.sh, a source file and a build
# tree (a directory with a CMakeCache.txt), with a stand-in cmake on PATH
# that "builds" Probe.efi from the copy's source file and fails when the
# copy holds .git or the build tree. The step builds both copies and finds
# them identical; with the stand-in putting the copy's own path into the
# image, it finds them different and fails.
#
# Usage: Test/Scripts/reproducible-tarball.sh
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/Tools/Steps/lib.sh"
no_arguments "$@"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/unpacked
mkdir -p "$tree/Tools/Steps" "$tree/build" "$tree/stubs"
cp "$root/Tools/Steps/lib.sh" "$root/Tools/Steps/check-reproducible.sh" "$tree/Tools/Steps/"
echo "the source as it stands" >"$tree/probe.txt"
touch "$tree/build/CMakeCache.txt"
cat >"$tree/stubs/cmake" <<'STUB'
#!/bin/sh
if [ "$1" = -S ]; then
  [ ! -e "$2/.git" ] && [ ! -e "$2/build" ] || { echo "the copy $2 holds .git or the build tree" >&2; exit 1; }
  mkdir -p "$4" && echo "$2" >"$4/source"
else
  source=$(cat "$2/source")
  { cat "$source/probe.txt"; [ -z "${EMBED_PATH:-}" ] || echo "$source"; } >"$2/Probe.efi"
fi
STUB
chmod +x "$tree/stubs/cmake"

failed=0
# check TITLE STATUS TEXT [VAR=VALUE...]
check() {
  local title=$1 expected=$2 text=$3 output status=0
  shift 3
  output=$(env PATH="$tree/stubs:$PATH" "$@" "$tree/Tools/Steps/check-reproducible.sh" 2>&1) || status=$?
  if [ "$status" = "$expected" ] && grep -qF -- "$text" <<<"$output"; then
    echo "ok: $title: exit $status, \"$text\""
  else
    echo "FAIL: $title: exit $status (expected $expected with \"$text\"); it said: $output"
    failed=$((failed + 1))
  fi
}
check "from a tree without .git" 0 "identical: Probe.efi"
check "an image that names its place" 1 "DIFFERENT: Probe.efi" EMBED_PATH=1
exit "$failed"
