# The in-flash run of Tools/launch-cost.sh (sourced, not run): the loader
# and the timed payload in OVMF's own DXE volume, the boot manager starting
# them in turns, and the launch-cost ESP beside them, so that the starter's
# parts of a launch run in the same boot on the same firmware.
#
# The flash pair: Debian's OVMF 4 MiB code and variable images, with
# CorvaneLoader, CorvaneTimedPayload as the payload and the CorvaneLaunchStamp
# driver added to the DXE volume by FlashImage (the code of
# Tools/build-flash.sh), the loader's boot option "CorvaneLoader" (Boot0000),
# a direct one "CorvaneDirect" for the payload from the same volume, and a
# BootOrder that takes turns between them for FLASH_PAIRS pairs
# (LaunchCostBootOrder). Each launch of the payload ends with an error, so
# the boot manager goes on through the order, then boots the ESP's starter.

FLASH_PAIRS=20
FLASH_OPTIONS="corvane-test launch-cost"
LAUNCH_STAMP_FILE_GUID=5C0D7E2A-4B9F-4A13-8E61-D27F3A9C0B45

# make_flash_images DIR: OVMF_CODE.fd and OVMF_VARS.fd in DIR.
make_flash_images() {
  local dir=$1 order
  mkdir -p "$dir"
  if ! flash_summary=$("$build/Tools/FlashImage/FlashImage" --code /usr/share/OVMF/OVMF_CODE_4M.fd \
         --vars /usr/share/OVMF/OVMF_VARS_4M.fd --loader "$build/CorvaneLoader.efi" \
         --payload "$build/CorvaneTimedPayload.efi" --driver "$LAUNCH_STAMP_FILE_GUID=$build/CorvaneLaunchStamp.efi" \
         --options "$FLASH_OPTIONS" --out-code "$dir/OVMF_CODE.fd" --out-vars "$dir/OVMF_VARS-loader.fd" 2>&1); then
    echo "FAIL: FlashImage made no flash images: $flash_summary" >&2
    exit 1
  fi
  if ! order=$("$build/Test/Ovmf/LaunchCostBootOrder" "$dir/OVMF_VARS-loader.fd" "$FLASH_PAIRS" "$dir/OVMF_VARS.fd" 2>&1); then
    echo "FAIL: no boot order for the run: $order" >&2
    exit 1
  fi
  flash_summary+=$'\n'$order
}

# Each LAUNCH line of the boot's report: through the loader (Boot0000, the
# loader's own ready-to-boot signal after the load) or direct (Boot0001,
# none); every pair there, before the starter's rounds.
check_flash_launches() {
  local through direct wrong
  through=$(awk '$1 == "LAUNCH" && $2 == "boot=0x0" && $6 == "signals-after-load=1"' "$report" | wc -l)
  direct=$(awk '$1 == "LAUNCH" && $2 == "boot=0x1" && $6 == "signals-after-load=0"' "$report" | wc -l)
  wrong=$(grep -a '^LAUNCH ' "$report" | wc -l)
  wrong=$((wrong - through - direct))
  if [ "$through" != "$FLASH_PAIRS" ] || [ "$direct" != "$FLASH_PAIRS" ] || [ "$wrong" != 0 ]; then
    failures+=("from flash: $through launches through the loader and $direct direct ones of $FLASH_PAIRS each, $wrong of neither kind (LAUNCH lines of $report)")
  fi
}

# Sorted samples of the launches from flash: ROUTE through or direct, FROM
# load (the boot manager's LoadImage) or ready (its ready-to-boot signal
# before that load).
flash_samples() {
  awk -v route="$1" -v from="$2" '$1 == "LAUNCH" {
      boot = $2; split($3, load, "="); split($4, before, "=")
      if ((route == "through") != (boot == "boot=0x0")) next
      print from == "load" ? load[2] : load[2] + before[2] }' "$report" | sort -g
}
# Per pair (launches 2k-1 and 2k in BootOrder, one of each route), from
# the load: through / direct (ratio) or through - direct (difference), sorted.
flash_pairs() {
  awk -v mode="$1" '$1 == "LAUNCH" {
      n++; split($3, load, "="); value[n] = load[2]; through[n] = $2 == "boot=0x0" }
    END { for (i = 1; i + 1 <= n; i += 2) {
            t = through[i] ? value[i] : value[i + 1]; d = through[i] ? value[i + 1] : value[i]
            if (mode == "ratio") printf "%.6f\n", t / d; else print t - d } }' "$report" | sort -g
}

