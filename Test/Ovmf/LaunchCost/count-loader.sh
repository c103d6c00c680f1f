# The loader's own instructions in one launch in OVMF, counted from outside
# the guest by gdb on QEMU's gdb server (count-loader.gdb), for
# Tools/launch-cost.sh (sourced, not run):
#
#   count_loader ESP LOGS TARGET FILE...
#
# boots as boot_ovmf does (Test/Ovmf/boot-ovmf.sh, boot_flash included),
# with QEMU waiting for gdb, and ends the boot when gdb is done. Sets
# loader_count and loader_calls (the calls that left the image), or adds
# to failures; gdb's output stays in LOGS/gdb.log.
count_loader() {
  local logs=$2
  gdb_port=$((20000 + $$ % 20000))
  gdb_log=$logs/gdb.log
  gdb_pid=
  gdb_polls=0
  loader_count=
  loader_calls=
  mkdir -p "$logs"
  : >"$gdb_log"
  qemu_extra_args=(-S -gdb "tcp:127.0.0.1:$gdb_port")
  boot_watch=count_loader_watch
  boot_ovmf "$@"
  boot_watch=
  qemu_extra_args=()
  if [ -n "$gdb_pid" ] && kill -0 "$gdb_pid" 2>/dev/null; then
    kill "$gdb_pid" 2>/dev/null || true
  fi
  read -r _ loader_count _ loader_calls _ < <(grep -a '^LOADER-INSTRUCTIONS ' "$gdb_log" || true)
  [ -n "$loader_count" ] || failures+=("gdb counted no launch of the loader: $(grep -av '^0x' "$gdb_log" | tail -3 | tr '\n' ' ')")
}

# gdb starts half a second after QEMU, once its server listens; the boot
# ends when gdb has detached.
count_loader_watch() {
  gdb_polls=$((gdb_polls + 1))
  if [ -z "$gdb_pid" ] && [ "$gdb_polls" -ge 5 ]; then
    gdb -q -batch -nx -x "$root/Test/Ovmf/LaunchCost/count-loader.gdb" -ex "corvane-count $gdb_port" \
      >"$gdb_log" 2>&1 </dev/null &
    gdb_pid=$!
  elif [ -n "$gdb_pid" ] && ! kill -0 "$gdb_pid" 2>/dev/null; then
    stopped_for=counted
  fi
}
