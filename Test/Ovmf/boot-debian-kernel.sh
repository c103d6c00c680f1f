#!/usr/bin/env bash
# The third-party payload test: Debian's Linux kernel (fetched by
# Tools/fetch-payloads.sh into BUILD/payloads) launched in OVMF through
# CorvaneLoader, with load options carrying a marker made for this run.
# Passes when the kernel's own log on the serial console shows that
# command line ("Command line: ... marker=..."); QEMU is stopped there.
#
# Usage: Test/Ovmf/boot-debian-kernel.sh --build DIR [--timeout SECONDS]
#
# Settings (environment): those of Test/Ovmf/run-payload.sh, CORVANE_OVMF_BUILD
# among them.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

source "$root/Tools/lib.sh"
build= timeout_s=120
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) print_help; exit 0 ;;
    --build|--timeout)
      [ $# -ge 2 ] || usage_error "$1 needs a value"
      if [ "$1" = --build ]; then build=$2; else timeout_s=$2; fi
      shift 2 ;;
    *) usage_error "unknown argument '$1'" ;;
  esac
done
[ -n "$build" ] || usage_error "no --build given"

kernel=$build/payloads/vmlinuz
if [ ! -f "$kernel" ]; then
  echo "FAIL: no Debian kernel at $kernel; Tools/fetch-payloads.sh $build fetches it (so do Tools/test.sh and Tools/demo.sh)" >&2
  exit 1
fi
echo "The kernel: $(cat "$build/payloads/vmlinuz.source" 2>/dev/null || echo "$kernel")"
marker=$(od -An -tx1 -N8 /dev/urandom | tr -d ' \n')
exec "$root/Test/Ovmf/run-payload.sh" --build "$build" --work "$build/ovmf/debian-kernel-${CORVANE_OVMF_BUILD:-unified}" \
  --payload "$kernel" \
  --options "console=ttyS0 panic=-1 marker=$marker" --expect "Command line: .*marker=$marker( |\$)" \
  --timeout "$timeout_s"
