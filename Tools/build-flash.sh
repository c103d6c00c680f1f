#!/usr/bin/env bash
# Builds a firmware flash image pair of Debian's OVMF (4 MiB build; with
# --code and --vars, of another OVMF build) that starts CorvaneLoader from
# the firmware's own DXE volume through a boot option of its boot manager,
# the loader then launching the payload from that same volume. No ESP and
# no code of the project runs before the loader.
#
# Usage: Tools/build-flash.sh --payload FILE.efi [--options TEXT]
#                             [--firmware 4m|secure] [--code FILE --vars FILE]
#                             [--platform-drivers] [--payload-option] --out DIR [--help]
#
# --payload FILE.efi  an x86-64 EFI application, added to the DXE volume as
#                     file FBB3F083-5787-45AF-BADC-664854100F20; the
#                     project's test payload, BUILD/CorvaneTestPayload.efi,
#                     is built first when it is not there yet
# --options TEXT      the boot option's optional data (null-terminated
#                     UCS-2), which the firmware hands the loader as its load
#                     options and the loader hands the payload; none when
#                     left out
# --firmware BUILD    4m (OVMF_CODE_4M.fd and OVMF_VARS_4M.fd, the default)
#                     or secure (the snakeoil pair: Secure Boot enforcing,
#                     the package's test key enrolled; volume files run
#                     unsigned); with --code and --vars, the machine of the
#                     QEMU command: secure for a build with SMM
# --code FILE --vars FILE
#                     another firmware's code and variable images of the
#                     same layout (an OVMF built from source, say) in place
#                     of Debian's pair; a code image and a variable image
#                     whose sizes do not add up to one flash device are
#                     refused (they do not boot)
# --platform-drivers  also add the project's platform DXE driver
#                     (CorvanePlatformDriver) as driver file
#                     6B2F8E14-3D7A-4C59-A1E0-58C4D92B7F36
# --payload-option    also a boot option Boot#### "CorvanePayload" that
#                     starts the payload file itself, second in BootOrder:
#                     the direct launch that a measured boot's test compares
#                     the launch through the loader with
# --out DIR           where OVMF_CODE.fd and OVMF_VARS.fd are written
#                     (DIR is made when missing): links into DIR/.flash-pair,
#                     the directory that holds the pair and is replaced whole,
#                     so that the two names never give images of two runs
# Each option is given at most once.
#
# The loader is application file B08B403D-827F-4500-861C-17E200548B63 of
# the DXE volume 7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1; the boot option
# Boot#### "CorvaneLoader" starts it and BootOrder names it first. Boot the
# pair with (for 4m, drop smm=on and the -global option):
#   qemu-system-x86_64 -machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on \
#     -drive if=pflash,format=raw,unit=0,readonly=on,file=DIR/OVMF_CODE.fd \
#     -drive if=pflash,format=raw,unit=1,file=DIR/OVMF_VARS.fd -serial stdio -display none
#
# Builds what it needs (the loader, the FlashImage tool, the driver) in the
# build directory; configuring names what is missing, nothing is installed
# (Tools/install-deps.sh does that). A payload that is not an x86-64 EFI
# application, files that do not fit the flash (a kernel such as Debian's,
# about 14 MB, does not: the 4 MiB flash holds about 1.9 MB of compressed
# files beside the firmware's own), or firmware images not of the expected
# layout end with one message and exit status 1, and nothing is written.
#
# Settings (environment): CORVANE_BUILD_DIR (default build/), CORVANE_JOBS,
# CORVANE_FLASH_CODE and CORVANE_FLASH_VARS (each in place of one image of
# the --firmware pair, for tests), CORVANE_FLASH_LOADER (a test-only build
# of the loader in place of BUILD/CorvaneLoader.efi, for tests).
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/Tools/Steps/lib.sh"

payload= options= have_options=0 firmware=4m drivers=0 payload_option=() out= code= vars=
given=" "
while [ $# -gt 0 ]; do
  [[ $given != *" $1 "* ]] || usage_error "$1 is given twice"
  case "$1" in
    -h|--help) print_help; exit 0 ;;
    --platform-drivers) drivers=1; given+="$1 "; shift ;;
    --payload-option) payload_option=(--payload-option); given+="$1 "; shift ;;
    --payload|--options|--firmware|--code|--vars|--out)
      [ $# -ge 2 ] || usage_error "$1 needs a value"
      [ -n "$2" ] || [ "$1" = --options ] || usage_error "$1 needs a value, not an empty one"
      case "$1" in
        --payload) payload=$2 ;;
        --options) options=$2; have_options=1 ;;
        --firmware) firmware=$2 ;;
        --code) code=$2 ;;
        --vars) vars=$2 ;;
        --out) out=$2 ;;
      esac
      given+="$1 "
      shift 2 ;;
    *) usage_error "unknown argument '$1'" ;;
  esac
