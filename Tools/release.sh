#!/usr/bin/env bash
# Makes a release: the EDK II package CorvaneLoaderPkg with its binaries, as
# DIR/CorvaneLoaderPkg-VERSION.tar.gz (one top folder, CorvaneLoaderPkg/),
# and DIR/SHA256SUMS, which `sha256sum -c SHA256SUMS` in DIR reads.
#
# Usage: Tools/release.sh --out DIR [--allow-dirty]
#
# --out DIR      where the two files go (DIR is made when missing; files of
#                those names there are replaced)
# --allow-dirty  for trying it out: builds the working tree as it stands,
#                uncommitted changes and files git does not ignore included,
#                and marks the version VERSION-dirty when there are any
#
# A release is of a commit: it is built from HEAD's files alone (git
# archive into a temporary folder), and a working tree with uncommitted
# changes is refused with their names. VERSION is CMakeLists.txt's
# project(VERSION). Only the images the package ships are built
# (CorvaneLoader, CorvanePcdTokens), and the loader must pass the image
# checks (Tools/Steps/check-image.sh); the package gets them with their
# linker maps (link.exe's format), Binaries.sha256 (one line per .efi, for
# `sha256sum -c` inside the package), each binary's version and SHA-256 in
# its README, and the version in its INFs and FDF includes.
#
# The tarball is the same bytes from any checkout of the same commit: names
# sorted, every time the commit's (SOURCE_DATE_EPOCH, given to the build
# too), owner and group 0, modes 0644 and 0755, gzip without a name or
# time. The images are the same bytes with the reference toolchain, Debian
# 12's clang 14.0.6 and lld 14.0.6; with another the script says so and
# marks the version VERSION-clangX.Y.Z-lldX.Y.Z (after -dirty, when both
# apply).
#
# Settings (environment): CORVANE_JOBS (build jobs).
# Exit status 2 for a bad argument, 1 for a tree it will not release (no
# git checkout, uncommitted changes) or a failed build; nothing is written
# then.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/Tools/Steps/lib.sh"

out= allow_dirty=no
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) print_help; exit 0 ;;
    --allow-dirty) allow_dirty=yes; shift ;;
    --out)
      [ $# -ge 2 ] && [ -n "$2" ] || usage_error "$1 needs a value, not an empty one"
      out=$2; shift 2 ;;
    *) usage_error "unknown argument '$1'" ;;
  esac
done
[ -n "$out" ] || usage_error "no --out given"
[ ! -e "$out" ] || [ -d "$out" ] || usage_error "--out $out is not a directory"

fail() {
  echo "$script: $*" >&2
  exit 1
}

reference_toolchain="clang 14.0.6 and lld 14.0.6"

# ---- What is released: a commit, or with --allow-dirty the working tree ----
git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1 &&
  [ "$(git -C "$root" rev-parse --show-toplevel)" = "$root" ] ||
  fail "$root is not a git checkout: a release is of a commit, so it is made from a clone of the project, not from a copy of its files"
commit=$(git -C "$root" rev-parse --verify --quiet HEAD) ||
  fail "$root has no commit yet: a release is of a commit"
changes=$(git -C "$root" status --porcelain --untracked-files=all)
if [ -n "$changes" ] && [ "$allow_dirty" = no ]; then
  {
    echo "$script: the working tree has uncommitted changes, and a release is of a commit; commit them (or try it out with --allow-dirty):"
    sed 's/^...//; s/^/  /' <<<"$changes"
  } >&2
  exit 1
fi

