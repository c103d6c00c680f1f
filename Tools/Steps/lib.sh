#!/usr/bin/env bash
# Shared by the scripts in Tools/ and Test/Ovmf/ (sourced, never run): --help
# from the script's own header comment, one-line usage errors, the job
# count, a clock for progress lines, and timed phases that keep their output
# in a log.
#
# Every script starts with the same guard, so that `sh Tools/x.sh` (dash on
# Debian) hands itself to bash instead of failing on the first bash word:
#   [ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  echo "lib.sh is sourced by the scripts in Tools/ and Test/Ovmf/, not run" >&2
  exit 2
fi

script=${0##*/}
# Parallel jobs for builds, ctest and fuzzing; CORVANE_JOBS=N on a shared machine.
jobs=${CORVANE_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "$script: CORVANE_JOBS must be a positive number, not '$jobs'" >&2; exit 2; }

# build_program STATUS TARGET: brings TARGET of the project's build
# (CORVANE_BUILD_DIR, default build/; sets build) up to date, configuring
# the directory first as a Release build when it has never been (one
# configured before keeps its type, and cmake --build configures it again
# when its lists changed). The output goes to a log in the build directory,
# shown only when the build fails; the script then exits with STATUS.
build_program() {
  local status=$1 target=$2 log configure=(true)
  build=${CORVANE_BUILD_DIR:-$root/build}
  mkdir -p "$build"
  log=$build/${script%.sh}.build.log
  cmake_generator "$build"
  [ -f "$build/CMakeCache.txt" ] || configure=(cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release)
  if ! { "${configure[@]}" && cmake --build "$build" --target "$target" -j"$jobs"; } >"$log" 2>&1; then
    tail -5 "$log" >&2
    echo "$script: building $target failed; the log: $log" >&2
    exit "$status"
  fi
}

# copy_checkout DIR: the git checkout at $root as it stands into DIR (made
# when missing): its tracked files, a deleted one left out, and the files
# git does not ignore.
copy_checkout() {
  mkdir -p "$1"
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' file; do [ ! -e "$file" ] || printf '%s\0' "$file"; done |
     tar --null -T - -cf -) | tar -x -C "$1"
}

# cmake_generator DIR: sets generator to (-G Ninja) for a build directory
# not configured yet when ninja is there (it schedules the build's many
# small steps better than make does), else to nothing: a directory
# configured before keeps the generator it has.
cmake_generator() {
  generator=()
  [ -f "$1/CMakeCache.txt" ] || ! command -v ninja >/dev/null 2>&1 || generator=(-G Ninja)
}

# The running script's header comment: the first block of # lines after the shebang.
print_help() {
  awk 'NR == 1 && /^#!/ { next }
       /^#/ { sub(/^# ?/, ""); print; seen = 1; next }
       seen { exit }' "$0"
}

# usage_error MESSAGE: one line on stderr, exit status 2.
usage_error() {
  echo "$script: $* (see $script --help)" >&2
  exit 2
}

# is_seconds VALUE: whether VALUE is a whole number of seconds from 1 to a
# day; check_seconds OPTION VALUE: a usage error unless it is.
is_seconds() { [[ $1 =~ ^[1-9][0-9]{0,4}$ ]] && [ "$1" -le 86400 ]; }
check_seconds() {
  is_seconds "$2" || usage_error "$1 takes a whole number of seconds from 1 to 86400, not '$2'"
}

# check_regex OPTION VALUE: a usage error unless VALUE is an extended
# regular expression that grep can use.
check_regex() {
  local reason status=0
  [ -n "$2" ] || usage_error "$1 needs a regular expression, not an empty one"
  reason=$(printf '' | grep -Eq -- "$2" 2>&1) || status=$?
  # grep gives 2 for a pattern it cannot compile.
  [ "$status" -lt 2 ] || usage_error "$1 '$2' is not an extended regular expression (${reason#grep: })"
}

# A test that cannot run here calls skip_test REASON: it prints "SKIPPED:
# REASON" and exits with $skip_status, which its ctest declares as its
# SKIP_RETURN_CODE (Test/Ovmf/CMakeLists.txt: skip_when_payload_missing),
# so that ctest counts it skipped, neither passed nor failed. Inside a
# phase the reason also goes to the phase's notes, which the closing table
# shows.
skip_status=77
skip_test() {
  echo "SKIPPED: $*"
  [ -z "${CORVANE_SKIP_NOTES:-}" ] || echo "$*" >>"$CORVANE_SKIP_NOTES"
  exit "$skip_status"
}

