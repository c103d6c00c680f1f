#!/usr/bin/env bash
# Fetches third-party payloads for the OVMF tests and the demo from Debian's
# archive into the build directory, without installing anything:
#   kernel    the Linux kernel of the current linux-image-cloud-amd64, whose
#             vmlinuz is an x86-64 EFI application (the kernel's EFI stub)
#             taking its command line from its load options:
#             BUILD/payloads/vmlinuz
#   efitools  the EFI applications of the efitools package (HelloWorld.efi
#             and the key tools): BUILD/payloads/efitools/*.efi
# Tools/test.sh fetches both; Tools/demo.sh fetches one only when its
# --payload names a file here.
#
# Usage: Tools/fetch-payloads.sh [--build DIR] [kernel] [efitools]
#
# With no name, both. DIR defaults to $CORVANE_BUILD_DIR, else build/.
# Beside each payload NAME.source names the package and version it came
# from; a payload already fetched from the version the archive offers is
# kept, and then nothing is downloaded. Any failure ends with a message and
# a non-zero exit; a test whose payload is missing skips itself and names
# this command.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

source "$root/Tools/Steps/lib.sh"
answer_help "$@"
build=${CORVANE_BUILD_DIR:-$root/build}
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build)
      [ $# -ge 2 ] && [ -n "$2" ] || usage_error "--build needs a directory"
      build=$2
      shift 2 ;;
    kernel|efitools)
      names+=("$1")
      shift ;;
    -*) usage_error "unknown option '$1'" ;;
    *) usage_error "'$1' is not a payload: kernel or efitools (the build directory is given with --build)" ;;
  esac
done
[ ${#names[@]} -gt 0 ] || names=(kernel efitools)
cache=$build/payloads
KERNEL_METAPACKAGE=linux-image-cloud-amd64

fail() { echo "FAIL: fetch-payloads.sh: $*" >&2; exit 1; }

# A fresh machine may have no package lists yet.
update_package_lists() {
  echo "fetch-payloads.sh: apt knows no $1; updating the package lists"
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -q || fail "apt-get update failed"
  elif command -v sudo >/dev/null 2>&1; then
    sudo apt-get update -q || fail "sudo apt-get update failed"
  else
    fail "apt knows no $1 and updating its lists needs root or sudo"
  fi
}

# The version of PACKAGE that apt would download, or nothing.
candidate() {
  { apt-cache policy "$1" 2>/dev/null || true; } | sed -n 's/^ *Candidate: //p' | grep -v '^(none)$' || true
}

# The kernel package the metapackage depends on today, or nothing (also
# when apt does not know the metapackage: apt-cache then fails).
kernel_package() {
  { apt-cache depends "$KERNEL_METAPACKAGE" 2>/dev/null || true; } |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ && !found { print $2; found = 1 }'
}

# fetch NAME PACKAGE DESTINATION PATTERN: the members of PACKAGE's current
# version whose paths match the extended regular expression PATTERN, moved
# to DESTINATION (the one member's file, or with a closing / the directory
# of them all), and
# $cache/NAME.source naming the package and version; nothing when they
# are there from that version already.
fetch() {
  local name=$1 package=$2 destination=$3 pattern=$4 version work deb member
  local members=()
  version=$(candidate "$package")
  if [ -z "$version" ]; then
    update_package_lists "$package"
    version=$(candidate "$package")
    [ -n "$version" ] || fail "apt has no version of $package to download"
  fi
  if [ -e "$destination" ] && [ "$(cat "$cache/$name.source" 2>/dev/null)" = "$package $version" ]; then
    echo "fetch-payloads.sh: $destination is there, from $package $version"
    return 0
  fi

  echo "fetch-payloads.sh: fetching $package $version from Debian's archive (for $destination; nothing is installed)"
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/fetch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # apt's download user must be able to write here.
  chmod 755 "$cache"
  chmod 777 "$work"
  (cd "$work" && apt-get download -q "$package=$version") || fail "apt-get download $package=$version failed"
  deb=$(find "$work" -maxdepth 1 -name '*.deb' -print -quit)
  [ -n "$deb" ] || fail "apt-get download left no package file in $work"
  # awk reads the whole listing, so that dpkg-deb never writes into a closed pipe.
  mapfile -t members < <(dpkg-deb --contents "$deb" | awk -v pattern="$pattern" '$NF ~ pattern { print $NF }')
  [ ${#members[@]} -gt 0 ] || fail "$(basename "$deb") holds no file matching $pattern"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" "${members[@]}" || fail "could not extract ${members[*]} from $(basename "$deb")"
  rm -rf "$destination"
  if [[ $destination != */ ]]; then
    [ ${#members[@]} -eq 1 ] || fail "$(basename "$deb") holds ${#members[@]} files matching $pattern, not one: ${members[*]}"
    mv "$work/${members[0]}" "$destination"
  else
    mkdir -p "$destination"
    for member in "${members[@]}"; do
      mv "$work/$member" "$destination/"
    done
  fi
  echo "$package $version" >"$cache/$name.source"
  rm -rf "$work"
  trap - EXIT
  echo "fetch-payloads.sh: $destination from $package $version ($(du -sb "$destination" | cut -f1) bytes)"
}

for name in "${names[@]}"; do
  case $name in
    kernel)
      package=$(kernel_package)
      if [ -z "$package" ]; then
        update_package_lists "$KERNEL_METAPACKAGE"
        package=$(kernel_package)
        [ -n "$package" ] || fail "Debian's archive offers no $KERNEL_METAPACKAGE for this machine (apt-cache depends $KERNEL_METAPACKAGE)"
      fi
      fetch vmlinuz "$package" "$cache/vmlinuz" '^\./boot/vmlinuz-' ;;
    efitools)
      fetch efitools efitools "$cache/efitools/" '^\./usr/lib/efitools/x86_64-linux-gnu/[^/]+\.efi$' ;;
  esac
done