version=$(sed -n 's/^project(CorvaneLoader VERSION \([0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*\) .*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "CMakeLists.txt has no project(CorvaneLoader VERSION MAJOR.MINOR.PATCH ...) line"
[ -z "$changes" ] || version=$version-dirty
epoch=$(git -C "$root" log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH=$epoch

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source_tree=$work/source
mkdir -p "$source_tree"
if [ -z "$changes" ]; then
  git -C "$root" archive --format=tar "$commit" | tar -x -C "$source_tree"
else
  copy_checkout "$source_tree"
fi

# ---- The images the package ships ----
binary=$work/build
say "building CorvaneLoader and CorvanePcdTokens from $([ -z "$changes" ] && echo "commit ${commit:0:12}" || echo "the working tree (uncommitted changes)")"
cmake_generator "$binary"
if ! { cmake -S "$source_tree" -B "$binary" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF &&
       cmake --build "$binary" -j"$jobs" --target CorvaneLoader CorvanePcdTokens; } >"$work/build.log" 2>&1; then
  tail -20 "$work/build.log" >&2
  fail "building the images failed"
fi

# A loader that fails the image checks (its size budget, sections, flags)
# is not shipped.
if ! bash "$source_tree/Tools/Steps/check-image.sh" "$binary/CorvaneLoader.efi" "$(<"$binary/CorvaneLoader.budget")" \
       >"$work/check-image.log" 2>&1; then
  tail -20 "$work/check-image.log" >&2
  fail "the loader fails the image checks (Tools/Steps/check-image.sh)"
fi

# The toolchain the build found (cmake/EfiApplication.cmake).
cached() { sed -n "s/^$1:[A-Z]*=//p" "$binary/CMakeCache.txt"; }
clang_version=$("$(cached EFI_CLANG)" --version | sed -n 's/.*clang version \([0-9][0-9.]*\).*/\1/p' | head -1)
lld_version=$("$(cached EFI_LLD_LINK)" --version | sed -n 's/.*LLD \([0-9][0-9.]*\).*/\1/p' | head -1)
if [ "clang $clang_version and lld $lld_version" != "$reference_toolchain" ]; then
  say "the images are built with clang ${clang_version:-of unknown version} and lld ${lld_version:-of unknown version}, not the reference $reference_toolchain (Debian 12's): their bytes differ from the release's, so the version is marked"
  version=$version-clang${clang_version:-unknown}-lld${lld_version:-unknown}
fi

# ---- The package ----
stage=$work/stage
package=$stage/CorvaneLoaderPkg
mkdir -p "$stage"
cp -R "$source_tree/CorvaneLoaderPkg" "$package"
cp "$binary/CorvaneLoader.efi" "$package/Loader/CorvaneLoader.efi"
cp "$binary/CorvaneLoader.link.map" "$package/Loader/CorvaneLoader.map"
cp "$binary/CorvanePcdTokens.efi" "$package/PcdTokens/CorvanePcdTokens.efi"
cp "$binary/CorvanePcdTokens.link.map" "$package/PcdTokens/CorvanePcdTokens.map"
binaries=(Loader/CorvaneLoader.efi PcdTokens/CorvanePcdTokens.efi)

# The version the package's files carry (the committed ones name the plain
# one, Tools/Steps/check-version.sh), marked where the release is.
plain=${version%%-*}
if [ "$version" != "$plain" ]; then
  sed -i "s/^\(  VERSION_STRING  *= \)$plain\r\$/\1$version\r/" "$package"/Loader/CorvaneLoader.inf "$package"/PcdTokens/CorvanePcdTokens.inf
  sed -i "s/^\(  SECTION VERSION = \"\)$plain\"\r\$/\1$version\"\r/" "$package"/*.fdf.inc
fi

# Binaries.sha256 and the README's table, CRLF as the package's other files.
(cd "$package" && sha256sum "${binaries[@]}") | sed 's/$/\r/' >"$package/Binaries.sha256"
table=$work/binaries.md
{
  printf '| Binary | Version | Bytes | SHA-256 |\r\n| --- | --- | --- | --- |\r\n'
  for file in "${binaries[@]}"; do
    printf '| `%s` | %s | %s | `%s` |\r\n' "$file" "$version" "$(stat -c %s "$package/$file")" "$(sha256sum "$package/$file" | cut -d' ' -f1)"
  done
} >"$table"
awk -v table="$table" '
  /^<!-- binaries -->\r$/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
  /^<!-- \/binaries -->\r$/ { skip = 0 }
  !skip { print }' "$package/README.md" >"$work/README.md"
grep -q '^| `Loader/CorvaneLoader.efi`' "$work/README.md" ||
  fail "CorvaneLoaderPkg/README.md has no <!-- binaries --> ... <!-- /binaries --> lines for the binaries' table"
cp "$work/README.md" "$package/README.md"

# ---- The tarball and its checksum ----
name=CorvaneLoaderPkg-$version.tar.gz
# Modes as a checkout's umask and the linker's would not give them.
find "$package" -type d -exec chmod 0755 {} + && find "$package" -type f -exec chmod 0644 {} +
tar -C "$stage" --sort=name --format=gnu --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
  -cf - CorvaneLoaderPkg | gzip -n -9 >"$work/$name"
(cd "$work" && sha256sum "$name") >"$work/SHA256SUMS"

mkdir -p "$out" 2>/dev/null || fail "--out $out cannot be made"
cp "$work/$name" "$work/SHA256SUMS" "$out/"
say "wrote $out/$name ($(stat -c %s "$out/$name") bytes) and $out/SHA256SUMS"
sed 's/^/  /' "$work/SHA256SUMS"
(cd "$package" && sha256sum "${binaries[@]}") | sed 's/^/  /'
