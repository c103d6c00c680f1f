#!/usr/bin/env bash
# Checks in the image's disassembly that the platform register is written
# as the loader means it: the address 0xFE00D5FB appears exactly once, the
# instruction right after it is a single 8-bit store of 0x55 through the
# register that holds the address, and nothing reads from it.
# Usage: Tools/check-register-store.sh IMAGE
set -euo pipefail

image=${1:?usage: check-register-store.sh IMAGE}
objdump=$(command -v llvm-objdump || command -v llvm-objdump-14 || true)
[ -n "$objdump" ] || { echo "error: llvm-objdump not found (Debian package llvm)" >&2; exit 2; }

listing=$("$objdump" -d --no-show-raw-insn "$image")
uses=$(echo "$listing" | grep -ci 'imm = 0xFE00D5FB' || true)
if [ "$uses" -ne 1 ]; then
  echo "FAIL: the register address appears $uses times in $image, expected once"
  exit 1
fi
pair=$(echo "$listing" | grep -i -A1 'imm = 0xFE00D5FB')
echo "$pair"
load=$(echo "$pair" | sed -n 1p)
store=$(echo "$pair" | sed -n 2p)
# movl $0xFE00D5FB into a 32-bit register zero-extends into its 64-bit
# register (%eax -> %rax, %r8d -> %r8): the store must go through that one.
reg=$(echo "$load" | sed -nE 's/.*movl[[:space:]]+\$4261467643, %(e[a-z]+|r[0-9]+d).*/\1/p' |
  sed -E 's/^e/r/; s/^(r[0-9]+)d$/\1/')
if [ -z "$reg" ] || ! echo "$store" | grep -qE "movb[[:space:]]+\\\$85, \\(%${reg}\\)"; then
  echo "FAIL: the register is not written with one byte store of 0x55 through the loaded address"
  exit 1
fi
echo "$image: register 0xFE00D5FB written by one 8-bit store of 0x55"
