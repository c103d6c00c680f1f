#!/usr/bin/env bash
# Tools/build-flash.sh interrupted by INT, TERM or HUP at its dangerous
# points: while FlashImage writes the images, after it wrote them, after
# the links were made and before the new pair is put in place, and after the new pair took the old
# one's place and before the old one is removed. Each run writes "code N"
# and "vars N" (stand-ins for FlashImage, cmake and, around the real one,
# ExchangeDirectory, in a build directory of their own) into an --out that
# holds run N-1's pair and a file of the user's. After each, the two names
# give one run's pair (the old one, or once the swap is done the new one),
# the user's file is there, nothing of the run is left in --out or the
# build directory, and the exit status is the signal's (128 + its number).
# An --out that did not exist before and an interrupted run: no --out.
#
# Usage: Tools/FlashImage/Test/interrupt-build-flash.sh --build DIR (the
# build that holds the real ExchangeDirectory)
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"
[ "${1:-}" = --build ] && [ $# -eq 2 ] || usage_error "takes --build DIR"
exchange=$2/Tools/FlashImage/ExchangeDirectory
[ -x "$exchange" ] || usage_error "no ExchangeDirectory in $2 (build its target first)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fake=$work/build
mkdir -p "$fake/CMakeFiles" "$fake/Tools/FlashImage" "$work/stubs"
touch "$fake/CMakeCache.txt" "$work/payload.efi" "$work/code.fd" "$work/vars.fd"
printf '%s\n' "$fake/Tools/FlashImage/CMakeFiles/FlashImage.dir" >"$fake/CMakeFiles/TargetDirectories.txt"
printf '#!/bin/sh\nexit 0\n' >"$work/stubs/cmake"
# signal_at POINT: at the test's chosen point, the signal to build-flash.sh
# (its process ID in the file pid, the signal and the point in the file at).
cat >"$work/signal.sh" <<EOF2
signal_at() {
  read -r signal point <"$work/at"
  [ "\$point" = "\$1" ] || return 0
  kill -s "\$signal" "\$(cat "$work/pid")"
  echo sent >"$work/sent"
}
EOF2
cat >"$fake/Tools/FlashImage/FlashImage" <<EOF2
#!/usr/bin/env bash
. "$work/signal.sh"
while [ \$# -gt 0 ]; do
  case "\$1" in --out-code) code=\$2 ;; --out-vars) vars=\$2 ;; esac
  shift 2 2>/dev/null || shift
done
run=\$(cat "$work/run")
echo "code \$run" >"\$code.partial.x1Y2z3"
if [ "\$(cut -d' ' -f2 "$work/at")" = writing ]; then signal_at writing; exit 1; fi
mv "\$code.partial.x1Y2z3" "\$code"
echo "vars \$run" >"\$vars"
echo "FlashImage: \$code: run \$run"
signal_at written
EOF2
cat >"$fake/Tools/FlashImage/ExchangeDirectory" <<EOF2
#!/usr/bin/env bash
. "$work/signal.sh"
if [ "\$(cut -d' ' -f2 "$work/at")" = linked ]; then signal_at linked; exit 1; fi
"$exchange" "\$@" || exit
signal_at exchanged
EOF2
chmod +x "$work/stubs/cmake" "$fake/Tools/FlashImage/FlashImage" "$fake/Tools/FlashImage/ExchangeDirectory"