# require_payload FILE NAME: skips the test unless FILE, which
# `Tools/fetch-payloads.sh NAME` puts in BUILD/payloads/, is there; the
# reason names the command that fetches it. A test that boots a fetched
# payload calls it first.
require_payload() {
  [ -f "$1" ] || skip_test "no $1; Tools/fetch-payloads.sh --build ${1%/payloads/*} $2 fetches it"
}

# pe_headers IMAGE: sets readobj (llvm-readobj) and headers, its view of
# IMAGE's file headers and sections; exits 1 with a line naming IMAGE
# unless IMAGE is an x86-64 PE image.
pe_headers() {
  local format
  [ -e "$1" ] || { echo "$script: no such file: $1" >&2; exit 1; }
  [ -f "$1" ] || { echo "$script: $1 is not a regular file" >&2; exit 1; }
  readobj=$(command -v llvm-readobj || command -v llvm-readobj-14 || true)
  [ -n "$readobj" ] || { echo "$script: llvm-readobj not found (Debian package llvm; Tools/install-deps.sh installs it)" >&2; exit 2; }
  # Anything llvm-readobj cannot read as PE/COFF ends here, in one line.
  if ! headers=$("$readobj" --file-headers --sections "$1" 2>&1); then
    echo "$script: $1 is not a PE image: ${headers##*: }" >&2
    exit 1
  fi
  format=$(echo "$headers" | sed -n 's/^Format: //p')
  if [ "$format" != COFF-x86-64 ]; then
    echo "$script: $1 is not an x86-64 PE image (its format: ${format:-unknown})" >&2
    exit 1
  fi
}

# answer_help "$@": prints the help and exits 0 when asked with --help or -h.
answer_help() {
  local argument
  for argument in "$@"; do
    case $argument in -h | --help) print_help; exit 0 ;; esac
  done
}

