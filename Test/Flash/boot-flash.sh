# One boot of a flash pair of Tools/build-flash.sh, with the plain command
# line an integrator would type, shared by Test/Flash/run-flash.sh (the
# demo) and Test/Flash/check-flash.sh (the ctests). Sourced, not run:
#
#   boot_flash DIR BUILD LOG
#
# boots DIR/OVMF_CODE.fd and DIR/OVMF_VARS.fd (BUILD: 4m or secure) with
#   qemu-system-x86_64 -machine q35[,smm=on -global driver=cfi.pflash01,property=secure,value=on]
#     -drive if=pflash,format=raw,unit=0,readonly=on,file=DIR/OVMF_CODE.fd
#     -drive if=pflash,format=raw,unit=1,file=DIR/OVMF_VARS.fd -serial stdio -display none
# and -d guest_errors, so that QEMU's log of guest accesses to addresses
# with no device arrives in LOG in one stream with the serial console, in
# the order they happen; the caller's flash_qemu_args (an array, if set)
# are added to the command. The boot ends, and QEMU is stopped, once the
# boot manager has started the loader's boot option and come back from it
# (its next "BdsDxe: " line; from $flash_returns such options, when the
# caller sets that count; or once the caller's flash_end function, if set,
# succeeds on LOG), when the caller's flash_watch function (called
# about five times a second, if set) sets flash_stopped_for, or at
# CORVANE_FLASH_TIMEOUT seconds (default 60). Two more settings
# (environment) serve the boots of firmware built from source:
# CORVANE_FLASH_DEBUGCON=1 adds its debug console (port 0x402) as LOG.debug,
# and CORVANE_FLASH_MEMORY=MIB gives QEMU -m MIB (its default is 128).
# Set by the caller:
#   flash_option  the description of the boot option whose return ends the
#                 boot (default CorvaneLoader)
#   flash_tpm     1: with a software TPM, Debian's swtpm with a fresh state
#                 directory of its own, started here before QEMU and stopped,
#                 its directory and socket removed, once the boot has ended
#                 (also on a failure, a timeout or an interrupt); QEMU takes
#                 it with -chardev socket,id=chrtpm,path=SOCKET
#                 -tpmdev emulator,id=tpm0,chardev=chrtpm -device tpm-tis,tpmdev=tpm0
# It leaves behind:
#   flash_stopped_for  returned, the caller's word, timeout or exited
#   flash_boot_ms      how long the boot ran
#   flash_command      the QEMU command line as run
#   flash_tpm_last     with flash_tpm, the TPM's state directory (removed)
#   flash_tpm_process  and swtpm's process ID (ended)
# and writes LOG.text: LOG without the terminal's escape sequences,
# carriage returns and blank lines.