failed=0
run=0
# listing DIR: what DIR holds, with the pair's contents; none without DIR.
listing() { [ ! -e "$1" ] || (cd "$1" && find . | sort | paste -sd' '); }
# pair_of DIR: the contents of the two names.
pair_of() {
  { cat "$1/OVMF_CODE.fd" 2>/dev/null || echo "no code"; cat "$1/OVMF_VARS.fd" 2>/dev/null || echo "no vars"; } |
    paste -sd' '
}
# interrupt OUT SIGNAL POINT STATUS: a run into OUT with SIGNAL at POINT
# (none: no signal) exits with STATUS; OUT's pair is then the new one from
# the exchange on, otherwise the one before.
interrupt() {
  local out=$1 signal=$2 point=$3 expected=$4 before status=0 pair_before builds_before
  run=$((run + 1))
  echo "$run" >"$work/run"
  echo "$signal $point" >"$work/at"
  rm -f "$work/pid" "$work/sent"
  pair_before=$(pair_of "$out")
  builds_before=$(listing "$fake" | sed 's| ./build-flash-logs[^ ]*||g')
  before=$(listing "$out")
  # Job control: a job in the background ignores INT without it.
  set -m
  PATH=$work/stubs:$PATH CORVANE_BUILD_DIR=$fake "$root/Tools/build-flash.sh" --payload "$work/payload.efi" \
    --code "$work/code.fd" --vars "$work/vars.fd" --out "$out" >"$work/output" 2>&1 &
  local pid=$!
  echo "$pid" >"$work/pid"
  { wait "$pid"; } 2>/dev/null || status=$?
  set +m
  local want=$pair_before
  case "$point" in exchanged|none) want="code $run vars $run" ;; esac
  local problems=()
  [ "$status" = "$expected" ] || problems+=("exit $status, not $expected")
  [ "$point" = none ] || [ -e "$work/sent" ] || problems+=("the signal was never sent")
  [ "$(pair_of "$out")" = "$want" ] || problems+=("the pair is '$(pair_of "$out")', not '$want'")
  local left
  left=$(listing "$out" | tr ' ' '\n' | grep -E '\.new\.|\.link|partial' | paste -sd' ' || true)
  [ -z "$left" ] || problems+=("left in --out: $left")
  [ ! -e "$out" ] || [ -f "$out/notes.txt" ] || [ "$before" = "" ] || problems+=("the user's notes.txt is gone")
  [ "$(listing "$fake" | sed 's| ./build-flash-logs[^ ]*||g')" = "$builds_before" ] ||
    problems+=("left in the build directory: $(listing "$fake")")
  if [ -z "$before" ] && [ "$point" != exchanged ] && [ "$point" != none ] && [ -e "$out" ]; then
    problems+=("--out was made: $(listing "$out")")
  fi
  if [ ${#problems[@]} = 0 ]; then
    echo "ok: $signal at $point: exit $status, the pair '$(pair_of "$out")'"
  else
    echo "FAIL: $signal at $point: ${problems[*]}; it said: $(tail -3 "$work/output")"
    failed=$((failed + 1))
  fi
}

out=$work/out
interrupt "$out/fresh" TERM writing 143
interrupt "$out/fresh" INT written 130
mkdir -p "$out/pair"
echo "the user's own" >"$out/pair/notes.txt"
interrupt "$out/pair" - none 0
for case in "TERM writing 143" "INT writing 130" "HUP written 129" "TERM written 143" "INT linked 130" \
            "INT exchanged 130" "HUP exchanged 129"; do
  interrupt "$out/pair" $case
done
# An --out of the earlier layout, the two images as plain files: they
# become the first pair, and the links take their names.
rm -rf "$out/pair/.flash-pair" "$out/pair/OVMF_CODE.fd" "$out/pair/OVMF_VARS.fd"
echo "plain code" >"$out/pair/OVMF_CODE.fd"
echo "plain vars" >"$out/pair/OVMF_VARS.fd"
interrupt "$out/pair" TERM written 143
interrupt "$out/pair" HUP linked 129
interrupt "$out/pair" - none 0
[ "$(readlink "$out/pair/OVMF_CODE.fd") $(readlink "$out/pair/OVMF_VARS.fd")" = ".flash-pair/OVMF_CODE.fd .flash-pair/OVMF_VARS.fd" ] ||
  { echo "FAIL: the names are not links into .flash-pair: $(ls -l "$out/pair")"; failed=$((failed + 1)); }
exit "$failed"