report_in_flash() {
  local t_n t_m t_10 t_90 t_min t_max d_m d_10 d_90 d_min d_max
  local tr_m tr_10 tr_90 tr_min tr_max dr_m dr_10 dr_90 dr_min dr_max
  local r_m r_10 r_90 r_min r_max e_m e_10 e_90 e_mean e_lo e_hi
  read -r t_n t_m t_10 t_90 t_min t_max < <(flash_samples through load | summary)
  read -r _ d_m d_10 d_90 d_min d_max < <(flash_samples direct load | summary)
  read -r _ tr_m tr_10 tr_90 tr_min tr_max < <(flash_samples through ready | summary)
  read -r _ dr_m dr_10 dr_90 dr_min dr_max < <(flash_samples direct ready | summary)
  read -r _ r_m r_10 r_90 r_min r_max < <(flash_pairs ratio | summary)
  # What the loader adds to a launch from flash, per pair.
  read -r _ e_m e_10 e_90 _ _ < <(flash_pairs difference | summary)
  read -r e_mean e_lo e_hi < <(flash_pairs difference | mean_interval)
  awk -v n="$t_n" -v tm="$t_m" -v t10="$t_10" -v t90="$t_90" -v tmin="$t_min" -v tmax="$t_max" \
      -v dm="$d_m" -v d10="$d_10" -v d90="$d_90" -v dmin="$d_min" -v dmax="$d_max" \
      -v trm="$tr_m" -v tr10="$tr_10" -v tr90="$tr_90" -v trmin="$tr_min" -v trmax="$tr_max" \
      -v drm="$dr_m" -v dr10="$dr_10" -v dr90="$dr_90" -v drmin="$dr_min" -v drmax="$dr_max" \
      -v rm="$r_m" -v r10="$r_10" -v r90="$r_90" -v rmin="$r_min" -v rmax="$r_max" \
      -v em="$e_m" -v e10="$e_10" -v e90="$e_90" -v mean="$e_mean" -v lo="$e_lo" -v hi="$e_hi" \
      -v counted="$loader_count" -v calls="$loader_calls" -v summary="$flash_summary" -v launches="$report" "$AWK_COMMAS"'
    function row(label, m, p10, p90, low, high) {
      printf "  %-44s %11s  %11s  %11s  %11s  %11s\n", label, commas(m), commas(p10), commas(p90), commas(low), commas(high)
    }
    BEGIN {
      printf "\nFrom flash: the boot manager of OVMF (4 MiB build) starting the loader, against it starting\n"
      printf "the payload directly from the same volume, %d times each in turns, in instructions\n", n
      printf "(-icount shift=0,sleep=off) to the payload'"'"'s first instruction (CorvaneTimedPayload).\n"
      printf "%s\n\n", summary
      printf "  %-44s %11s  %11s  %11s  %11s  %11s\n", "", "median", "p10", "p90", "min", "max"
      row("through CorvaneLoader, from the load", tm, t10, t90, tmin, tmax)
      row("direct, from the load", dm, d10, d90, dmin, dmax)
      printf "  %-44s %11.3f  %11.3f  %11.3f  %11.3f  %11.3f   (per pair)\n", "ratio through / direct, from the load", rm, r10, r90, rmin, rmax
      row("through CorvaneLoader, from ready-to-boot", trm, tr10, tr90, trmin, trmax)
      row("direct, from ready-to-boot", drm, dr10, dr90, drmin, drmax)
      printf "  ratio of the medians from ready-to-boot %.3f\n", trm / drm
      printf "The load is the boot manager'"'"'s LoadImage of the boot option; its ready-to-boot signal comes\n"
      printf "before it (CorvaneLaunchStamp stamps both; through the loader the only signal after the\n"
      printf "load is the loader'"'"'s own).\n\n"
      printf "The loader'"'"'s own code from flash, counted by gdb from outside the guest: %s instructions,\n", commas(counted)
      printf "%d calls out of its image: %.4f %% of a launch through it from the load, %.4f %% from\n", calls, 100 * counted / tm, 100 * counted / trm
      printf "ready-to-boot.\n"
      printf "What the loader adds to a launch from flash, through less direct per pair: median %s\n", commas(em)
      printf "(p10 %s, p90 %s), mean %s, 95 %% interval of the mean %s to %s; the loader'"'"'s own\n", commas(e10), commas(e90), commas(mean), commas(lo), commas(hi)
      printf "code is %.3f %% of it, the rest the firmware launching the loader and serving its calls.\n", 100 * counted / em
      printf "The starter'"'"'s parts of a launch above ran in the same boot on the same firmware; they run to\n"
      printf "StartImage'"'"'s return and the flash samples end at the payload'"'"'s entry, so only the starter'"'"'s\n"
      printf "launches are split by them (docs/Performance.md).\n"
      printf "\nLaunches (LAUNCH lines): %s\n", launches
    }'
}