[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  source "$(dirname "$0")/../../Tools/Steps/lib.sh"
  answer_help "$@"
  usage_error "sourced by the flash runners, not run"
fi
declare -F tenths >/dev/null || source "$(dirname "${BASH_SOURCE[0]}")/../../Tools/Steps/lib.sh"

# The console as text: escape sequences, carriage returns and blank lines out.
flash_text() {
  sed -u -e 's/\x1b\[[0-9;=?]*[A-Za-z]//g' -e 's/\x1b[()][A-Za-z0-9]//g' -e 's/\r//g' -e '/^[[:space:]]*$/d' "$@"
}

# Whether the boot manager has come back from the boot option (default
# "CorvaneLoader"; $flash_returns of them, default 1): a "BdsDxe: " line
# after its "starting Boot#### "NAME"" line (read from the raw log, where a
# line may begin with an escape sequence).
flash_returned() {
  grep -aq 'BdsDxe: starting Boot' "$1" &&
    awk -v name="\"${flash_option:-CorvaneLoader}\"" -v wanted="${flash_returns:-1}" '
         index($0, "BdsDxe: starting Boot") && index($0, name) { started = 1; next }
         started && /BdsDxe: / { started = 0; returned++ }
         END { exit returned < wanted }' "$1"
}

# The software TPM of one boot: flash_tpm_start DIR starts swtpm on a
# socket in a new directory (its log and process ID go to DIR) and adds
# QEMU's options for it to flash_command; flash_tpm_stop ends it and
# removes the directory.
flash_tpm_dir= flash_tpm_pid= flash_tpm_process=
flash_tpm_start() {
  command -v swtpm >/dev/null 2>&1 ||
    { echo "FAIL: swtpm is not installed (Debian packages swtpm and swtpm-tools; Tools/install-deps.sh)" >&2; exit 1; }
  flash_tpm_dir=$(mktemp -d "${TMPDIR:-/tmp}/corvane-swtpm.XXXXXX")
  local socket=$flash_tpm_dir/socket waited=0
  # The outer timeout ends it even if this script is killed outright.
  timeout -k 5 $((timeout_s + 20)) swtpm socket --tpm2 --tpmstate "dir=$flash_tpm_dir" \
    --ctrl "type=unixio,path=$socket" --terminate --log "file=$1/swtpm.log" --pid "file=$1/swtpm.pid" \
    </dev/null >/dev/null 2>&1 &
  flash_tpm_pid=$!
  while [ ! -S "$socket" ] && [ "$waited" -lt 50 ] && kill -0 "$flash_tpm_pid" 2>/dev/null; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if [ ! -S "$socket" ]; then
    flash_tpm_stop
    echo "FAIL: swtpm did not open its socket; its log: $1/swtpm.log" >&2
    exit 1
  fi
  flash_tpm_process=$(cat "$1/swtpm.pid" 2>/dev/null || true)
  flash_command+=(-chardev "socket,id=chrtpm,path=$socket" -tpmdev emulator,id=tpm0,chardev=chrtpm
    -device tpm-tis,tpmdev=tpm0)
}
flash_tpm_stop() {
  [ -z "$flash_tpm_pid" ] || { kill "$flash_tpm_pid" 2>/dev/null || true; wait "$flash_tpm_pid" 2>/dev/null || true; }
  [ -z "$flash_tpm_dir" ] || rm -rf "$flash_tpm_dir"
  flash_tpm_last=$flash_tpm_dir flash_tpm_pid= flash_tpm_dir=
}

# flash_outcome LOG: how the loader's boot option ended, read from the boot
# manager's first line after its "starting Boot#### "CorvaneLoader"" line:
#   error TEXT  "failed to start Boot#### ...: TEXT": an error status came back
#   success     any other line (it went on to the boot manager menu or the
#               next option): a status that is not an error came back
#   restarted   "loading Boot#### "CorvaneLoader"" again: the firmware
#               started over, the payload reset the machine
#   none        no line after it: nothing came back (yet)
flash_outcome() {
  awk '/BdsDxe: starting Boot[0-9A-F][0-9A-F][0-9A-F][0-9A-F] "CorvaneLoader"/ && !started { started = 1; next }
       !started || !/BdsDxe: / { next }
       /BdsDxe: loading Boot[0-9A-F][0-9A-F][0-9A-F][0-9A-F] "CorvaneLoader"/ { outcome = "restarted"; exit }
       /BdsDxe: failed to start Boot[0-9A-F][0-9A-F][0-9A-F][0-9A-F] "CorvaneLoader" .*: / {
         sub(/.*BdsDxe: failed to start Boot[0-9A-F]+ "CorvaneLoader" .*: /, ""); sub(/\r$/, "")
         outcome = "error " $0; exit }
       { outcome = "success"; exit }
       END { print (outcome == "" ? "none" : outcome) }' "$1"
}

boot_flash() {
  local dir=$1 build=$2 log=$3 timeout_s started qemu_pid
  timeout_s=${CORVANE_FLASH_TIMEOUT:-60}
  local machine=(-machine q35)
  [ "$build" != secure ] || machine=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on)
  flash_command=(qemu-system-x86_64 "${machine[@]}"
    -drive "if=pflash,format=raw,unit=0,readonly=on,file=$dir/OVMF_CODE.fd"
    -drive "if=pflash,format=raw,unit=1,file=$dir/OVMF_VARS.fd" -serial stdio -display none -d guest_errors
    ${flash_qemu_args[@]+"${flash_qemu_args[@]}"})
  [ "${CORVANE_FLASH_DEBUGCON:-0}" = 0 ] || flash_command+=(-debugcon "file:$log.debug" -global isa-debugcon.iobase=0x402)
  if [ -n "${CORVANE_FLASH_MEMORY:-}" ]; then
    [[ $CORVANE_FLASH_MEMORY =~ ^[1-9][0-9]{1,5}$ ]] ||
      { echo "FAIL: CORVANE_FLASH_MEMORY must be a size in MiB from 10 to 999999, not '$CORVANE_FLASH_MEMORY'" >&2; exit 2; }
    flash_command+=(-m "$CORVANE_FLASH_MEMORY")
  fi
  command -v qemu-system-x86_64 >/dev/null 2>&1 ||
    { echo "FAIL: qemu-system-x86_64 is not installed (Debian package qemu-system-x86)" >&2; exit 1; }
  : >"$log"
  qemu_pid=
  trap 'kill "$qemu_pid" 2>/dev/null || true; flash_tpm_stop' EXIT
  trap 'exit 130' INT TERM
  [ "${flash_tpm:-0}" = 0 ] || flash_tpm_start "$(dirname "$log")"
  # The outer timeout ends QEMU even if this script is killed outright.
  timeout -k 5 $((timeout_s + 15)) "${flash_command[@]}" </dev/null >"$log" 2>&1 &
  qemu_pid=$!
  started=$(date +%s%N)
  flash_stopped_for=
  while [ -z "$flash_stopped_for" ]; do
    if ! kill -0 "$qemu_pid" 2>/dev/null; then
      flash_stopped_for=exited
    elif "${flash_end:-flash_returned}" "$log"; then
      flash_stopped_for=returned
    elif [ $(( ($(date +%s%N) - started) / 1000000000 )) -ge "$timeout_s" ]; then
      flash_stopped_for=timeout
    elif [ -n "${flash_watch:-}" ]; then
      "$flash_watch"
    fi
    [ -n "$flash_stopped_for" ] || sleep 0.2
  done
  flash_boot_ms=$(( ($(date +%s%N) - started) / 1000000 ))
  kill "$qemu_pid" 2>/dev/null || true
  wait "$qemu_pid" 2>/dev/null || true
  flash_tpm_stop
  trap - EXIT INT TERM
  flash_text "$log" >"$log.text"
}
