#!/usr/bin/env bash
# Whether an EDK II build left its tree as it was: a listing of the tree
# (every entry's type, mode, size, time and link target, and sha256sum of
# every file) recorded before the builds and compared after them.
#
# Usage: Test/Edk2/check-tree.sh --record|--compare LISTING --edk2-version VERSION
#
# --record LISTING   writes the listing of the tree of Debian's edk2 source
#                    VERSION (fetched into the cache by
#                    Tools/edk2-platform.sh --fetch-only when missing)
# --compare LISTING  lists the tree again and fails on any difference
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/Tools/Steps/lib.sh"

mode= listing= version=
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) print_help; exit 0 ;;
    --record|--compare|--edk2-version)
      [ $# -ge 2 ] && [ -n "$2" ] || usage_error "$1 needs a value"
      case "$1" in
        --edk2-version) version=$2 ;;
        *) mode=${1#--} listing=$2 ;;
      esac
      shift 2 ;;
    *) usage_error "unknown argument '$1'" ;;
  esac
done
[ -n "$mode" ] || usage_error "give --record or --compare"
[ -n "$version" ] || usage_error "no --edk2-version given"

tree=$("$root/Tools/edk2-platform.sh" --fetch-only --edk2-version "$version")
list_tree() {
  (cd "$tree" &&
    find . -printf '%y %m %s %T@ %p -> %l\n' | LC_ALL=C sort &&
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
}
if [ "$mode" = record ]; then
  mkdir -p "$(dirname "$listing")"
  list_tree >"$listing"
  echo "recorded $(grep -c '^f ' "$listing") files of $tree in $listing"
  exit 0
fi
[ -f "$listing" ] || { echo "$script: no listing $listing (--record makes it)" >&2; exit 1; }
if differences=$(list_tree | diff "$listing" - ); then
  echo "ok   $tree: its $(grep -c '^f ' "$listing") files and every entry's type, mode, size and time are as they were"
else
  echo "FAIL $tree changed under the builds:"
  head -20 <<<"$differences"
  exit 1
fi
