#!/usr/bin/env bash
# Tools/Steps/lib.sh's phases count what ctest itself reports: a scratch project
# with one test that passes, one that skips itself with skip_test (as the
# tests of a payload that was not fetched do) and one that fails, run by
# ctest inside a phase. Passes when the table counts 1 passed and 1 failed
# for it, the note under the table names the skipped test and its reason,
# and the closing line reads "1 passed, 1 failed, 1 skipped".
#
# Usage: Test/Scripts/phase-counts.sh
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/Tools/Steps/lib.sh"
no_arguments "$@"
unset CORVANE_SKIP_NOTES

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(PhaseCounts NONE)
enable_testing()
add_test(NAME Passes COMMAND true)
add_test(NAME SkipsItself COMMAND bash -c "source '$root/Tools/Steps/lib.sh' && skip_test 'no payload here'")
set_tests_properties(SkipsItself PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Fails COMMAND false)
EOF
cmake -S "$work" -B "$work/build" >/dev/null

# The phases run in a shell of their own, as in Tools/test.sh.
table=$(cd "$work" && phase_logs=$work/logs bash -c "source '$root/Tools/Steps/lib.sh'
  phase 'some tests' ctest --test-dir '$work/build'
  finish_phases" 2>&1) || true

failed=0
# check REGEX: a whole line of the output matches it.
check() {
  if grep -qxE -- "$1" <<<"$table"; then
    echo "ok: $1"
  else
    echo "FAIL: no line matching \"$1\""
    failed=1
  fi
}
check "some tests +FAILED +[0-9]+\.[0-9] +1 +1"
check "Skipped in 'some tests': SkipsItself, since:"
check "  no payload here"
check "1 passed, 1 failed, 1 skipped"
[ "$failed" = 0 ] || { echo "the phase's output was:"; sed 's/^/  | /' <<<"$table"; }
exit "$failed"