# no_arguments "$@": for scripts that take none; --help is answered.
no_arguments() {
  answer_help "$@"
  [ $# -eq 0 ] || usage_error "unexpected argument '$1'"
}

# Progress lines timed from the start of the run (phase's lines too): `say TEXT` prints
# "[  3.4 s] TEXT". Tools/demo.sh passes its start on to the runners it
# starts (CORVANE_STARTED_NS), so that their clock runs on from its own.
run_started=${CORVANE_STARTED_NS:-$(date +%s%N)}
# tenths MILLISECONDS: "3.4", seconds to a tenth.
tenths() { printf '%d.%01d' $(($1 / 1000)) $((($1 % 1000) / 100)); }
elapsed() { tenths $(( ($(date +%s%N) - run_started) / 1000000 )); }
say() { printf '[%5s s] %s\n' "$(elapsed)" "$*"; }

# Timed phases. `phase NAME COMMAND...` prints NAME as it starts, runs
# COMMAND with its output in $phase_logs/NAME.log, and prints its result and
# seconds when it ends; on failure, the end of the log and its path. A
# phase that runs test cases counts them from its log (ctest's summary, or a
# closing "N passed, N failed" line); any other phase counts as one. Tests
# that ctest skipped count neither way: the table's notes name them and the
# reasons they gave (skip_test).
# `phase --required ...` skips every later phase when it fails (install, build).
# While a phase runs, a line every $phase_heartbeat seconds (default 30)
# tells how long it has run, and how far the build got while the log ends
# in a build's progress line.
# COMMAND runs outside `set -e`: a function given as COMMAND chains its steps
# with &&. finish_phases prints the table and the closing count, and returns
# non-zero when anything failed or was skipped.
phase_logs=${phase_logs:-$PWD/logs}
phase_rows=()
phase_passed=0
phase_failed=0
phase_skipped=0
phase_notes=()
phase_stopped=""
phase_heartbeat=${phase_heartbeat:-30}

microseconds() { echo "${EPOCHREALTIME/[.,]/}"; }

# "PASSED FAILED SKIPPED" summed over the case counts in a log, or nothing.
# ctest counts the tests it skipped among those that passed.
case_counts() {
  awk '/^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$/ { failed += $4; passed += $NF - $4; found = 1 }
       /^[0-9]+ passed, [0-9]+ failed(, [0-9]+ skipped)?$/ { passed += $1; failed += $3; skipped += $5; found = 1 }
       /^\t *[0-9]+ - .* \(Skipped\)$/ { passed--; skipped++ }
       END { if (found) print passed, failed, skipped + 0 }' "$1"
}

# The tests ctest skipped in a log, comma-separated.
skipped_tests() {
  sed -n 's/^\t *[0-9]* - \(.*\) (Skipped)$/\1/p' "$1" | paste -sd, - | sed 's/,/, /g'
}

phase() {
  local required=no
  if [ "$1" = --required ]; then required=yes; shift; fi
  local name=$1
  shift
  if [ -n "$phase_stopped" ]; then
    phase_rows+=("$name|skipped|-|-|-")
    return 0
  fi
  mkdir -p "$phase_logs"
  local log=$phase_logs/${name// /-}.log start status=0 passed failed skipped seconds heartbeat
  local notes=$phase_logs/${name// /-}.skipped
  say "== $name ..."
  start=$(microseconds)
  # The heartbeat; it ends with its sleep, and by itself should this shell die.
  (ran=0
   trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
   while :; do
     sleep "$phase_heartbeat" >/dev/null 2>&1 & sleeper=$!
     wait "$sleeper"
     kill -0 $$ 2>/dev/null || exit 0
     ran=$((ran + phase_heartbeat))
     progress=$(tail -n 1 "$log" 2>/dev/null | grep -a '^\[ *[0-9]*%\]' | cut -c1-100 || true)
     say "   ... $name: ${ran} s${progress:+, $progress}"
   done) &
  heartbeat=$!
  rm -f "$notes"
  CORVANE_SKIP_NOTES=$notes "$@" >"$log" 2>&1 </dev/null || status=$?
  kill "$heartbeat" 2>/dev/null || true
  wait "$heartbeat" 2>/dev/null || true
  seconds=$(awk -v us=$(($(microseconds) - start)) 'BEGIN { printf "%.1f", us / 1e6 }')

  read -r passed failed skipped < <(case_counts "$log") || true
  if [ -z "$passed" ]; then
    passed=$((status == 0 ? 1 : 0))
    failed=$((status == 0 ? 0 : 1))
  elif [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
    failed=1 # it failed outside its cases (a build, a sanitizer report)
  fi
  phase_passed=$((phase_passed + passed))
  phase_failed=$((phase_failed + failed))
  if [ "${skipped:-0}" -gt 0 ]; then
    phase_skipped=$((phase_skipped + skipped))
    phase_notes+=("Skipped in '$name': $(skipped_tests "$log")$([ ! -s "$notes" ] || { echo ", since:"; sort -u "$notes" | sed 's/^/  /'; })")
  fi
  if [ "$status" -eq 0 ]; then
    phase_rows+=("$name|ok|$seconds|$passed|$failed")
    say "   ok, $seconds s"
  else
    phase_rows+=("$name|FAILED|$seconds|$passed|$failed")
    say "   FAILED (exit status $status) after $seconds s; the end of its log:"
    tail -n 40 "$log" | sed 's/^/   | /'
    echo "   whole log: $log"
    [ "$required" = no ] || phase_stopped=$name
  fi
}

finish_phases() {
  local row name result seconds passed failed
  echo
  printf '%-28s %-8s %8s %7s %7s\n' phase result seconds passed failed
  for row in "${phase_rows[@]}"; do
    IFS='|' read -r name result seconds passed failed <<<"$row"
    printf '%-28s %-8s %8s %7s %7s\n' "$name" "$result" "$seconds" "$passed" "$failed"
  done
  echo
  echo "Logs: $phase_logs/ (test cases counted one by one; other phases one each)"
  [ -z "$phase_stopped" ] || echo "Skipped: every phase after the failed '$phase_stopped'"
  for row in "${phase_notes[@]}"; do
    echo "$row"
  done
  echo "$phase_passed passed, $phase_failed failed$([ "$phase_skipped" = 0 ] || echo ", $phase_skipped skipped")"
  [ "$phase_failed" -eq 0 ] && [ -z "$phase_stopped" ]
}
