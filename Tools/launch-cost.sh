#!/usr/bin/env bash
# What a launch through CorvaneLoader costs in real firmware: boots the
# launch-cost starter in OVMF (QEMU) once and prints the time-stamp counter
# figures of the test payload launched through the loader and launched
# directly by the starter (LoadImage to StartImage's return, 200 timed
# rounds after 20 warm-up rounds, interleaved), their ratio and spread, and
# where the time through the loader goes. A report, not a test: no time is
# judged; the exit status is non-zero only when the boot or a launch failed.
#
# Settings: CORVANE_BUILD_DIR (default build/), and those of
# Test/Ovmf/boot-ovmf.sh (CORVANE_OVMF_ACCEL, CORVANE_OVMF_TIMEOUT,
# CORVANE_OVMF_FIRMWARE). The samples stay in the report log it names.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/Tools/install-deps.sh"

build=${CORVANE_BUILD_DIR:-$root/build}
log=$build/launch-cost-build.log
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" --target OvmfLaunchCostEsp -j"$(nproc)"; } >"$log" 2>&1; then
  tail -40 "$log"
  echo "FAIL: the build failed; the whole log is $log" >&2
  exit 1
fi

source "$root/Test/Ovmf/boot-ovmf.sh"
boot_ovmf "$build/ovmf/esp-launch-cost" "$build/ovmf/logs-launch-cost" OvmfLaunchCostEsp \
  EFI/BOOT/BOOTX64.EFI CorvaneTest/Launch.fv CorvaneTest/NoPayload.fv
