#!/usr/bin/env bash
# Tests of the release and of the package's text files, by group:
#   text-faults  Test/Release/check-package-text.sh on files that each break
#                one convention (and on a clean folder)
#   refusals     Tools/release.sh on a tree with uncommitted changes and on
#                files without .git: the exit status, the message (the
#                changed files named), and nothing written (its bad
#                arguments are among Test/Scripts/bad-inputs.sh's cases)
#   package      a release unpacked: SHA256SUMS and Binaries.sha256 read by
#                sha256sum -c, the tarball's names, owners, times and gzip
#                header, the package's text files, the README's figures,
#                the maps
#   marks        --allow-dirty and a toolchain other than the reference:
#                the version in the tarball's name and in the package
# Each release is made from a fixture repository: this checkout's files as
# they stand (what git does not ignore), committed at a fixed time, so that
# the tests try the working tree's release.sh and package.
#
# Usage: Test/Release/release-tests.sh GROUP
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"
[ $# -eq 1 ] || usage_error "needs a group: text-faults, refusals, package or marks"
group=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() { # check DESCRIPTION COMMAND...: one case
  if "${@:2}"; then
    passed=$((passed + 1))
  else
    echo "FAIL: $1"
    failed=$((failed + 1))
  fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# The fixed commit time of the fixture repositories: 2026-12-24 00:00 UTC.
fixture_epoch=1798070400
# fixture_repo DIR: this checkout's files, committed once in a new
# repository at DIR.
fixture_repo() {
  copy_checkout "$1"
  git -C "$1" init -q
  git -C "$1" add -A
  GIT_AUTHOR_DATE=@$fixture_epoch GIT_COMMITTER_DATE=@$fixture_epoch \
    git -C "$1" -c user.name=Fixture -c user.email=fixture@example.invalid commit -qm fixture
}

version=$(sed -n 's/^project(CorvaneLoader VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")

# ---- text-faults ----
# crlf TEXT: TEXT with each LF made CRLF.
crlf() { printf '%s' "$1" | sed 's/$/\r/'; }
text_faults() {
  local good=$'## @file\n#  A file.\n#\n#  SPDX-License-Identifier: BSD-2-Clause-Patent\n##\n\n[Defines]\n'
  local cases=(
    # file name | how it is written | the fault's message
    "Lf.inf|lf|lines end in LF alone"
    "Bom.dec|bom|byte order mark"
    "NoHeader.dsc|no-file|no @file"
    "NoLicence.c|no-spdx|no 'SPDX-License-Identifier"
    "Mixed.h|mixed|1 of its 8 lines end in LF alone"
    "NoEnd.fdf.inc|no-end|its last line has no line end"
    "LoneCr.txt|lone-cr|CR not followed by LF"
  )
  local row name how message folder output status
  for row in "${cases[@]}"; do
    IFS='|' read -r name how message <<<"$row"
    folder=$work/$name
    mkdir -p "$folder"
    crlf "$good" >"$folder/Good.inf"
    case $how in
      lf) printf '%s' "$good" >"$folder/$name" ;;
      bom) { printf '\xef\xbb\xbf'; crlf "$good"; } >"$folder/$name" ;;
      no-file) crlf "${good/@file/}" >"$folder/$name" ;;
      no-spdx) crlf "${good/SPDX-License-Identifier: BSD-2-Clause-Patent/Licence: see elsewhere}" >"$folder/$name" ;;
      mixed) { crlf "$good"; printf 'Last = 1\n'; } >"$folder/$name" ;;
      no-end) { crlf "$good"; printf 'Last = 1'; } >"$folder/$name" ;;
      lone-cr) { crlf "$good"; printf 'A = 1\rB = 2\r\n'; } >"$folder/$name" ;;
    esac
    status=0
    output=$("$root/Test/Release/check-package-text.sh" "$folder" 2>&1) || status=$?
    check "$name: exit 1 naming the fault '$message', not $status: $output" \
      test "$status" -eq 1 -a "${output#*"$name: "*"$message"}" != "$output"
    check "$name: only $name is named: $output" test "$(grep -c '^Good.inf:' <<<"$output")" -eq 0
  done
  # What a release adds is not held to the conventions; the rest is.
  folder=$work/clean
  mkdir -p "$folder/Loader"
  crlf "$good" >"$folder/Loader/A.inf"
  printf 'MZ\n' >"$folder/Loader/A.efi"
  printf ' A\n' >"$folder/Loader/A.map"
  printf '%064d  Loader/A.efi\n' 0 >"$folder/Binaries.sha256"
  check "a clean folder with a release's binaries passes" "$root/Test/Release/check-package-text.sh" "$folder"
}

