#!/usr/bin/env bash
# The scripts of Tools/ and Test/Ovmf/ answer a bad input with a defined
# exit status and a message that names what is wrong, in the script's own
# words, before they install, build or boot anything. Each case below runs
# one script with stand-ins first on PATH for apt-get, apt-cache, apt,
# sudo, cmake and qemu-system-x86_64, which record being called and fail,
# and for dpkg-query, which reports no package installed (so that a script
# that installs anything calls apt), or every one for the case of an
# install with nothing to do. A case passes
# when the exit status and a part of the message are as given, no stand-in
# was called, and the output holds no raw error of bash or a tool the
# script ran ("line 12: ...", "grep: ...", an uncaught exception).
#
# Usage: Test/Scripts/bad-inputs.sh --build DIR   (DIR holds the built test payload)
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"
[ "${1:-}" = --build ] && [ $# -eq 2 ] || usage_error "takes --build DIR"
build=$(realpath "$2")
good=$build/CorvaneTestPayload.efi
[ -f "$good" ] || { echo "FAIL: $script: $good is missing; build $build first" >&2; exit 1; }
cmake=$(command -v cmake)
# The skip below is one of the cases, not a skip of this test.
unset CORVANE_SKIP_NOTES

cases=$(mktemp -d)
trap 'rm -rf "$cases"' EXIT
stubs=$cases/stubs
mkdir -p "$stubs" "$cases/build" "$cases/esp" "$cases/esp-full/EFI/BOOT" "$cases/esp-full/CorvaneTest" "$cases/Directory.efi"
for tool in apt-get apt-cache apt sudo cmake qemu-system-x86_64; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\necho "stand-in: %s must not run here" >&2\nexit 99\n' \
    "$tool" "$cases/calls" "$tool" >"$stubs/$tool"
done
printf '#!/bin/sh\n[ ! -e "%s" ] || printf "install ok installed"\n' "$cases/installed" >"$stubs/dpkg-query"
chmod +x "$stubs"/*
echo "not an image" >"$cases/Text.efi"
printf 'MZ\x90\x00' >"$cases/Mz.efi"
cp /usr/bin/true "$cases/Elf.efi"
cp "$cases/Text.efi" "$cases/esp/Text.efi"
touch "$cases/esp-full/EFI/BOOT/BOOTX64.EFI" "$cases/esp-full/CorvaneTest/Launch.fv" "$cases/esp-full/CorvaneTest/NoPayload.fv"
# A PATH with every program of /usr/bin but sbsign.
mkdir "$cases/no-sbsign"
ln -s /usr/bin/* "$cases/no-sbsign/"
rm "$cases/no-sbsign/sbsign"

tools=$root/Tools steps=$root/Tools/Steps ovmf=$root/Test/Ovmf
missing_kernel="no $cases/build/payloads/vmlinuz; Tools/fetch-payloads.sh --build $cases/build kernel fetches it"
seconds="takes a whole number of seconds from 1 to 86400"
raw_error='line [0-9]+: |^(grep|od|sed|awk|cat|stat|bash): |terminate called|command not found|unbound variable'

failed=0
count=0
# expect STATUS MESSAGE COMMAND...: one case, with no package installed;
# expect_installed: with every package installed.
expect() {
  local status=$1 message=$2 output actual=0
  shift 2
  count=$((count + 1))
  : >"$cases/calls"
  [ "${FUNCNAME[1]}" = expect_installed ] && touch "$cases/installed" || rm -f "$cases/installed"
  output=$(cd "$cases" && PATH=$stubs:$PATH CORVANE_BUILD_DIR=$cases/build timeout 60 "$@" 2>&1 </dev/null) || actual=$?
  local problem=
  if [ "$actual" != "$status" ]; then
    problem="exit status $actual, expected $status"
  # Whitespace as one space: cmake wraps its messages.
  elif ! tr -s ' \n' '  ' <<<"$output" | grep -qF -- "$message"; then
    problem="no \"$message\" in its output"
  elif [ -s "$cases/calls" ]; then
    problem="it ran $(paste -sd, "$cases/calls")"
  elif grep -qE -- "$raw_error" <<<"$output"; then
    problem="a raw error in its output"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL: ${*#"$root"/}: $problem; it said:"
    sed 's/^/  | /' <<<"$output"
    failed=$((failed + 1))
  else
    echo "ok ($status): ${*#"$root"/}: $(head -1 <<<"$output")"
  fi
}
expect_installed() { expect "$@"; }

# A library and a sourced file are not commands.
expect 2 "lib.sh is sourced by the scripts in Tools/ and Test/Ovmf/, not run" "$steps/lib.sh"
expect 2 "lib.sh is sourced by the scripts in Tools/ and Test/Ovmf/, not run" "$steps/lib.sh" --help
expect 2 "lib.sh is sourced by the scripts in Tools/ and Test/Ovmf/, not run" sh "$steps/lib.sh"
expect 2 "boot-ovmf.sh: sourced by the OVMF runners, not run" "$ovmf/boot-ovmf.sh"

# The demo checks its arguments before it installs, builds or boots.
expect 2 "demo.sh: --timeout $seconds, not '0'" "$tools/demo.sh" --timeout 0
expect 2 "demo.sh: --timeout $seconds, not '86401'" "$tools/demo.sh" --timeout 86401
expect 2 "demo.sh: --timeout $seconds, not '99999999999999999999'" "$tools/demo.sh" --timeout 99999999999999999999
expect 2 "demo.sh: --payload needs a value, not an empty one" "$tools/demo.sh" --payload ""
expect 2 "demo.sh: --expect needs a value, not an empty one" "$tools/demo.sh" --payload "$good" --expect ""
expect 2 "demo.sh: --expect '(' is not an extended regular expression" "$tools/demo.sh" --payload "$good" --expect "("
expect 2 "demo.sh: --expect 'a{2,1}' is not an extended regular expression" "$tools/demo.sh" --payload "$good" --expect "a{2,1}"
expect 2 "demo.sh: --expect needs --payload" "$tools/demo.sh" --expect "Linux"
expect 2 "demo.sh: --options needs --payload" "$tools/demo.sh" --options "quiet"
expect 2 "demo.sh: --firmware takes unified, 4m or secure, not 'efi'" "$tools/demo.sh" --firmware efi
expect 2 "demo.sh: --timeout needs a value" "$tools/demo.sh" --timeout
expect 2 "demo.sh: unknown argument '--in-qemu'" "$tools/demo.sh" --in-qemu
expect 2 "demo.sh: --tpm needs --in-flash" "$tools/demo.sh" --tpm
expect 1 "demo.sh: the payload $cases/Missing.efi does not exist" "$tools/demo.sh" --payload "$cases/Missing.efi"
expect 1 "demo.sh: the payload $cases/Directory.efi is not a file" "$tools/demo.sh" --payload "$cases/Directory.efi"

# The runners.
expect 2 "run-payload.sh: --timeout $seconds, not '0'" "$ovmf/run-payload.sh" --build "$build" --payload "$good" --timeout 0
expect 2 "run-payload.sh: --expect '[' is not an extended regular expression" \
  "$ovmf/run-payload.sh" --build "$build" --payload "$good" --expect "["
expect 2 "run-payload.sh: no --build given" "$ovmf/run-payload.sh" --payload "$good"
expect "$skip_status" "SKIPPED: $missing_kernel" "$ovmf/boot-debian-kernel.sh" --build "$cases/build"
expect 2 "boot-debian-kernel.sh: the build directory $cases/none does not exist" "$ovmf/boot-debian-kernel.sh" --build "$cases/none"
expect 2 "boot-debian-kernel.sh: --timeout $seconds, not 'soon'" "$ovmf/boot-debian-kernel.sh" --build "$cases/build" --timeout soon
expect 1 "run-ovmf.sh: the ESP directory $cases/none does not exist" "$ovmf/run-ovmf.sh" --esp "$cases/none"
expect 1 "FAIL: $cases/esp/EFI/BOOT/BOOTX64.EFI is missing; build the OvmfEsp target first" "$ovmf/run-ovmf.sh" --esp "$cases/esp"
expect 2 "CORVANE_OVMF_BUILD must be unified, 4m or secure, not 'big'" env CORVANE_OVMF_BUILD=big "$ovmf/run-ovmf.sh" --esp "$cases/esp-full"
expect 2 "CORVANE_OVMF_TIMEOUT must be a whole number of seconds from 1 to 86400, not '0'" \
  env CORVANE_OVMF_TIMEOUT=0 "$ovmf/run-ovmf.sh" --esp "$cases/esp-full"
expect 2 "CORVANE_OVMF_ACCEL must be tcg or kvm, not 'fast'" env CORVANE_OVMF_ACCEL=fast "$ovmf/run-ovmf.sh" --esp "$cases/esp-full"
expect 2 "console-stream.sh: sourced by Test/Ovmf/run-payload.sh, not run" "$ovmf/console-stream.sh"
expect 2 "check-console-order.sh: unexpected argument 'x'" "$ovmf/check-console-order.sh" x
expect 1 "pack-volumes.sh: no FvPack at $cases/none/FvPack" "$ovmf/pack-volumes.sh" --check "$cases/none/FvPack" "$good"
expect 2 "pack-volumes.sh: takes FVPACK DIR LOADER.efi PAYLOAD.efi" "$ovmf/pack-volumes.sh" "$cases/none/FvPack" "$cases/out"
expect 1 "refuse-payloads.sh: $cases/build/CorvaneTestPayload.efi is missing" "$ovmf/refuse-payloads.sh" --build "$cases/build"

# Fetching and installing. With every package installed, installing runs no
# apt: the demo's install step works with the package archive out of reach.
expect 2 "fetch-payloads.sh: 'vmlinuz' is not a payload: kernel or efitools" "$tools/fetch-payloads.sh" vmlinuz
expect 2 "fetch-payloads.sh: --build needs a directory" "$tools/fetch-payloads.sh" --build
expect 2 "install-deps.sh: 'Bad_Name' is not a Debian package name" "$tools/install-deps.sh" Bad_Name
expect_installed 0 "" "$tools/install-deps.sh"
# The control: with nothing installed, the stand-ins see the install.
count=$((count + 1))
rm -f "$cases/installed"
: >"$cases/calls"
(cd "$cases" && PATH=$stubs:$PATH timeout 60 "$tools/install-deps.sh" >/dev/null 2>&1 </dev/null) || true
if grep -qE '^(apt-get|sudo) ' "$cases/calls"; then
  echo "ok: with nothing installed, install-deps.sh ran $(paste -sd, "$cases/calls")"
else
  echo "FAIL: with nothing installed, install-deps.sh ran no apt-get the stand-ins saw"
  failed=$((failed + 1))
fi

# The launch-cost report builds in a directory of its own, configured for a
# release build, and says so before it builds: the stand-in cmake it runs
# records the call, and fails.
count=$((count + 1))
touch "$cases/installed"
: >"$cases/calls"
output=$(cd "$cases" && PATH=$stubs:$PATH CORVANE_BUILD_DIR=$cases/build timeout 60 "$tools/launch-cost.sh" 2>&1 </dev/null) || true
if grep -qxF "cmake -S $root -B $cases/build/launch-cost -DCMAKE_BUILD_TYPE=Release" "$cases/calls" &&
   ! grep -qF -- "-B $cases/build " "$cases/calls" &&
   grep -qF "building the launch-cost starter, the loader and its stand-in in $cases/build/launch-cost" <<<"$output"; then
  echo "ok: launch-cost.sh said it was building in $cases/build/launch-cost, and configured only that"
else
  echo "FAIL: launch-cost.sh ran $(paste -sd, "$cases/calls") and said: $(head -3 <<<"$output")"
  failed=$((failed + 1))
fi

# The image checks and the image report.
expect 1 "check-register-store.sh: $cases/Text.efi is not a PE image" "$steps/check-register-store.sh" "$cases/Text.efi"
expect 1 "check-register-store.sh: $cases/Elf.efi is not an x86-64 PE image (its format: elf64-x86-64)" \
  "$steps/check-register-store.sh" "$cases/Elf.efi"
expect 1 "check-register-store.sh: no such file: $cases/Missing.efi" "$steps/check-register-store.sh" "$cases/Missing.efi"
expect 1 "FAIL: the bytes of the register address appear 0 times in $good, expected once" "$steps/check-register-store.sh" "$good"
expect 2 "check-register-store.sh: expected one IMAGE, got 0 arguments" "$steps/check-register-store.sh"
expect 1 "check-image.sh: $cases/Text.efi is not a PE image" "$steps/check-image.sh" "$cases/Text.efi"
expect 1 "check-image.sh: $cases/Directory.efi is not a regular file" "$steps/check-image.sh" "$cases/Directory.efi"
expect 2 "check-image.sh: BUDGET_BYTES must be a number of bytes, not 'big'" "$steps/check-image.sh" "$good" big
expect 1 "$cases/Text.efi is not a PE image: no MZ header" "$cmake" -DIMAGE="$cases/Text.efi" -P "$root/cmake/image-report.cmake"
expect 1 "$cases/Mz.efi: 4 bytes at offset 60 lie past the end of the file" "$cmake" -DIMAGE="$cases/Mz.efi" -P "$root/cmake/image-report.cmake"
expect 1 "no image file at '$cases/Missing.efi'" "$cmake" -DIMAGE="$cases/Missing.efi" -P "$root/cmake/image-report.cmake"

expect 1 "check-version.sh: $cases/Text.efi is not a PE image" "$steps/check-version.sh" "$cases/Text.efi" 1.0.0
expect 1 "check-version.sh: no image at $cases/Missing.efi" "$steps/check-version.sh" "$cases/Missing.efi" 1.0.0
expect 2 "check-version.sh: VERSION must be MAJOR.MINOR.PATCH, not '1.0'" "$steps/check-version.sh" "$good" 1.0

# Signing names what it lacks instead of installing it.
expect 2 "sign-esp.sh: no such directory: $cases/none" "$steps/sign-esp.sh" "$cases/none"
expect 1 "FAIL: sign-esp.sh: missing $cases/none.key" env CORVANE_SNAKEOIL_KEY="$cases/none.key" "$steps/sign-esp.sh" "$cases/esp"
expect 1 "FAIL: sign-esp.sh: missing sbsign (Debian packages sbsigntool, openssl and ovmf; Tools/install-deps.sh installs them)" \
  env PATH="$cases/no-sbsign" "$steps/sign-esp.sh" "$cases/esp"
expect 1 "FAIL: sbsign $cases/esp/Text.efi:" "$steps/sign-esp.sh" "$cases/esp"

# The other commands' arguments and settings.
expect 2 "test.sh: CORVANE_JOBS must be a positive number, not 'many'" env CORVANE_JOBS=many "$tools/test.sh"
expect 2 "test.sh: unexpected argument 'now'" "$tools/test.sh" now
expect 2 "run-sanitized.sh: CORVANE_FUZZ_SECONDS must be a positive number, not '0'" env CORVANE_FUZZ_SECONDS=0 "$tools/run-sanitized.sh" --fuzz
expect 2 "run-sanitized.sh: unknown argument '--all'" "$tools/run-sanitized.sh" --all
expect 2 "update-samples.sh: no sample 'readme'" "$tools/update-samples.sh" readme
expect 2 "update-samples.sh: unknown option '--all'" "$tools/update-samples.sh" --all
expect 2 "benchmarks.sh: unknown argument 'Join'" "$tools/benchmarks.sh" Join
expect 2 "launch-cost.sh: unknown argument 'x'" "$tools/launch-cost.sh" x
# The flash pair's arguments, and an --out that cannot be made, before the build.
expect 2 "build-flash.sh: --payload is given twice" "$tools/build-flash.sh" --payload "$good" --payload "$cases/Text.efi" --out "$cases/out"
expect 2 "build-flash.sh: --platform-drivers is given twice" "$tools/build-flash.sh" --platform-drivers --platform-drivers
expect 2 "build-flash.sh: --code needs --vars: a code image goes with its own variable image" \
  "$tools/build-flash.sh" --payload "$good" --code /usr/share/OVMF/OVMF_CODE_4M.fd --out "$cases/out"
expect 2 "build-flash.sh: --vars needs --code" "$tools/build-flash.sh" --payload "$good" --vars /usr/share/OVMF/OVMF_VARS_4M.fd --out "$cases/out"
expect 2 "build-flash.sh: --out needs a value, not an empty one" "$tools/build-flash.sh" --payload "$good" --out ""
expect 1 "build-flash.sh: --out $cases/Text.efi/pair/out cannot be made: $cases/Text.efi is not a directory" \
  "$tools/build-flash.sh" --payload "$good" --out "$cases/Text.efi/pair/out"
expect 1 "build-flash.sh: --out $cases/Text.efi is not a directory" "$tools/build-flash.sh" --payload "$good" --out "$cases/Text.efi"
# The EDK II platform's arguments, before anything is fetched or built,
# and check-pcd-tokens.sh's build directories.
expect 2 "test.sh: unexpected argument '--edk3'" "$tools/test.sh" --edk3
expect 2 "edk2-platform.sh: no --out given" "$tools/edk2-platform.sh" --debug
expect 2 "edk2-platform.sh: --out needs a value, not an empty one" "$tools/edk2-platform.sh" --out ""
expect 2 "edk2-platform.sh: unknown argument '--secure'" "$tools/edk2-platform.sh" --secure --out "$cases/out"
expect 2 "edk2-platform.sh: --control and --bare are two different builds; give one" \
  "$tools/edk2-platform.sh" --control --bare --out "$cases/out"
expect 2 "edk2-platform.sh: CORVANE_EDK2_VERSION must be a Debian version, not '../x'" \
  env CORVANE_EDK2_VERSION=../x "$tools/edk2-platform.sh" --out "$cases/out"
expect 1 "edk2-platform.sh: --out $cases/Text.efi is not a directory" "$tools/edk2-platform.sh" --out "$cases/Text.efi"
expect 2 "check-pcd-tokens.sh: no BUILD_DIR given" "$tools/check-pcd-tokens.sh" --all
expect 2 "check-pcd-tokens.sh: unknown option '--tokens'" "$tools/check-pcd-tokens.sh" --tokens "$cases"
expect 2 "check-pcd-tokens.sh: one BUILD_DIR, not '$cases' and '$cases/esp'" "$tools/check-pcd-tokens.sh" "$cases" "$cases/esp"
expect 1 "check-pcd-tokens.sh: $cases/Text.efi is not a directory" "$tools/check-pcd-tokens.sh" "$cases/Text.efi"
expect 1 "check-pcd-tokens.sh: $cases/esp holds no PEI and DXE PCD database" "$tools/check-pcd-tokens.sh" "$cases/esp"
# Databases that are not ones: Tools/PcdCheck/Test/check-pcd-tokens-test.sh,
# since reading them takes the program the command builds.
expect 2 "launch-instructions.sh: unexpected argument 'x'" "$tools/launch-instructions.sh" x
expect 2 "check-reproducible.sh: unexpected argument 'x'" "$steps/check-reproducible.sh" x
mkdir -p "$cases/unpacked/Tools/Steps"
cp "$steps/lib.sh" "$steps/check-reproducible.sh" "$cases/unpacked/Tools/Steps/"
expect 1 "check-reproducible.sh: $cases/unpacked is not a git checkout" "$cases/unpacked/Tools/Steps/check-reproducible.sh"

echo "$((count - failed)) passed, $failed failed"
[ "$failed" = 0 ]
