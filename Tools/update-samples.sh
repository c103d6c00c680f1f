#!/usr/bin/env bash
# Rewrites the sample outputs in README.md and docs/*.md from real runs on
# this machine: runs the commands that make them, cuts each output to the
# part a document shows, and puts it between the sample's markers.
#
# Usage: Tools/update-samples.sh [--reuse] [NAME...]
#        Tools/update-samples.sh --check NAME LOG
#   NAME     a sample of the table below (default: every sample)
#   --reuse  take a command's output kept from its last run, where there is
#            one, instead of running it again (to try a filter)
#   --check  rewrite no document: exit 0 when the documents show sample
#            NAME as LOG, the output of a run of its command, gives it,
#            else 1 with the difference (a test's proof that a sample is a
#            real run's)
#
# A sample in a document is an indented block between two HTML comments:
#   <!-- sample: NAME -->
#   <!-- /sample -->
# Everything between them is replaced. A marker naming no sample of the
# table, a selected sample no document shows, or a command that fails ends
# the run with a message before any document is written. Each distinct
# command runs once; its whole output stays in build/samples/.
#
# Settings (environment): those of the commands (CORVANE_JOBS among them).
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"

# One line per sample: NAME | FILTER | COMMAND, the command run with eval
# from the source root, its output cut by the filter (a function below).
# Where they are shown: README.md (machine, demo, test, kernel-brief,
# flash-brief), docs/Integration.md (image, kernel, measured-boot,
# predict-too-big, board-good, board-bad), docs/Testing.md
# (secure-refusal), docs/Performance.md (instructions), docs/InFlash.md
# (flash). Samples of one command share its run.
samples=(
  "machine         | as_is          | machine_facts"
  "image           | as_is          | image_facts"
  "demo            | account_begins | Tools/demo.sh"
  "kernel          | kernel_ends    | Tools/demo.sh --payload build/payloads/vmlinuz --options 'console=ttyS0 panic=-1 marker=X' --expect 'Command line: .*marker=X'"
  "kernel-brief    | kernel_brief   | Tools/demo.sh --payload build/payloads/vmlinuz --options 'console=ttyS0 panic=-1 marker=X' --expect 'Command line: .*marker=X'"
  "secure-refusal  | refusal_line   | CORVANE_OVMF_BUILD=secure Test/Ovmf/run-ovmf.sh --esp build/ovmf/esp --logs build/ovmf/logs-sample-refusal --refused"
  "test            | phase_table    | Tools/test.sh"
  "instructions    | counts_only    | Tools/launch-instructions.sh"
  "flash           | flash_console  | flash_boot"
  "flash-brief     | flash_brief    | flash_boot"
  "measured-boot   | tpm_account    | Tools/demo.sh --in-flash --tpm"
  "predict-too-big | as_is          | Tools/predict-pcr4.sh --payload build/payloads/vmlinuz"
  "board-good      | as_is          | board_check_good"
  "board-bad       | as_is          | board_check_bad"
)

# ---- Commands of their own ----

# What the times were measured on.
machine_facts() {
  local cpu qemu
  cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
  qemu=$(qemu-system-x86_64 --version | sed -n '1s/^QEMU emulator version \([^ ]*\).*/\1/p')
  echo "Measured on $(nproc) cores (${cpu:-unknown CPU}) with CORVANE_JOBS=$jobs, $(. /etc/os-release && echo "$PRETTY_NAME"), QEMU $qemu with TCG, $(date -u +%Y-%m-%d)"
}

# The image's size and SHA-256 as this machine's toolchain builds it.
image_facts() {
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    cmake --build "$root/build" --target CorvaneLoader -j"$jobs" >/dev/null &&
    (cd "$root/build" && sha256sum CorvaneLoader.efi)
}

# Tools/check-board-image.sh on the README's flash pair (it finds the
# option), and on Debian's own pair, which a board starts from (no loader
# yet; its exit status 1 is the finding).
board_check_good() {
  cmake --build "$root/build" --target CorvaneTestPayload -j"$jobs" >/dev/null &&
    "$root/Tools/build-flash.sh" --payload "$root/build/CorvaneTestPayload.efi" --options "x y" \
      --firmware 4m --platform-drivers --out "$root/build/flash-pair" >/dev/null &&
    (cd "$root" && Tools/check-board-image.sh build/flash-pair/OVMF_CODE.fd --vars build/flash-pair/OVMF_VARS.fd)
}
board_check_bad() {
  local status=0
  Tools/check-board-image.sh /usr/share/OVMF/OVMF_CODE_4M.fd --vars /usr/share/OVMF/OVMF_VARS_4M.fd || status=$?
  [ "$status" = 1 ]
}

