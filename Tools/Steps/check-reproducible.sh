#!/usr/bin/env bash
# Builds the EFI images twice, each from a copy of this tree as it stands
# (a git checkout or an unpacked source tarball alike; without .git and
# without build trees, any directory with a CMakeCache.txt) in a different
# directory (different names and depths, different build directory names),
# and fails unless every image is byte-identical in both. In a git
# checkout it then makes the release (Tools/release.sh, which is of a
# commit: HEAD) in two clones and fails unless the two tarballs are; an
# unpacked source tarball has no commit to release, and says so. A
# timestamp, a build path or any other trace of where and when an image
# was built shows up here as a difference.
# Usage: Tools/Steps/check-reproducible.sh
# Settings: CORVANE_JOBS (build jobs, default: the core count).
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
no_arguments "$@"

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# copy_tree TARGET: the tree at TARGET, without version control and build trees.
copy_tree() {
  local excluded=(--exclude=./.git) cache
  while IFS= read -r -d '' cache; do
    excluded+=("--exclude=./$(dirname -- "${cache#"$root/"}")")
  done < <(find "$root" -name .git -prune -o -name CMakeCache.txt -print0)
  mkdir -p "$1"
  tar -C "$root" "${excluded[@]}" -cf - . | tar -C "$1" -xf -
}

build() {
  local source=$1 binary=$2
  copy_tree "$source"
  cmake_generator "$binary"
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

# The release, of a commit: the same tarball from two clones of HEAD in
# different places (with another umask too).
if ! git -C "$root" rev-parse --verify -q HEAD >/dev/null 2>&1; then
  echo "release: not checked, $root is not a git checkout (a release is of a commit)"
  exit $status
fi
git clone --quiet --no-hardlinks "$root" "$work/clone-one/CorvaneLoader"
git clone --quiet --no-hardlinks "$root" "$work/second-place/deeper/clone-two"
(cd "$work/clone-one/CorvaneLoader" && umask 077 && bash Tools/release.sh --out "$work/release-one") >/dev/null
(cd "$work/second-place/deeper/clone-two" && bash Tools/release.sh --out "$work/release-two") >/dev/null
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
