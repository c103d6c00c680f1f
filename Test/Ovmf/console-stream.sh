# The live view of a payload's run (Test/Ovmf/run-payload.sh): the
# firmware's serial console and the starter's stages, one stream in the
# order things happened. Sourced, not run; Test/Ovmf/check-console-order.sh
# tests it on its own.
#
# Uses: say (Tools/Steps/lib.sh), and
#   serial, report   the serial console and the starter's debug console
#   qemu_pid         the stream ends once this process has
#   console_log      where each shown console line is appended
#   expect, matched_file  lines matching the extended regular expression
#                    $expect (when not empty) are appended to $matched_file

[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  source "$(dirname "$0")/../../Tools/Steps/lib.sh"
  answer_help "$@"
  usage_error "sourced by Test/Ovmf/run-payload.sh, not run"
fi

# The stages of the run as the starter reports them on the debug console,
# in order: the line that marks each, and what is said when it is reached.
stage_names=(starter loader payload returned)
stage_markers=('^STARTER ' '^LAUNCH ' '^PAYLOAD-START' '^RETURNED ')
stage_texts=("OVMF started the payload starter; installing the launch volume"
  "starting CorvaneLoader from the launch volume"
  "ready-to-boot signalled: the loader starts the payload now"
  "the payload returned to the loader")
payload_stage=3   # stages up to the payload's start, counted

# stages_reached [KNOWN]: how many stages the report shows (KNOWN of them already seen).
stages_reached() {
  local reached=${1:-0}
  while [ "$reached" -lt ${#stage_markers[@]} ] && grep -aq -- "${stage_markers[$reached]}" "$report"; do
    reached=$((reached + 1))
  done
  echo "$reached"
}

# put_console_line LINE: shown, logged and matched, unless it is blank.
put_console_line() {
  [[ $1 =~ [^[:space:]] ]] || return 0
  printf 'console| %s\n' "$1"
  printf '%s\n' "$1" >>"$console_log"
  if [ -n "$expect" ] && printf '%s\n' "$1" | grep -Eq -- "$expect"; then
    printf '%s\n' "$1" >>"$matched_file"
  fi
}

# The serial console, as it arrives, without the terminal's escape
# sequences and carriage returns, one prefixed line each, and the stages
# as they are reached, in the order they happened; lines that match
# --expect are written to $matched_file. Ends once QEMU has.
#
# The stages come from the debug console, a file of its own, so the order
# of a console line and a stage that arrive close together comes from what
# writes them: the firmware's lines come before the starter starts (the
# starter and the loader write nothing to the console but escape
# sequences), the payload's lines after the payload's start and before its
# return. So a line is told after the payload's start whenever the report
# shows it; any other stage is told once the console has been quiet for a
# read's wait (0.2 s, twice tail's poll) since the report showed it, when
# every line written before it has arrived; the return once the console
# has ended.
stream_console() {
  local told=0 reached=0 settled=0 line= part=
  tell_stages() {
    while [ "$told" -lt "$1" ]; do
      say "${stage_texts[$told]}"
      told=$((told + 1))
    done
  }
  while :; do
    if IFS= read -r -t 0.2 part; then
      line=$line$part
      part=
    elif [ $? -gt 128 ]; then
      line=$line$part   # sed passes whole lines, so this is rarely more than ''
      part=
      tell_stages $((settled < payload_stage ? settled : payload_stage))
      reached=$(stages_reached "$reached")
      settled=$reached
      continue
    else
      line=$line$part   # the console's last line, when it has no newline
      break
    fi
    reached=$(stages_reached "$reached")
    [ "$reached" -lt "$payload_stage" ] || tell_stages "$payload_stage"
    put_console_line "$line"
    line=
  done < <(tail -s 0.1 --pid="$qemu_pid" -n +1 -F "$serial" 2>/dev/null |
    sed -u -e 's/\x1b\[[0-9;=?]*[A-Za-z]//g' -e 's/\x1b[()][A-Za-z0-9]//g' -e 's/\r//g')
  put_console_line "$line"
  tell_stages "$(stages_reached "$reached")"
}