# The serial console of the README's flash pair, booted with the plain QEMU
# command until the boot manager signals ready-to-boot for its next option.
flash_boot() {
  local pair=$root/build/flash-pair serial=$root/build/samples/flash-serial.log qemu _
  cmake --build "$root/build" --target CorvaneTestPayload -j"$jobs" >/dev/null &&
    "$root/Tools/build-flash.sh" --payload "$root/build/CorvaneTestPayload.efi" --options "x y" \
      --firmware 4m --platform-drivers --out "$pair" >/dev/null || return 1
  qemu-system-x86_64 -machine q35 \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$pair/OVMF_CODE.fd" \
    -drive if=pflash,format=raw,unit=1,file="$pair/OVMF_VARS.fd" -serial stdio -display none \
    </dev/null >"$serial" 2>&1 &
  qemu=$!
  for _ in $(seq 1200); do
    grep -aq 'ready-to-boot signal #3' "$serial" && break
    sleep 0.1
  done
  kill "$qemu" 2>/dev/null
  wait "$qemu" 2>/dev/null || true
  grep -aq 'ready-to-boot signal #3' "$serial" && cat "$serial"
}

# ---- Filters: the whole output on stdin, the sample on stdout ----

as_is() { cat; }

# The demo's account, its first two effects and its last line, and the
# closing line with the scenario list shortened.
account_begins() {
  awk '/^CorvaneLoader launched in OVMF/ { on = 1 }
       on && !cut { print; if ($0 ~ /^ +2\. /) { print "  ..."; cut = 1 } }
       /^  Status returned by the loader:/ { status = $0 }
       /^OVMF \(/ { closing = $0 }
       END { print status; print ""; sub(/passed \([^)]*\)/, "passed (...)", closing); print closing }'
}

# The kernel's first line, shortened, and its command line; the match; the
# whole account.
kernel_ends() {
  awk '/^console\| .*Linux version/ && !linux { linux = 1; print substr($0, 1, 96) " ..."; next }
       /^console\| .*Command line:/ && !command { command = 1; print; print "..."; next }
       /a console line matched/ { print; print "" }
       /^CorvaneLoader launched/ { on = 1 }
       on { print }
       /^  The payload did not return/ { exit }'
}

# For the README: the kernel's command line, the match, and of the account
# its first line and what the payload received.
kernel_brief() {
  awk '/^console\| .*Command line:/ && !command { command = 1; print; next }
       /a console line matched/ { print; print "" }
       /^CorvaneLoader launched/ { print; print "  ..." }
       /^  What the payload received/ { received = 1 }
       received && /^    load options/ { print; print "  ..." ; received = 0; next }
       received { print }
       /^  The payload did not return/ { print; exit }'
}

# The firmware's refusal of the unsigned starter, as the runner quotes it.
refusal_line() { sed -n 's/^OVMF (secure): the unsigned starter was refused in .*, TCG: //p'; }

# The instruction report up to its totals (the doc explains them in prose).
counts_only() { awk '{ print } /are not counted$/ { exit }'; }

# The flash boot's console without escape sequences and the page-protection
# FACT lines, up to the boot manager's next ready-to-boot signal.
flash_console() {
  sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g; s/\r$//' |
    awk '/^CorvanePlatformDriver: the pre-launch hook/ { on = 1 }
         on && !/^FACT / { print }
         on && /ready-to-boot signal #3/ { exit }'
}

# The demo's account of what the firmware measured into the TPM.
tpm_account() {
  awk '/^What the firmware measured into the TPM/ { on = 1 }
       on { print }
       on && /^  Tools\/predict-pcr4.sh / { exit }'
}

# For the README: the flash boot's start of the loader, the PCD record, what
# the payload was given and the status the boot manager got back.
flash_brief() {
  flash_console | awk '/^BdsDxe: starting Boot/ { print; print "..." }
                       /PCD record:|the payload.s load options|^PAYLOAD |^BdsDxe: failed to start/ { print }'
}

