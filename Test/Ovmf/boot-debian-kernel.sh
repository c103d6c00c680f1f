#!/usr/bin/env bash
# The third-party payload test: Debian's Linux kernel (fetched by
# Tools/fetch-payloads.sh into BUILD/payloads) launched in OVMF through
# CorvaneLoader, with load options carrying a marker made for this run.
# Passes when the kernel's own log on the serial console shows that
# command line ("Command line: ... marker=..."); QEMU is stopped there.
#
# --no-return: the kernel is given no root device and panic=-1, so that it
# panics and resets the machine without returning a status; passes when
# run-payload.sh, with no --expect, ends with exit status 3 and the
# console shows the command line and the panic.
#
# Without the kernel the test is skipped (exit status 77) and names the
# command that fetches it.
#
# Usage: Test/Ovmf/boot-debian-kernel.sh --build DIR [--timeout SECONDS] [--no-return]
#
# Settings (environment): those of Test/Ovmf/run-payload.sh, CORVANE_OVMF_BUILD
# among them.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

source "$root/Tools/Steps/lib.sh"
build= timeout_s=120 no_return=0
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) print_help; exit 0 ;;
    --build|--timeout)
      [ $# -ge 2 ] || usage_error "$1 needs a value"
      if [ "$1" = --build ]; then build=$2; else timeout_s=$2; fi
      shift 2 ;;
    --no-return) no_return=1; shift ;;
    *) usage_error "unknown argument '$1'" ;;
  esac
done
[ -n "$build" ] || usage_error "no --build given"
[ -d "$build" ] || usage_error "the build directory $build does not exist"
check_seconds --timeout "$timeout_s"

kernel=$build/payloads/vmlinuz
require_payload "$kernel" kernel
echo "The kernel: $(cat "$build/payloads/vmlinuz.source" 2>/dev/null || echo "$kernel")"
marker=$(od -An -tx1 -N8 /dev/urandom | tr -d ' \n')
work=$build/ovmf/debian-kernel-${CORVANE_OVMF_BUILD:-unified}
if [ "$no_return" = 0 ]; then
  exec "$root/Test/Ovmf/run-payload.sh" --build "$build" --work "$work" --payload "$kernel" \
    --options "console=ttyS0 panic=-1 marker=$marker" --expect "Command line: .*marker=$marker( |\$)" \
    --timeout "$timeout_s"
fi

# No root device: the kernel panics once it has started, and panic=-1 has it
# reset the machine at once, which QEMU (-no-reboot) ends on.
status=0
"$root/Test/Ovmf/run-payload.sh" --build "$build" --work "$work-no-return" --payload "$kernel" \
  --options "console=ttyS0 panic=-1 root=/dev/corvane-none marker=$marker" --timeout "$timeout_s" || status=$?
console=$work-no-return/logs/console.log
failed=0
[ "$status" = 3 ] || { echo "FAIL: run-payload.sh ended with exit status $status for a payload that reset the machine, not 3"; failed=1; }
grep -aqE "Command line: .*marker=$marker( |\$)" "$console" ||
  { echo "FAIL: the console never showed the kernel's command line with marker=$marker"; failed=1; }
grep -aq 'Kernel panic' "$console" || { echo "FAIL: the console never showed the kernel's panic"; failed=1; }
[ "$failed" = 1 ] || echo "the kernel panicked and reset the machine; run-payload.sh ended with exit status 3"
exit "$failed"
