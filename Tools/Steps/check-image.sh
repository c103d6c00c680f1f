#!/usr/bin/env bash
# Checks an EFI image for what firmware and signing policies ask of it, from
# llvm-readobj's view of its headers, and prints that view as evidence:
#   - the size on disk is within the budget (when one is given);
#   - a PE32+ EFI application for x86-64;
#   - every section 4 KiB aligned in memory, 512 bytes in the file;
#   - no section both writable and executable, the entry point in code;
#   - no import table: nothing is linked but the image's own code;
#   - NX-compatible and relocatable: IMAGE_DLLCHARACTERISTICS_NX_COMPAT and
#     DYNAMIC_BASE set, IMAGE_FILE_RELOCS_STRIPPED clear. lld-link writes a
#     base relocation for every absolute address the image holds unless it
#     is told /fixed, so the base relocation table listed below is complete;
#     an empty one means the image holds no absolute address at all.
# Usage: Tools/Steps/check-image.sh IMAGE [BUDGET_BYTES]
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
answer_help "$@"

[ $# -ge 1 ] || usage_error "no IMAGE given"
[ $# -le 2 ] || usage_error "unexpected argument '$3'"
image=$1
[[ $image != -* ]] || usage_error "unknown option '$image'"
budget=${2:-}
[ -z "$budget" ] || [[ $budget =~ ^[0-9]+$ ]] || usage_error "BUDGET_BYTES must be a number of bytes, not '$budget'"
pe_headers "$image"

failures=()
fail() {
  echo "FAIL: $*"
  failures+=("$*")
}

echo "== $image"
size=$(stat -c %s "$image")
if [ -n "$budget" ]; then
  if [ "$size" -le "$budget" ]; then
    echo "size: $size bytes on disk, budget $budget"
  else
    fail "size: $size bytes on disk, over the budget of $budget"
  fi
else
  echo "size: $size bytes on disk"
fi

relocations=$("$readobj" --coff-basereloc "$image")

# The evidence: the header fields and section flags that the checks read.
echo "$headers" | grep -E '^  (Machine|Characteristics|IMAGE_FILE)|^    IMAGE_FILE|Magic:|AddressOfEntryPoint|ImageBase|SectionAlignment|FileAlignment|Subsystem|IMAGE_DLL_CHARACTERISTICS|BaseRelocationTable(RVA|Size)|ImportTable(RVA|Size)|^    (Name|VirtualSize|VirtualAddress|RawDataSize|PointerToRawData):|^    Characteristics|^      IMAGE_SCN'
echo "$relocations"

field() { echo "$headers" | awk -v key="$1:" '$1 == key { print $2; exit }'; }

echo "$headers" | grep -q "Magic: 0x20B" || fail "not a PE32+ image"
echo "$headers" | grep -q 'Machine: IMAGE_FILE_MACHINE_AMD64' || fail "not an x86-64 image"
echo "$headers" | grep -q 'Subsystem: IMAGE_SUBSYSTEM_EFI_APPLICATION' || fail "not an EFI application"
[ "$(field SectionAlignment)" = 4096 ] || fail "SectionAlignment is $(field SectionAlignment), not 4096"
[ "$(field FileAlignment)" = 512 ] || fail "FileAlignment is $(field FileAlignment), not 512"
[ "$(field ImportTableSize)" = 0x0 ] || fail "the image has an import table ($(field ImportTableSize) bytes)"
echo "$headers" | grep -q 'IMAGE_DLL_CHARACTERISTICS_NX_COMPAT' || fail "NX_COMPAT is not set"
echo "$headers" | grep -q 'IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE' || fail "DYNAMIC_BASE is not set"
! echo "$headers" | grep -q 'IMAGE_FILE_RELOCS_STRIPPED' || fail "relocations are stripped (/fixed): the image cannot be moved"

# One line per section: name, address, size in memory, W and X flags.
entry=$(($(field AddressOfEntryPoint)))
entry_in_code=no
while read -r name address vsize writable executable; do
  [ $((address % 4096)) -eq 0 ] || fail "section $name at $address is not 4 KiB aligned"
  if [ "$writable" = 1 ] && [ "$executable" = 1 ]; then
    fail "section $name is both writable and executable"
  fi
  if [ "$executable" = 1 ] && [ "$entry" -ge $((address)) ] && [ "$entry" -lt $((address + vsize)) ]; then
    entry_in_code=yes
  fi
done < <(echo "$headers" | awk '
  $1 == "Name:" { if (name != "") print name, address, vsize, w, x; name = $2; w = 0; x = 0 }
  $1 == "VirtualSize:" { vsize = $2 }
  $1 == "VirtualAddress:" { address = $2 }
  $1 ~ /^IMAGE_SCN_MEM_WRITE/ { w = 1 }
  $1 ~ /^IMAGE_SCN_MEM_EXECUTE/ { x = 1 }
  END { if (name != "") print name, address, vsize, w, x }')
[ "$entry_in_code" = yes ] || fail "the entry point is not in an executable section"

entries=$(echo "$relocations" | grep -c 'Type:' || true)
echo "base relocations: $entries"

if [ ${#failures[@]} -ne 0 ]; then
  echo "$image: ${#failures[@]} check(s) failed:"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "$image: all checks passed"
