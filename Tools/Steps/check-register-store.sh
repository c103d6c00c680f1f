#!/usr/bin/env bash
# Checks in the image that the platform register is written as the loader
# means it, one 8-bit store of 0x55 and no read, whatever the instruction
# order:
#   - the address 0xFE00D5FB appears exactly once in the whole image file,
#     as the immediate of one `mov $0xFE00D5FB, %reg` (so no other
#     instruction can name it, as a displacement or from data);
#   - from there on, while that register holds the address (until it is
#     written again, a call clobbers it or the function returns), the one
#     and only instruction that touches memory through it is
#     `movb $0x55, (%reg)`, and the register is never copied anywhere.
# A read before the store, a read after it, a second store or a copy of
# the address into another register all fail.
# Usage: Tools/Steps/check-register-store.sh IMAGE
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lib.sh"
answer_help "$@"

[ $# -eq 1 ] || usage_error "expected one IMAGE, got $# arguments"
image=$1
[[ $image != -* ]] || usage_error "unknown option '$image'"
pe_headers "$image"
objdump=$(command -v llvm-objdump || command -v llvm-objdump-14 || true)
[ -n "$objdump" ] || { echo "$script: llvm-objdump not found (Debian package llvm; Tools/install-deps.sh installs it)" >&2; exit 2; }

# Little-endian, on byte boundaries: " fb d5 00 fe".
in_file=$(od -An -tx1 -v "$image" | tr -s ' \n' '  ' | { grep -o ' fb d5 00 fe' || true; } | wc -l)
if [ "$in_file" -ne 1 ]; then
  echo "FAIL: the bytes of the register address appear $in_file times in $image, expected once"
  exit 1
fi

"$objdump" -d --no-show-raw-insn "$image" | awk -v image="$image" '
function fail(message) { print "FAIL: " message; failed = 1; exit 1 }
# The names of one 64-bit register and its parts.
function aliases(reg64,   base) {
  if (reg64 ~ /^r[0-9]+$/) return reg64 "|" reg64 "d|" reg64 "w|" reg64 "b"
  base = substr(reg64, 2)  # ax, bx, si, di, bp, sp ...
  if (base ~ /x$/) return "r" base "|e" base "|" base "|" substr(base, 1, 1) "l|" substr(base, 1, 1) "h"
  return "r" base "|e" base "|" base "|" base "l"
}
/^ *[0-9a-f]+:/ {
  line = $0
  sub(/^ *[0-9a-f]+:[ \t]*/, "", line)
  sub(/[ \t]*#.*$/, "", line)
  mnemonic = line; sub(/[ \t].*$/, "", mnemonic)
  operands = line; sub(/^[^ \t]+[ \t]*/, "", operands)
  names = ($0 ~ /4261467643|0x[fF][eE]00[dD]5[fF][bB]/)

  if (names) {
    if (found) fail("the register address is named by a second instruction: " line)
    if (mnemonic !~ /^mov[lq]?$|^movabsq$/ || operands !~ /^\$(4261467643|0x[fF][eE]00[dD]5[fF][bB]), %[a-z0-9]+$/)
      fail("the register address is not loaded by a plain mov of the immediate: " line)
    found = 1; tracking = 1; stores = 0
    reg = operands; sub(/^.*%/, "", reg)
    if (reg ~ /^e/) reg = "r" substr(reg, 2)
    else if (reg ~ /^r[0-9]+d$/) reg = substr(reg, 1, length(reg) - 1)
    names_re = aliases(reg)
    wide_re = reg "|" (reg ~ /^r[0-9]+$/ ? reg "d" : "e" substr(reg, 2))
    print line
    next
  }
  if (!tracking) next

  uses = (operands ~ ("%(" names_re ")([^a-z0-9]|$)"))
  through = (operands ~ ("\\([^)]*%(" names_re ")[,)]"))
  if (through) {
    print line
    if (line !~ ("^movb[ \t]+\\$85, \\(%(" names_re ")\\)$"))
      fail("memory is reached through the register address other than by the byte store of 0x55: " line)
    if (++stores > 1) fail("the register is stored to twice: " line)
    next
  }
  if (uses) {
    # Only a full rewrite of the register ends its holding the address:
    # a mov, load or pop into its 32- or 64-bit name, or xor with itself.
    count = split(operands, parts, /, /)
    last = parts[count]; sources = ""
    for (i = 1; i < count; i++) sources = sources " " parts[i]
    if ((mnemonic ~ /^(mov[lq]?|movabsq|movz[bw][lq]|movs[bw]?[lq]|movslq|lea[lq]|popq?)$/ &&
         last ~ ("^%(" wide_re ")$") && sources !~ ("%(" names_re ")([^a-z0-9]|$)")) ||
        (mnemonic ~ /^xor[lq]$/ && count == 2 && parts[1] == parts[2])) {
      tracking = 0
      next
    }
    fail("the register address is used other than by the byte store: " line)
  }
  if (mnemonic ~ /^ret/) { tracking = 0; next }
  # Under the UEFI x64 convention a call clobbers these.
  if (mnemonic ~ /^call/ && reg ~ /^r(ax|cx|dx|8|9|10|11)$/) { tracking = 0; next }
}
END {
  if (failed) exit 1
  if (!found) { print "FAIL: no instruction loads the register address in " image; exit 1 }
  if (stores != 1) { print "FAIL: the register address is never stored to in " image; exit 1 }
}'
echo "$image: register 0xFE00D5FB written by one 8-bit store of 0x55, never read"