done
[ -n "$payload" ] || usage_error "no --payload given"
[ -n "$out" ] || usage_error "no --out given"
[ -n "$code" ] || [ -z "$vars" ] || usage_error "--vars needs --code: a variable image goes with its own code image"
[ -n "$vars" ] || [ -z "$code" ] || usage_error "--code needs --vars: a code image goes with its own variable image"
case "$firmware" in
  4m) code=${code:-${CORVANE_FLASH_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}}
      vars=${vars:-${CORVANE_FLASH_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}} ;;
  secure) code=${code:-${CORVANE_FLASH_CODE:-/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd}}
          vars=${vars:-${CORVANE_FLASH_VARS:-/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd}} ;;
  *) usage_error "--firmware takes 4m or secure, not '$firmware'" ;;
esac

fail() {
  echo "$script: $*" >&2
  exit 1
}
build=${CORVANE_BUILD_DIR:-$root/build}
# The project's test payload is one of the targets below when it is not
# built yet (the README's first flash pair names it on a fresh clone).
test_payload=0
if [ ! -e "$payload" ] && [ "$(realpath -m -- "$payload")" = "$(realpath -m -- "$build/CorvaneTestPayload.efi")" ]; then
  test_payload=1
else
  [ -f "$payload" ] || fail "the payload $payload is not a file"
  [ -r "$payload" ] || fail "the payload $payload cannot be read"
fi
loader=${CORVANE_FLASH_LOADER:-$build/CorvaneLoader.efi}
[ -z "${CORVANE_FLASH_LOADER:-}" ] || [ -f "$loader" ] || fail "CORVANE_FLASH_LOADER names $loader, which is not a file"
for image in "$code" "$vars"; do
  [ -f "$image" ] || fail "the firmware image $image is not there (Debian package ovmf, or Tools/install-deps.sh)"
done
# --out: a directory, or one that can be made where the nearest existing
# ancestor is a writable directory.
existing=$out
while [ ! -e "$existing" ] && [ "$existing" != "$(dirname -- "$existing")" ]; do
  existing=$(dirname -- "$existing")
done
if [ "$existing" = "$out" ]; then
  [ -d "$out" ] || fail "--out $out is not a directory"
  [ -w "$out" ] || fail "--out $out is a directory this user cannot write in"
else
  [ -d "$existing" ] || fail "--out $out cannot be made: $existing is not a directory"
  [ -w "$existing" ] || fail "--out $out cannot be made: this user cannot write in $existing"
fi
for name in OVMF_CODE.fd OVMF_VARS.fd; do
  [ ! -d "$out/$name" ] || fail "--out $out holds a directory $name where that image goes"
done
if [ -L "$out/.flash-pair" ] || { [ -e "$out/.flash-pair" ] && [ ! -d "$out/.flash-pair" ]; }; then
  fail "--out $out holds .flash-pair, which is not the directory this tool keeps the pair in"
fi
phase_logs=$build/build-flash-logs
phase_heartbeat=10
# step NAME COMMAND...: a timed phase (Tools/Steps/lib.sh) whose log is shown when it fails.
step() {
  phase --required "$@"
  [ -z "$phase_stopped" ] || exit 1
}

# A build directory configured before keeps its build type (a sanitized
# one stays sanitized).
configure=(cmake -S "$root" -B "$build")
[ -f "$build/CMakeCache.txt" ] || configure+=(-DCMAKE_BUILD_TYPE=Release)
step "configure the build" "${configure[@]}"
# configured_target NAME: whether the configured build has that target.
configured_target() {
  grep -q "/$1\.dir\$" "$build/CMakeFiles/TargetDirectories.txt" 2>/dev/null
}
configured_target FlashImage ||
  fail "the build has no FlashImage: liblzma is missing (Debian package liblzma-dev; Tools/install-deps.sh installs it, then run again)"
targets=(FlashImage ExchangeDirectory CorvaneLoader)
[ "$test_payload" = 0 ] || targets+=(CorvaneTestPayload)
driver_args=()
if [ "$drivers" = 1 ]; then
  # The driver target exists once the platform driver is part of the tree.
  configured_target CorvanePlatformDriver ||
    fail "--platform-drivers needs the build target CorvanePlatformDriver, which this tree does not have yet"
  targets+=(CorvanePlatformDriver)
  driver_args=(--driver "6B2F8E14-3D7A-4C59-A1E0-58C4D92B7F36=$build/CorvanePlatformDriver.efi")
