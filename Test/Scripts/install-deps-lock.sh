#!/usr/bin/env bash
# Tools/install-deps.sh while another package install holds the package
# manager's locks, with stand-ins on PATH for dpkg-query (nothing is
# installed), sudo and apt-get; the stand-in apt-get answers "update" with
# apt's lock error for as many tries as HOLD says, then as apt does. The
# install waits for the lock and says so, passes its bound to apt-get
# install (DPkg::Lock::Timeout), gives up at the bound with a sentence, and
# refuses a bound that is not a number of seconds.
#
# Usage: Test/Scripts/install-deps-lock.sh
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/Tools/Steps/lib.sh"
no_arguments "$@"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/stubs"
printf '#!/bin/sh\nexit 1\n' >"$work/stubs/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' >"$work/stubs/sudo"
cat >"$work/stubs/apt-get" <<STUB
#!/bin/sh
all="\$*"
# The packages' names left out of the record.
echo "apt-get \${all%% --no-install-recommends *}" >>"$work/calls"
case " \$* " in
  *" update "*)
    tries=\$(cat "$work/tries" 2>/dev/null || echo 0)
    echo \$((tries + 1)) >"$work/tries"
    if [ "\$tries" -lt "\$HOLD" ]; then
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
      echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
      exit 100
    fi
    echo "Reading package lists..." ;;
esac
exit 0
STUB
chmod +x "$work/stubs"/*

failed=0
# check TITLE STATUS TEXT CALLS HOLD [VAR=VALUE...]: install-deps.sh with the
# lock held for HOLD tries of apt-get update exits with STATUS, its output
# holds TEXT, and the stand-in apt-get saw CALLS (one line each, joined by |).
check() {
  local title=$1 expected=$2 text=$3 calls=$4 hold=$5 output status=0
  shift 5
  rm -f "$work/calls" "$work/tries"
  output=$(PATH=$work/stubs:$PATH env HOLD="$hold" "$@" "$root/Tools/install-deps.sh" 2>&1 </dev/null) || status=$?
  local seen
  seen=$(paste -sd'|' "$work/calls" 2>/dev/null || true)
  if [ "$status" = "$expected" ] && grep -qF -- "$text" <<<"$output" && [ "$seen" = "$calls" ]; then
    echo "ok: $title: exit $status, \"$text\""
  else
    echo "FAIL: $title: exit $status (expected $expected), apt-get calls '$seen' (expected '$calls'); it said: $output"
    failed=$((failed + 1))
  fi
}
install="apt-get -o DPkg::Lock::Timeout=300 install -y -q"
check "lock free" 0 "waiting up to 300 s for the package manager's lock while another install holds it" \
  "apt-get update -q|$install" 0
check "lists lock held for one try" 0 "install-deps.sh: another package install holds the package lists' lock; waiting for it" \
  "apt-get update -q|apt-get update -q|$install" 1
check "lists lock held past the bound" 1 \
  "install-deps.sh: the package lists' lock was still held after 0 s (CORVANE_APT_LOCK_TIMEOUT): another package install runs" \
  "apt-get update -q" 99 CORVANE_APT_LOCK_TIMEOUT=0
check "bound not a number" 2 "CORVANE_APT_LOCK_TIMEOUT must be a whole number of seconds up to 99999, not 'soon'" \
  "" 0 CORVANE_APT_LOCK_TIMEOUT=soon
exit "$failed"