# The test command's closing table.
phase_table() { awk '/^phase +result/ { on = 1 } on && !/^Skipped:/ { print }'; }

# ---- Running and writing ----

fail() { echo "$script: $*" >&2; exit 1; }

names=() filters=() commands=()
for row in "${samples[@]}"; do
  IFS='|' read -r name filter command <<<"$row"
  names+=("${name//[[:space:]]/}") filters+=("${filter//[[:space:]]/}")
  commands+=("${command#"${command%%[![:space:]]*}"}")
done
index_of() {
  local index
  for index in "${!names[@]}"; do
    [ "${names[$index]}" != "$1" ] || { echo "$index"; return; }
  done
  return 1
}

docs=("$root/README.md" "$root"/docs/*.md)
# Every marker in the documents names a sample of the table, and every
# sample's block ends before the next begins.
while IFS= read -r marker; do
  index_of "$marker" >/dev/null || fail "a document shows sample '$marker', which the table does not have"
done < <(sed -n 's/^<!-- sample: \([^ ]*\) -->$/\1/p' "${docs[@]}" | sort -u)
for doc in "${docs[@]}"; do
  awk '/^<!-- sample: / { if (open) exit 1; open = 1 } /^<!-- \/sample -->$/ { if (!open) exit 1; open = 0 }
       END { exit open }' "$doc" || fail "${doc#"$root"/}: a sample's markers are not in pairs"
done

reuse=0 check_log=
case ${1:-} in
  --reuse) reuse=1; shift ;;
  --check)
    [ $# -eq 3 ] || usage_error "--check takes NAME LOG"
    [ -f "$3" ] || fail "--check: no log $3"
    check_log=$(realpath "$3")
    set -- "$2" ;;
esac
[[ ${1:-} != -* ]] || usage_error "unknown option '$1'"
selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=("${names[@]}")
for name in "${selected[@]}"; do
  index_of "$name" >/dev/null || usage_error "no sample '$name' (samples: ${names[*]})"
  grep -qx "<!-- sample: $name -->" "${docs[@]}" || fail "no document shows sample '$name'"
done

out=$root/build/samples
mkdir -p "$out"
declare -A ran=()
for name in "${selected[@]}"; do
  index=$(index_of "$name")
  command=${commands[$index]}
  log=${check_log:-$out/run-$(printf '%s' "$command" | sha256sum | cut -c1-12).log}
  if [ -z "$check_log" ] && [ -z "${ran[$log]:-}" ] && { [ "$reuse" = 0 ] || [ ! -s "$log" ]; }; then
    say "running $command"
    (cd "$root" && eval "$command") >"$log.new" 2>&1 </dev/null ||
      fail "'$command' failed (exit status $?); its output: $log.new"
    mv "$log.new" "$log"
    ran[$log]=1
  fi
  # Paths as a reader's clone has them: relative to the source root.
  "${filters[$index]}" <"$log" | sed "s|$root/||g" >"$out/$name.sample"
  [ -s "$out/$name.sample" ] || fail "sample '$name' came out empty from $log (filter ${filters[$index]})"
done

for doc in "${docs[@]}"; do
  cp "$doc" "$out/document"
  for name in "${selected[@]}"; do
    awk -v name="$name" -v sample="$out/$name.sample" '
      $0 == "<!-- sample: " name " -->" {
        print; print ""
        while ((getline line < sample) > 0) print (line == "" ? "" : "    " line)
        close(sample); print ""; skipping = 1; next
      }
      skipping && $0 == "<!-- /sample -->" { skipping = 0 }
      !skipping { print }
' "$out/document" >"$out/document.new"
    mv "$out/document.new" "$out/document"
  done
  if cmp -s "$out/document" "$doc"; then
    continue
  elif [ -n "$check_log" ]; then
    diff "$doc" "$out/document" | sed 's/^/  /' || true
    fail "${doc#"$root"/} shows sample '$1' otherwise than the run in $check_log (above: < the document, > the run); Tools/update-samples.sh $1 rewrites it"
  fi
  cp "$out/document" "$doc"
  say "rewrote ${doc#"$root"/}"
done
[ -z "$check_log" ] || { say "the documents show sample '$1' as the run in $check_log gives it"; exit 0; }
say "samples up to date: ${selected[*]}"
