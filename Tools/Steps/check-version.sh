#!/usr/bin/env bash
# Checks that a release is one version everywhere: the image version in
# IMAGE's PE header (MajorImageVersion.MinorImageVersion, as llvm-readobj
# reads it) is VERSION's MAJOR.MINOR, CHANGELOG.md's newest entry is
# VERSION, the README and docs/Integration.md name VERSION, and so do the
# EDK II package's binary INFs (VERSION_STRING), its FDF includes' VERSION
# sections and its DEC (PACKAGE_VERSION, MAJOR.MINOR).
#
# Usage: Tools/Steps/check-version.sh IMAGE VERSION
#   VERSION  MAJOR.MINOR.PATCH, the build's own (CMakeLists.txt, project())
# ctest runs it as ReleaseVersion with the build's image and version.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"

[ $# -eq 2 ] || usage_error "needs IMAGE and VERSION"
image=$1 version=$2
[[ $version =~ ^([0-9]+)\.([0-9]+)\.[0-9]+$ ]] || usage_error "VERSION must be MAJOR.MINOR.PATCH, not '$version'"
major=${BASH_REMATCH[1]} minor=${BASH_REMATCH[2]}
[ -f "$image" ] || { echo "$script: no image at $image; build CorvaneLoader first" >&2; exit 1; }
pe_headers "$image"

failures=()
field() { echo "$headers" | awk -v key="$1:" '$1 == key { print $2; exit }'; }
header_version="$(field MajorImageVersion).$(field MinorImageVersion)"
echo "$image: image version $header_version in its PE header"
[ "$header_version" = "$major.$minor" ] ||
  failures+=("$image carries image version $header_version, not $major.$minor (from $version)")

newest=$(sed -n 's/^## \([0-9][0-9.]*\)\b.*/\1/p' "$root/CHANGELOG.md" 2>/dev/null | head -1)
[ "$newest" = "$version" ] ||
  failures+=("CHANGELOG.md's newest entry is '${newest:-none}', not $version")
for doc in README.md docs/Integration.md; do
  grep -qF "$version" "$root/$doc" || failures+=("$doc does not name version $version")
done
# The package's files are CRLF; "KEY = VALUE" or "KEY = "VALUE"" lines.
package_value() {
  tr -d '\r' <"$root/CorvaneLoaderPkg/$2" | sed -n "s/^ *$1 *= *\"\{0,1\}\([^\"]*\)\"\{0,1\} *\$/\1/p"
}
for inf in Loader/CorvaneLoader.inf PcdTokens/CorvanePcdTokens.inf; do
  value=$(package_value VERSION_STRING "$inf")
  [ "$value" = "$version" ] || failures+=("CorvaneLoaderPkg/$inf's VERSION_STRING is '$value', not $version")
done
for fdf in CorvaneLoader.fdf.inc CorvanePcdTokens.fdf.inc; do
  value=$(package_value "SECTION VERSION" "$fdf")
  [ "$value" = "$version" ] || failures+=("CorvaneLoaderPkg/$fdf's VERSION section is '$value', not $version")
done
value=$(package_value PACKAGE_VERSION CorvaneLoaderPkg.dec)
[ "$value" = "$major.$minor" ] || failures+=("CorvaneLoaderPkg/CorvaneLoaderPkg.dec's PACKAGE_VERSION is '$value', not $major.$minor")

if [ ${#failures[@]} -gt 0 ]; then
  printf 'FAIL: %s\n' "${failures[@]}"
  exit 1
fi
echo "version $version: the image's header, CHANGELOG.md, README.md, docs/Integration.md and CorvaneLoaderPkg agree"
