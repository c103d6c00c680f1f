# What the flash ctests (Test/Flash/check-flash.sh, check-tpm.sh) share.
# Sourced, not run:
#
#   flash_check_start NAME "$@"
#
# parses --build DIR --firmware 4m|secure (and --help) into build and
# firmware, and makes work, BUILD/flash/NAME-FIRMWARE, anew. pass and
# fail print a check's line for the current case ($current); fail counts
# it. flash_check_end SKIPPED ends the script: 1 when a check failed,
# else 77 when SKIPPED is 1 (a payload was missing), else 0.

[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  source "$(dirname "$0")/../../Tools/Steps/lib.sh"
  answer_help "$@"
  usage_error "sourced by the flash checks, not run"
fi

check_failures=0
fail() { echo "FAIL $current: $*"; check_failures=$((check_failures + 1)); }
pass() { echo "ok   $current: $*"; }

flash_check_start() {
  local name=$1
  shift
  build= firmware=
  while [ $# -gt 0 ]; do
    case "$1" in
      -h|--help) print_help; exit 0 ;;
      --build|--firmware)
        [ $# -ge 2 ] || usage_error "$1 needs a value"
        case "$1" in
          --build) build=$2 ;;
          --firmware) firmware=$2 ;;
        esac
        shift 2 ;;
      *) usage_error "unknown argument '$1'" ;;
    esac
  done
  [ -n "$build" ] || usage_error "no --build given"
  case "$firmware" in
    4m|secure) ;;
    *) usage_error "--firmware takes 4m or secure, not '$firmware'" ;;
  esac
  build=$(cd "$build" && pwd)
  work=$build/flash/$name-$firmware
  rm -rf "$work"
  mkdir -p "$work"
}

flash_check_end() {
  echo
  if [ "$check_failures" -gt 0 ]; then
    echo "$check_failures check(s) failed on the $firmware build; logs in $work"
    exit 1
  fi
  echo "every check passed on the $firmware build; logs in $work"
  [ "$1" = 0 ] || exit 77
}
