#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing:
# as root with apt-get, otherwise through sudo. Packages named as arguments
# are installed too (valgrind for Tools/launch-instructions.sh).
#
# Usage: Tools/install-deps.sh [--with-payloads] [--edk2] [PACKAGE...]
#
# --with-payloads  also fetch the third-party payloads, the Debian kernel
#                  and efitools' applications, into the build directory
#                  (Tools/fetch-payloads.sh); a failed fetch fails the
#                  install.
# --edk2           also what Tools/edk2-platform.sh needs to build EDK II
#                  from Debian's source, and UEFIExtract for its tests
#
# With every package installed, nothing but dpkg-query runs: no apt, no
# network.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/Steps/lib.sh"
answer_help "$@"
with_payloads=no edk2=no
while [ $# -gt 0 ]; do
  case "$1" in
    --with-payloads) with_payloads=yes; shift ;;
    --edk2) edk2=yes; shift ;;
    *) break ;;
  esac
done
for package in "$@"; do
  [[ $package =~ ^[a-z0-9][a-z0-9+.-]+$ ]] || usage_error "'$package' is not a Debian package name"
done

packages=(
  cmake make clang lld llvm          # host build and the EFI image toolchain
  libgtest-dev libbenchmark-dev      # host tests and benchmarks
  libclang-rt-14-dev                 # sanitizers and libFuzzer
  qemu-system-x86 ovmf               # the real-firmware test platform
  sbsigntool openssl                 # sign the Secure Boot test ESP
  liblzma-dev libbrotli-dev          # the firmware's compressed volumes (Tools/FirmwareImage)
  brotli python3                      # the board image checks' test images (Brotli, their own writer)
  uefitool-cli                       # UEFIExtract, the outside reader of the flash images
  swtpm swtpm-tools                  # the software TPM of the measured flash boots
  tpm2-tools pesign                  # their independent decoder of the event log, Authenticode digests
)
[ "$edk2" = no ] || packages+=(
  gcc g++ make nasm acpica-tools uuid-dev python3  # EDK II's BaseTools and OVMF (toolchain GCC5)
  dpkg-dev patch xz-utils                          # apt-get source unpacks with dpkg-source
  uefitool-cli                                     # UEFIExtract, the tests' reader of the volumes
)
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    sudo=()
  elif command -v sudo >/dev/null 2>&1; then
    echo "Installing missing packages with sudo: ${missing[*]}"
    sudo=(sudo)
  else
    echo "error: these Debian packages are missing and installing them needs root or sudo: ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[ "$with_payloads" = no ] || "$(dirname "${BASH_SOURCE[0]}")/fetch-payloads.sh"
