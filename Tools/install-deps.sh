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
# network. While another package install holds the package manager's locks,
# it waits for them up to CORVANE_APT_LOCK_TIMEOUT seconds (default 300),
# then gives up with a sentence that says so.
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
lock_timeout=${CORVANE_APT_LOCK_TIMEOUT:-300}
[[ $lock_timeout =~ ^[0-9]{1,5}$ ]] ||
  usage_error "CORVANE_APT_LOCK_TIMEOUT must be a whole number of seconds up to 99999, not '$lock_timeout'"
for package in "$@"; do
  [[ $package =~ ^[a-z0-9][a-z0-9+.-]+$ ]] || usage_error "'$package' is not a Debian package name"
done

packages=(
  cmake make ninja-build clang lld llvm  # host build and the EFI image toolchain
  libgtest-dev libbenchmark-dev      # host tests and benchmarks
  libclang-rt-14-dev                 # sanitizers and libFuzzer
  qemu-system-x86 ovmf               # the real-firmware test platform
  sbsigntool openssl                 # sign the Secure Boot test ESP
  liblzma-dev libbrotli-dev          # the firmware's compressed volumes (Tools/FirmwareImage)
  libssl-dev                         # Tools/MeasuredBoot: SHA-256 from libcrypto
  brotli python3                     # the board image checks' test images (Brotli, their own writer)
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

# update_packages: apt-get update, which does not wait for the package
# lists' lock: tried again every 2 s while another one holds it, up to
# lock_timeout seconds in all.
update_packages() {
  local log status deadline=$((SECONDS + lock_timeout)) said=no
  log=$(mktemp)
  while :; do
    status=0
    "${sudo[@]}" apt-get update -q >"$log" 2>&1 || status=$?
    [ "$status" != 0 ] && grep -q 'Could not get lock' "$log" && [ "$SECONDS" -lt "$deadline" ] || break
    [ "$said" = yes ] || echo "$script: another package install holds the package lists' lock; waiting for it"
    said=yes
    sleep 2
  done
  cat "$log"
  if [ "$status" != 0 ] && grep -q 'Could not get lock' "$log"; then
    rm -f "$log"
    echo "$script: the package lists' lock was still held after $lock_timeout s (CORVANE_APT_LOCK_TIMEOUT): another package install runs; try again once it has finished" >&2
    exit 1
  fi
  rm -f "$log"
  return "$status"
}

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
  echo "Installing: ${missing[*]} (waiting up to $lock_timeout s for the package manager's lock while another install holds it)"
  update_packages
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout="$lock_timeout" install -y -q \
    --no-install-recommends "${missing[@]}"
fi

[ "$with_payloads" = no ] || "$(dirname "${BASH_SOURCE[0]}")/fetch-payloads.sh"
