#!/usr/bin/env bash
# Tests the live view of a payload's run (Test/Ovmf/console-stream.sh)
# without a boot: a writer plays the serial console and the starter's debug
# console of one launch into two files, as QEMU writes them, and the view
# must show the console lines and the stages in the order they were
# written. The close calls are those of a real boot: the boot manager's
# line a few milliseconds before the starter's first report, the payload's
# first line a few after its start, its last line just before it returns,
# and a line that arrives in three parts. About 2.5 s.
#
# Usage: Test/Ovmf/check-console-order.sh
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/Tools/Steps/lib.sh"
no_arguments "$@"
source "$root/Test/Ovmf/console-stream.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
serial=$work/serial.log report=$work/report.log console_log=$work/console.log matched_file=$work/matched
expect='Command line: .*marker=X'
: >"$serial"; : >"$report"; : >"$console_log"; : >"$matched_file"

# One step a line: FILE|TEXT (TEXT with printf escapes and a newline added),
# FILE-|TEXT without the newline, or a pause in seconds. Steps without a
# pause between them follow each other within microseconds: the hardest
# case of two lines that arrive together.
steps=(
  0.3
  'serial|\e[2J\e[01;01HBdsDxe: loading Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x2,0x0)\r'
  'serial|BdsDxe: starting Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x2,0x0)\r'
  'report|STARTER CorvaneLoader with a payload of your own'
  0.3
  'report|LAUNCH CorvaneLoader'
  'serial|\e[2J\e[01;01H\e[=3h'
  0.3
  'report|ACCOUNT The loader was given:'
  'report|PAYLOAD-START'
  'serial|EFI stub: UEFI Secure Boot is enabled.\r'
  'serial|[    0.000000] Command line: console=ttyS0 marker=X\r'
  'serial-|a line '
  0.5
  'serial-|writ'
  0.5
  'serial|ten in three parts\r'
  'serial|the last line of the payload\r'
  'report|RETURNED EFI_SUCCESS (0x0)'
  'serial-|the firmware\x27s last words, with no newline'
)
play() {
  local step file text
  for step in "${steps[@]}"; do
    case "$step" in
      *'|'*)
        file=${step%%|*} text=${step#*|}
        case "$file" in
          serial) printf '%b\n' "$text" >>"$serial" ;;
          serial-) printf '%b' "$text" >>"$serial" ;;
          report) printf '%b\n' "$text" >>"$report" ;;
        esac ;;
      *) sleep "$step" ;;
    esac
  done
}
play &
qemu_pid=$!
stream_console | sed 's/^\[ *[0-9.]* s\] //' >"$work/shown"
wait "$qemu_pid"

failures=0
expect_file() {
  if ! diff -u --label expected --label "$2" - "$1"; then
    failures=$((failures + 1))
  fi
}
expect_file "$work/shown" "shown" <<'EOF'
console| BdsDxe: loading Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x2,0x0)
console| BdsDxe: starting Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x2,0x0)
OVMF started the payload starter; installing the launch volume
starting CorvaneLoader from the launch volume
ready-to-boot signalled: the loader starts the payload now
console| EFI stub: UEFI Secure Boot is enabled.
console| [    0.000000] Command line: console=ttyS0 marker=X
console| a line written in three parts
console| the last line of the payload
console| the firmware's last words, with no newline
the payload returned to the loader
EOF
sed -n 's/^console| //p' "$work/shown" | expect_file "$console_log" "console.log"
echo '[    0.000000] Command line: console=ttyS0 marker=X' | expect_file "$matched_file" "matched"
echo "$failures failed"
[ "$failures" -eq 0 ]
