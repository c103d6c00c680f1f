#!/usr/bin/env bash
# The flash pair as a first-time user meets it: in a fresh copy of the tree
# (its tracked and new files, no build directory), as they stand,
#   - Tools/demo.sh --in-flash --tpm, which configures and builds the
#     copy's build/ itself, boots the pair with a software TPM and exits 0
#     with the test payload's own EFI_ABORTED, with no line of QEMU's about
#     being stopped; its account of the TPM is the one docs/Integration.md
#     shows (Tools/update-samples.sh --check measured-boot);
#   - the same demo with that payload named by --payload: an error status,
#     so exit status 1;
#   - the flash commands of README.md's "In the firmware's flash", run as
#     written from the copy's top with the test payload not built yet: the
#     last one, the QEMU command, boots the pair to the payload's output of
#     its options and the boot manager's line of its status;
#   - Tools/predict-pcr4.sh after a change to a loader source (the
#     register's value): it rebuilds the loader, and its loader digest is
#     `pesign --hash`'s of the rebuilt image, no longer the first build's.
# First, without a boot, the demo's reading of the boot manager's lines
# (Test/Flash/boot-flash.sh's flash_outcome) on the lines it can meet.
#
# Usage: Test/Flash/check-fresh-copy.sh --build DIR   (the copy goes in DIR/flash/fresh-copy)
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/Tools/Steps/lib.sh"
source "$root/Test/Flash/boot-flash.sh"
answer_help "$@"
[ "${1:-}" = --build ] && [ $# -eq 2 ] || usage_error "takes --build DIR"
work=$(realpath -m "$2/flash/fresh-copy")
copy=$work/tree
rm -rf "$work"
mkdir -p "$copy"

failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
pass() { echo "ok   $*"; }

# The boot manager's lines after the loader's boot option started, and what
# the demo reads from them.
started='BdsDxe: starting Boot0000 "CorvaneLoader" from Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/FvFile(B08B403D-827F-4500-861C-17E200548B63)'
failed_line='BdsDxe: failed to start Boot0000 "CorvaneLoader" from Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/FvFile(B08B403D-827F-4500-861C-17E200548B63)'
outcomes=(
  "error Aborted|$started|PAYLOAD returning EFI_ABORTED|$failed_line: Aborted"
  "error Invalid Parameter|$started|$failed_line: Invalid Parameter"
  "success|$started|BdsDxe: loading Boot0001 \"UiApp\" from Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/FvFile(462CAA21-7614-4503-836E-8AB6F4662331)"
  "restarted|$started|CorvanePlatformDriver: the pre-launch hook ... are installed|BdsDxe: loading Boot0000 \"CorvaneLoader\" from Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/FvFile(B08B403D-827F-4500-861C-17E200548B63)"
  "none|$started|Linux version 6.1.0"
  "none|BdsDxe: loading Boot0000 \"CorvaneLoader\" from Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/FvFile(B08B403D-827F-4500-861C-17E200548B63)"
)
for row in "${outcomes[@]}"; do
  IFS='|' read -r -a lines <<<"$row"
  printf '%s\r\n' "${lines[@]:1}" >"$work/lines.log"
  actual=$(flash_outcome "$work/lines.log")
  [ "$actual" = "${lines[0]}" ] && pass "the boot manager's lines read as '$actual': ${lines[*]: -1}" ||
    fail "the lines ending '${lines[*]: -1}' read as '$actual', not '${lines[0]}'"
done

# The copy: git's files when the tree is a checkout, else everything but build directories.
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  copy_checkout "$copy"
else
  tar -C "$root" --exclude='./build*' -cf - . | tar -xf - -C "$copy"
fi
# The user's own shell: none of the test bed's settings, two build jobs.
run_in_copy() {
  (cd "$copy" && env -u CORVANE_BUILD_DIR CORVANE_JOBS=$((jobs < 2 ? jobs : 2)) timeout 600 "$@" </dev/null 2>&1)
}

status=0
output=$(run_in_copy Tools/demo.sh --in-flash --tpm) || status=$?
printf '%s\n' "$output" >"$work/demo.log"
if [ "$status" = 0 ] && grep -qF "the boot manager came back with the test payload's own status, EFI_ABORTED" <<<"$output"; then
  pass "Tools/demo.sh --in-flash --tpm in the fresh copy: exit 0, the test payload's EFI_ABORTED"
else
  fail "Tools/demo.sh --in-flash --tpm in the fresh copy: exit $status; the end of its output:"
  tail -5 <<<"$output" | sed 's/^/     | /'
fi
status=0
said=$(run_in_copy Tools/update-samples.sh --check measured-boot "$work/demo.log") || status=$?
[ "$status" = 0 ] && pass "docs/Integration.md's TPM sample is this run's account" ||
  { fail "docs/Integration.md's TPM sample is not this run's account:"; sed 's/^/     | /' <<<"$said"; }
if grep -q 'terminating on signal' <<<"$output"; then
  fail "the demo showed QEMU's line about being stopped: $(grep -m1 'terminating on signal' <<<"$output")"
else
  pass "no line of QEMU's about being stopped"
fi

status=0
output=$(run_in_copy Tools/demo.sh --in-flash --payload build/CorvaneTestPayload.efi) || status=$?
printf '%s\n' "$output" >"$work/demo-payload.log"
[ "$status" = 1 ] && grep -qF 'FAIL: the boot manager came back with an error status: "Aborted"' <<<"$output" &&
  pass "Tools/demo.sh --in-flash --payload (returning EFI_ABORTED): exit 1, the error status named" ||
  fail "Tools/demo.sh --in-flash --payload (returning EFI_ABORTED): exit $status, expected 1; the end: $(tail -1 <<<"$output")"

# README.md's flash commands: its first indented block after the heading,
# continuation lines joined.
commands=()
while IFS= read -r line; do commands+=("$line"); done < <(
  awk '/^## In the firmware.s flash$/ { inside = 1; next }
       inside && /^## / { exit }
       inside && /^    / { sub(/^    /, ""); text = text $0; if (text ~ /\\$/) { sub(/\\$/, "", text); next }
                           print text; text = ""; block = 1; next }
       inside && block && !/^    / { exit }' "$copy/README.md")
rm -f "$copy/build/CorvaneTestPayload.efi"
if [ ${#commands[@]} -lt 2 ] || [[ ${commands[-1]} != qemu-system-x86_64* ]]; then
  fail "README.md's flash section has no command block ending in a QEMU command: ${commands[*]:-none}"
else
  for command in "${commands[@]::${#commands[@]}-1}"; do
    status=0
    output=$(run_in_copy bash -c "$command") || status=$?
    [ "$status" = 0 ] && pass "README.md: $command" ||
      fail "README.md: $command: exit $status: $(tail -3 <<<"$output" | tr '\n' ' ')"
  done
  # The QEMU command as written; it runs on until stopped.
  console=$work/readme-console.log
  (cd "$copy" && exec timeout 120 bash -c "exec ${commands[-1]}" </dev/null >"$console" 2>&1) &
  qemu=$!
  for ((waited = 0; waited < 600; waited++)); do
    grep -aq 'BdsDxe: failed to start Boot' "$console" && break
    kill -0 "$qemu" 2>/dev/null || break
    sleep 0.2
  done
  kill "$qemu" 2>/dev/null || true
  wait "$qemu" 2>/dev/null || true
  text=$(flash_text "$console")
  if grep -aqE '^PAYLOAD load options 0x[0-9A-F]+ size 8 "x y", ' <<<"$text" &&
     grep -aqxF "$failed_line: Aborted" <<<"$text"; then
    pass "README.md: the QEMU command boots the pair: the payload printed its options \"x y\" and the boot manager its status"
  else
    fail "README.md: the QEMU command's console has no payload line with \"x y\" and status line; its end: $(tail -3 <<<"$text" | tr '\n' '|')"
  fi
fi

# The loader's register value changed in the copy's source, then a prediction.
loader_digest() { pesign --hash --in "$copy/build/CorvaneLoader.efi" | sed -n 's/^hash: //p'; }
before=$(loader_digest)
sed -i 's/^constexpr UINT8 LOADER_MMIO_VALUE = 0x55;$/constexpr UINT8 LOADER_MMIO_VALUE = 0x56;/' "$copy/Loader/Dxe/PlatformPreparation.cpp"
status=0
output=$(run_in_copy Tools/predict-pcr4.sh --payload build/CorvaneTestPayload.efi --events) || status=$?
predicted=$(sed -n 's/^3\. EV_EFI_BOOT_SERVICES_APPLICATION \([0-9a-f]*\) .*/\1/p' <<<"$output")
after=$(loader_digest)
[ "$status" = 0 ] && [ -n "$before" ] && [ "$predicted" = "$after" ] && [ "$after" != "$before" ] &&
  pass "Tools/predict-pcr4.sh after a loader source changed: the rebuilt loader's digest $after (pesign's; before $before)" ||
  fail "Tools/predict-pcr4.sh after a loader source changed: exit $status, its loader digest '$predicted'; pesign's of the loader before the change $before, after it $after"

echo
[ "$failed" = 0 ] && echo "the fresh copy's flash commands work as written; logs in $work" && exit 0
echo "$failed check(s) failed; logs in $work"
exit 1