fi
step "build ${targets[*]}" cmake --build "$build" --target "${targets[@]}" -j"$jobs"

# The pair lives in a directory of the tool's own in DIR, .flash-pair,
# and DIR/OVMF_CODE.fd and DIR/OVMF_VARS.fd are links into it: a new pair
# is written into a new directory beside it, the links are made (once,
# they stay), and the new directory takes the place of the old one in one
# rename (ExchangeDirectory), so that the two names give the old pair or the
# new one, never one image of each. Interrupted (INT, TERM, HUP), the run
# removes what it made; only a kill it cannot see (KILL) leaves the new
# directory, .flash-pair.new.XXXXXX, beside the pair.
pair=.flash-pair
made_out=0
[ -e "$out" ] || made_out=1
staging= earlier=
cleanup() {
  [ -z "$staging" ] || rm -rf -- "$staging" "$staging.link"
  [ -z "$earlier" ] || rm -rf -- "$earlier"
  [ "$made_out" = 0 ] || rmdir -- "$out" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
# A failure here is said in a sentence; the tools' own words go after it.
cannot_write() {
  fail "--out $out cannot be written (${1##*: }); nothing written"
}
reason=$(mkdir -p -- "$out" 2>&1) || cannot_write "$reason"
staging=$(mktemp -d "$out/$pair.new.XXXXXX" 2>&1) || { reason=$staging staging=; cannot_write "$reason"; }
# mktemp's directory is its owner's alone; the pair's takes the umask, as
# the images do, so that QEMU running as another user reaches them.
chmod "$(printf '%o' $((0777 & ~$(umask))))" "$staging"
option_args=()
[ "$have_options" = 0 ] || option_args=(--options "$options")
# as_file NAME: NAME as a program takes it for a file, a name that begins
# with - (a payload called --help, say) as a ./ path.
as_file() {
  case "$1" in
    -*) printf './%s' "$1" ;;
    *) printf '%s' "$1" ;;
  esac
}
summary=$("$build/Tools/FlashImage/FlashImage" --code "$(as_file "$code")" --vars "$(as_file "$vars")" \
  --loader "$(as_file "$loader")" --payload "$(as_file "$payload")" "${driver_args[@]}" "${option_args[@]}" \
  "${payload_option[@]}" --out-code "$staging/OVMF_CODE.fd" --out-vars "$staging/OVMF_VARS.fd") || exit 1
# An --out of an earlier version holds the two images as plain files: they
# become the pair the links first name, so that the names give that pair
# until the new one is in place.
plain() { [ -f "$out/$1" ] && [ ! -L "$out/$1" ]; }
if [ ! -e "$out/$pair" ] && plain OVMF_CODE.fd && plain OVMF_VARS.fd; then
  earlier=$(mktemp -d "$out/$pair.new.XXXXXX")
  chmod --reference="$staging" "$earlier"
  for name in OVMF_CODE.fd OVMF_VARS.fd; do
    ln -- "$out/$name" "$earlier/$name" 2>/dev/null || cp -p -- "$out/$name" "$earlier/$name"
  done
  mv -T -- "$earlier" "$out/$pair"
  earlier=
fi
for name in OVMF_CODE.fd OVMF_VARS.fd; do
  [ "$(readlink -- "$out/$name" 2>/dev/null)" != "$pair/$name" ] || continue
  reason=$(ln -s -- "$pair/$name" "$staging.link" 2>&1 && mv -fT -- "$staging.link" "$out/$name" 2>&1) || {
    rm -f -- "$staging.link"
    cannot_write "$reason"
  }
done
reason=$("$build/Tools/FlashImage/ExchangeDirectory" "$staging" "$out/$pair" 2>&1) || cannot_write "$reason"
# $staging is the earlier pair now, or gone; the cleanup removes it.
made_out=0
while IFS= read -r line; do
  printf '%s\n' "${line//"$staging/"/"$out/"}"
done <<<"$summary"
from=$firmware
[[ $given != *" --code "* ]] || from="from $code and $vars"
say "wrote $out/OVMF_CODE.fd and $out/OVMF_VARS.fd ($from); boot them with:"
machine="-machine q35"
[ "$firmware" = 4m ] || machine="-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on"
# The paths quoted for the shell, so that the command can be pasted as it stands.
echo "  qemu-system-x86_64 $machine \\"
echo "    -drive if=pflash,format=raw,unit=0,readonly=on,file=$(printf %q "$out/OVMF_CODE.fd") \\"
echo "    -drive if=pflash,format=raw,unit=1,file=$(printf %q "$out/OVMF_VARS.fd") -serial stdio -display none"