# ---- refusals ----
# refused DESCRIPTION STATUS MESSAGE DIRECTORY ARGUMENTS...: release.sh run
# in DIRECTORY exits with STATUS, says MESSAGE (a grep -E pattern) on
# stderr, and writes nothing: no --out folder, no file in it.
refused() {
  local description=$1 expected=$2 message=$3 directory=$4 status=0 output
  shift 4
  rm -rf "$work/out"
  output=$(cd "$directory" && bash Tools/release.sh "$@" 2>&1 >/dev/null) || status=$?
  check "$description: exit $expected, not $status" test "$status" -eq "$expected"
  check "$description: says /$message/, not: $output" grep -Eq -- "$message" <<<"$output"
  check "$description: writes nothing" test ! -e "$work/out"
}
refusals() {
  local repo=$work/repo plain=$work/plain
  fixture_repo "$repo"

  # Uncommitted changes: a changed file, a new one, a deleted one.
  printf 'changed\r\n' >>"$repo/CorvaneLoaderPkg/README.md"
  printf 'new\n' >"$repo/Tools/new-tool.sh"
  rm "$repo/CorvaneLoaderPkg/License.txt"
  refused "a tree with uncommitted changes" 1 "uncommitted changes" "$repo" --out "$work/out"
  local names
  names=$(cd "$repo" && bash Tools/release.sh --out "$work/out" 2>&1 >/dev/null || true)
  for file in CorvaneLoaderPkg/README.md Tools/new-tool.sh CorvaneLoaderPkg/License.txt; do
    check "the refusal names $file: $names" grep -qx "  $file" <<<"$names"
  done

  # The files without their repository.
  mkdir -p "$plain"
  git -C "$root" ls-files -z | (cd "$root" && tar --null -T - -cf -) | tar -x -C "$plain"
  refused "files without .git" 1 "is not a git checkout: a release is of a commit" "$plain" --out "$work/out"
}

# ---- package ----
package() {
  local repo=$work/repo out=$work/out name status=0 listing unpacked=$work/unpacked
  fixture_repo "$repo"
  (cd "$repo" && bash Tools/release.sh --out "$out") >"$work/release.log" 2>&1 || status=$?
  check "release.sh exits 0, not $status: $(tail -5 "$work/release.log")" test "$status" -eq 0
  [ "$status" -eq 0 ] || return 0
  name=CorvaneLoaderPkg-$version.tar.gz
  check "--out holds $name and SHA256SUMS alone: $(ls "$out")" test "$(ls "$out" | paste -sd' ')" = "$name SHA256SUMS"
  check "sha256sum -c SHA256SUMS reads it" bash -c "cd '$out' && sha256sum --strict -c SHA256SUMS"

  listing=$(tar --numeric-owner --full-time -tvzf "$out/$name")
  check "every name is under CorvaneLoaderPkg/" test -z "$(tar -tzf "$out/$name" | grep -v '^CorvaneLoaderPkg/')"
  check "names sorted" cmp -s <(tar -tzf "$out/$name") <(tar -tzf "$out/$name" | LC_ALL=C sort)
  check "owner and group 0 everywhere" test -z "$(awk '$2 != "0/0"' <<<"$listing")"
  check "every time the commit's" test -z "$(awk -v time="$(date -u -d @$fixture_epoch '+%Y-%m-%d %H:%M:%S')" '$4 " " $5 != time' <<<"$listing")"
  check "modes 0644 and 0755" test -z "$(awk '$1 != "-rw-r--r--" && $1 != "drwxr-xr-x"' <<<"$listing")"
  # gzip's header: FLG (byte 3) without FNAME, MTIME (bytes 4 to 7) zero.
  check "gzip header without name or time" test "$(od -An -tx1 -j3 -N5 "$out/$name" | tr -d ' ')" = 0000000000

  mkdir -p "$unpacked"
  tar -xzf "$out/$name" -C "$unpacked"
  local pkg=$unpacked/CorvaneLoaderPkg
  check "sha256sum -c Binaries.sha256 reads it inside the package" bash -c "cd '$pkg' && sha256sum --strict -c Binaries.sha256"
  check "Binaries.sha256 lists every .efi of the package" \
    test "$(cd "$pkg" && find . -name '*.efi' | sed 's|^\./||' | sort | paste -sd' ')" = \
         "$(tr -d '\r' <"$pkg/Binaries.sha256" | awk '{ print $2 }' | sort | paste -sd' ')"
  check "the package's text files keep EDK II's conventions" "$root/Test/Release/check-package-text.sh" "$pkg"
  local file digest
  for file in Loader/CorvaneLoader.efi PcdTokens/CorvanePcdTokens.efi; do
    digest=$(sha256sum "$pkg/$file" | cut -d' ' -f1)
    check "README names $file's version, size and SHA-256" \
      grep -qF "| \`$file\` | $version | $(stat -c %s "$pkg/$file") | \`$digest\` |" "$pkg/README.md"
  done
  for file in Loader/CorvaneLoader.map PcdTokens/CorvanePcdTokens.map; do
    check "$file is a link.exe map with the preferred base" grep -q '^ Preferred load address is 0000000140000000' "$pkg/$file"
  done
  check "the loader's map gives its entry point" grep -Eq '^ 0001:[0-9a-f]{8} +LoaderEntryPoint +00000001400[0-9a-f]{5} ' "$pkg/Loader/CorvaneLoader.map"
  for file in Loader/CorvaneLoader.inf PcdTokens/CorvanePcdTokens.inf; do
    check "$file's VERSION_STRING is $version" grep -q "^  VERSION_STRING  *= $version"$'\r$' "$pkg/$file"
  done
}