if [ ${#failures[@]} -eq 0 ] && ! grep -aqx 'PASS launch-cost' "$report"; then
  failures+=("the timing run did not finish")
fi
if [ ${#failures[@]} -gt 0 ]; then
  echo "Launch cost: no figures, $boot, ${accel^^}; logs in $(dirname "$report")"
  printf 'FAIL: %s\n' "${failures[@]}"
  exit 1
fi

# Sorted samples of one measurement, one a line.
samples() { awk -v name="$1" '$1 == "SAMPLE" && $3 == name { print $4 }' "$report" | sort -g; }
# The through-loader / direct ratio of each round.
round_ratios() {
  awk '$1 == "SAMPLE" && $3 == "through-loader" { loader[$2] = $4 }
       $1 == "SAMPLE" && $3 == "direct" { direct[$2] = $4 }
       END { for (round in loader) if (round in direct) printf "%.6f\n", loader[round] / direct[round] }' "$report" |
    sort -g
}
# count, median, p10, p90, min, max of sorted values; the percentiles by
# nearest rank, the median of an even count as the mean of the middle two.
summary() {
  awk '{ v[NR] = $1 }
       function rank(p,    r) { r = int(p * NR); if (r < p * NR) r++; return v[r < 1 ? 1 : r] }
       END { median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
             print NR, median, rank(0.10), rank(0.90), v[1], v[NR] }'
}

read -r loader_n loader_median loader_p10 loader_p90 loader_min loader_max < <(samples through-loader | summary)
read -r direct_n direct_median direct_p10 direct_p90 direct_min direct_max < <(samples direct | summary)
read -r _ console_median console_p10 console_p90 _ _ < <(samples console | summary)
read -r _ signal_median signal_p10 signal_p90 _ _ < <(samples ready-to-boot | summary)
read -r _ pointer_median pointer_p10 pointer_p90 _ _ < <(samples pointer | summary)
read -r ratio_n ratio_median ratio_p10 ratio_p90 ratio_min ratio_max < <(round_ratios | summary)
clock=$(awk '$1 == "CLOCK" { printf "%s%s", sep, $2; sep = " and " }' "$report")
ticks_per_us=$(awk '$1 == "CLOCK" { sum += $2; n++ } END { printf "%.1f", sum / n / 100000 }' "$report")
cpu=$(grep -a -m1 '^CPU ' "$report" | sed 's/^CPU //')
pointer=$(grep -a -m1 '^FACT simple pointer device: ' "$report" | sed 's/^FACT simple pointer device: //')

awk -v tpu="$ticks_per_us" -v accel="${accel^^}" -v boot="$boot" -v cpu="$cpu" -v clock="$clock" \
    -v ln="$loader_n" -v lm="$loader_median" -v l10="$loader_p10" -v l90="$loader_p90" -v lmin="$loader_min" -v lmax="$loader_max" \
    -v dn="$direct_n" -v dm="$direct_median" -v d10="$direct_p10" -v d90="$direct_p90" -v dmin="$direct_min" -v dmax="$direct_max" \
    -v cm="$console_median" -v c10="$console_p10" -v c90="$console_p90" \
    -v sm="$signal_median" -v s10="$signal_p10" -v s90="$signal_p90" \
    -v pm="$pointer_median" -v p10="$pointer_p10" -v p90="$pointer_p90" -v pointer="$pointer" \
    -v rn="$ratio_n" -v rm="$ratio_median" -v r10="$ratio_p10" -v r90="$ratio_p90" -v rmin="$ratio_min" -v rmax="$ratio_max" \
    -v samples_log="$report" '
  function ms(ticks) { return sprintf("%.3f ms", ticks / tpu / 1000) }
  function cell(ticks) { return sprintf("%11s", ms(ticks)) }
  function row(label, median, p10, p90) {
    printf "  %-36s %s  %s  %s   (median %d ticks)\n", label, cell(median), cell(p10), cell(p90), median
  }
  function share(label, ticks) { printf "  %-60s %s  %4.1f %%\n", label, cell(ticks), 100 * ticks / lm }
  BEGIN {
    printf "Launch cost of the test payload in OVMF (QEMU q35, %s), %s\n", accel, boot
    printf "%d timed rounds after 20 warm-up rounds in that boot; each round launches the payload\n", ln
    printf "through CorvaneLoader and directly, and times three of the loader'"'"'s platform effects alone,\n"
    printf "in an order that rotates from round to round. A launch is LoadImage to StartImage'"'"'s return.\n\n"
    if (accel == "TCG") {
      printf "Time-stamp counter: EMULATED. Under TCG, QEMU answers rdtsc from the host'"'"'s clock\n"
      printf "(CPUID: %s);\nthe figures are those of the emulator on this host, not of a board.\n", cpu
    } else {
      printf "Time-stamp counter: the processor'"'"'s own (%s, CPUID: %s).\n", accel, cpu
    }
    printf "%.1f ticks per microsecond, from Stall(100000) before and after the rounds (%s ticks).\n\n", tpu, clock
    printf "  %-36s %11s  %11s  %11s\n", "", "median", "p10", "p90"
    row("through CorvaneLoader", lm, l10, l90)
    row("direct (the starter launches it)", dm, d10, d90)
    printf "  %-36s %11.2f  %11.2f  %11.2f   (per round; min %.2f, max %.2f)\n", "ratio through-loader / direct", rm, r10, r90, rmin, rmax
    printf "  ratio of the medians %.2f; extremes: through the loader %s to %s, direct %s to %s\n\n",
           lm / dm, ms(lmin), ms(lmax), ms(dmin), ms(dmax)
    printf "Where a launch through the loader goes (medians; share of the through-loader median):\n"
    share("the payload'"'"'s own load and start (the direct launch)", dm)
    share("console: SetAttribute, Reset, ClearScreen (timed alone)", cm)
    share("ready-to-boot: every member of the group runs (timed alone)", sm)
    share("pointer: lookup and Reset(TRUE) (timed alone)", pm)
    share("the rest (by difference)", lm - dm - cm - sm - pm)
    printf "  Pointer device: %s.\n", pointer
    printf "  The rest: loading and starting the loader'"'"'s own image (one more image launch), its\n"
    printf "  code, the register store, the PCD writes (to the starter'"'"'s recording stand-in), the\n"
    printf "  pre-launch hook and screen-region stand-ins, the graphics-mode read.\n"
    printf "  Spread of the parts timed alone, p10 to p90: console %s to %s, ready-to-boot %s to %s,\n",
           ms(c10), ms(c90), ms(s10), ms(s90)
    printf "  pointer %s to %s.\n\n", ms(p10), ms(p90)
    printf "Samples (ticks): %s\n", samples_log
  }'
