#!/usr/bin/env bash
# Fetches the third-party payload of the OVMF tests from Debian's archive
# into the build directory, without installing anything: the Linux kernel
# of the current linux-image-cloud-amd64, whose vmlinuz is an x86-64 EFI
# application (the kernel's EFI stub) taking its command line from its
# load options. `Tools/install-deps.sh --with-payloads` runs it (Tools/test.sh
# and Tools/demo.sh ask for that).
#
# Usage: Tools/fetch-payloads.sh [BUILD_DIR]
#
# BUILD_DIR defaults to $CORVANE_BUILD_DIR, else build/. Leaves
# BUILD_DIR/payloads/vmlinuz and, beside it, vmlinuz.source naming the
# package and version it came from; a kernel already fetched from the
# version the archive offers is kept. Any failure ends with a message and a
# non-zero exit: the test that boots the kernel never passes without it.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

source "$root/Tools/lib.sh"
case "${1:-}" in
  -h|--help) print_help; exit 0 ;;
  -*) usage_error "unknown option '$1'" ;;
esac
[ $# -le 1 ] || usage_error "one build directory at most, not '$*'"

build=${1:-${CORVANE_BUILD_DIR:-$root/build}}
cache=$build/payloads
METAPACKAGE=linux-image-cloud-amd64

fail() { echo "FAIL: fetch-payloads.sh: $*" >&2; exit 1; }

# The kernel package the metapackage depends on today, or nothing (also
# when apt does not know the metapackage: apt-cache then fails).
kernel_package() {
  { apt-cache depends "$METAPACKAGE" 2>/dev/null || true; } |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ && !found { print $2; found = 1 }'
}

package=$(kernel_package)
if [ -z "$package" ]; then
  # A fresh machine may have no package lists yet.
  echo "fetch-payloads.sh: apt knows no $METAPACKAGE; updating the package lists"
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -q || fail "apt-get update failed"
  elif command -v sudo >/dev/null 2>&1; then
    sudo apt-get update -q || fail "sudo apt-get update failed"
  else
    fail "apt knows no $METAPACKAGE and updating its lists needs root or sudo"
  fi
  package=$(kernel_package)
  [ -n "$package" ] || fail "Debian's archive offers no $METAPACKAGE for this machine (apt-cache depends $METAPACKAGE)"
fi
version=$({ apt-cache policy "$package" 2>/dev/null || true; } | sed -n 's/^ *Candidate: //p')
[ -n "$version" ] && [ "$version" != "(none)" ] || fail "apt has no version of $package to download"

if [ -f "$cache/vmlinuz" ] && [ "$(cat "$cache/vmlinuz.source" 2>/dev/null)" = "$package $version" ]; then
  echo "fetch-payloads.sh: the Debian kernel $package $version is in $cache"
  exit 0
fi

echo "fetch-payloads.sh: fetching $package $version from Debian's archive (its vmlinuz only; nothing is installed)"
mkdir -p "$cache"
work=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt's download user must be able to write here.
chmod 755 "$cache"
chmod 777 "$work"
(cd "$work" && apt-get download -q "$package=$version") || fail "apt-get download $package=$version failed"
debs=("$work"/*.deb)
deb=${debs[0]}
[ -f "$deb" ] || fail "apt-get download left no package file in $work"
# awk reads the whole listing, so that dpkg-deb never writes into a closed pipe.
member=$(dpkg-deb --contents "$deb" | awk '$NF ~ /^\.\/boot\/vmlinuz-/ && !found { print $NF; found = 1 }')
[ -n "$member" ] || fail "$(basename "$deb") holds no ./boot/vmlinuz-*"
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" "$member" || fail "could not extract $member from $(basename "$deb")"
mv "$work/$member" "$cache/vmlinuz"
echo "$package $version" >"$cache/vmlinuz.source"
echo "fetch-payloads.sh: $cache/vmlinuz is ${member#./boot/} ($(stat -c %s "$cache/vmlinuz") bytes)"
