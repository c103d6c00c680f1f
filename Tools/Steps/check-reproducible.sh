#!/usr/bin/env bash
# Builds the EFI images twice, each from a clean clone of this repository's
# HEAD in a different directory (different names and depths, different
# build directory names), and fails unless every image is byte-identical
# in both; then makes the release (Tools/release.sh) in each clone and
# fails unless the two tarballs are. A timestamp, a build path or any other
# trace of where and when an image was built shows up here as a difference.
# Usage: Tools/Steps/check-reproducible.sh (commit first: HEAD is what is built)
# Settings: CORVANE_JOBS (build jobs, default: the core count).
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
no_arguments "$@"

root=$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel 2>/dev/null) ||
  { echo "$script: $(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd) is not a git checkout; the check builds clones of its HEAD" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

build() {
  local source=$1 binary=$2
  git clone --quiet --no-hardlinks "$root" "$source"
  cmake -S "$source" -B "$binary" "${generator[@]}" -DCORVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$binary" -j"$jobs" >/dev/null
}

first_source=$work/one/CorvaneLoader
second_source=$work/second-place/deeper/down/checkout
build "$first_source" "$first_source/build"
sleep 2 # so that a clock-based timestamp would differ
build "$second_source" "$work/second-place/out-of-tree"

status=0
count=0
for first in "$first_source"/build/*.efi; do
  name=$(basename "$first")
  second=$work/second-place/out-of-tree/$name
  count=$((count + 1))
  if cmp -s "$first" "$second"; then
    echo "identical: $name $(sha256sum "$first" | cut -c1-16) ($(stat -c %s "$first") bytes)"
  else
    echo "DIFFERENT: $name"
    cmp -l "$first" "$second" | head -5
    status=1
  fi
done
[ "$count" -gt 0 ] || { echo "no EFI image was built" >&2; exit 1; }

# The release: the same tarball from both clones (with another umask too).
(cd "$first_source" && umask 077 && bash Tools/release.sh --out "$work/release-one") >/dev/null
(cd "$second_source" && bash Tools/release.sh --out "$work/release-two") >/dev/null
for first in "$work"/release-one/*; do
  name=$(basename "$first")
  if cmp -s "$first" "$work/release-two/$name"; then
    echo "identical: $name $(sha256sum "$first" | cut -c1-16) ($(stat -c %s "$first") bytes)"
  else
    echo "DIFFERENT: $name"
    status=1
  fi
done
exit $status