# ---- marks ----
marks() {
  local repo=$work/repo out status
  fixture_repo "$repo"
  printf 'A line of the working tree.\r\n' >>"$repo/CorvaneLoaderPkg/README.md"
  out=$work/dirty status=0
  (cd "$repo" && bash Tools/release.sh --out "$out" --allow-dirty) >"$work/dirty.log" 2>&1 || status=$?
  check "--allow-dirty exits 0, not $status: $(tail -5 "$work/dirty.log")" test "$status" -eq 0
  check "--allow-dirty names the tarball $version-dirty" test -f "$out/CorvaneLoaderPkg-$version-dirty.tar.gz"
  mkdir -p "$work/dirty-unpacked"
  tar -xzf "$out/CorvaneLoaderPkg-$version-dirty.tar.gz" -C "$work/dirty-unpacked" 2>/dev/null || true
  local pkg=$work/dirty-unpacked/CorvaneLoaderPkg
  check "--allow-dirty takes the working tree's files" grep -q 'A line of the working tree' "$pkg/README.md"
  check "--allow-dirty marks the INFs" grep -q "^  VERSION_STRING  *= $version-dirty"$'\r$' "$pkg/Loader/CorvaneLoader.inf" "$pkg/PcdTokens/CorvanePcdTokens.inf"
  check "--allow-dirty marks the VERSION sections" test "$(grep -l "SECTION VERSION = \"$version-dirty\""$'\r$' "$pkg"/*.fdf.inc | wc -l)" -eq 2
  check "--allow-dirty marks the README's figures" grep -qF "| \`Loader/CorvaneLoader.efi\` | $version-dirty |" "$pkg/README.md"

  # Another clang: a clang++ in front of the real one that gives another
  # version and compiles the same.
  git -C "$repo" checkout -q -- .
  local real
  real=$(command -v clang++ || command -v clang++-14)
  mkdir -p "$work/bin"
  printf '#!/bin/sh\ncase "$*" in *--version*) echo "Debian clang version 15.0.7"; echo "Target: x86_64-pc-linux-gnu"; exit 0 ;; esac\nexec %s "$@"\n' "$real" >"$work/bin/clang++"
  chmod +x "$work/bin/clang++"
  out=$work/other status=0
  (cd "$repo" && PATH=$work/bin:$PATH bash Tools/release.sh --out "$out") >"$work/other.log" 2>&1 || status=$?
  check "another toolchain exits 0, not $status: $(tail -5 "$work/other.log")" test "$status" -eq 0
  check "another toolchain is said: $(cat "$work/other.log")" grep -q "built with clang 15.0.7 and lld .*, not the reference clang 14.0.6 and lld 14.0.6" "$work/other.log"
  check "another toolchain marks the version: $(ls "$out" 2>&1)" test -f "$out/CorvaneLoaderPkg-$version-clang15.0.7-lld14.0.6.tar.gz"
}

case $group in
  text-faults) text_faults ;;
  refusals) refusals ;;
  package) package ;;
  marks) marks ;;
  *) usage_error "unknown group '$group'" ;;
esac
finish
