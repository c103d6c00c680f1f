#!/usr/bin/env bash
# What a launch through CorvaneLoader costs in real firmware: boots the
# launch-cost starter in OVMF (QEMU) and prints the figures of the test
# payload launched through the loader and launched directly by the starter
# (LoadImage to StartImage's return, 200 rounds after 20 warm-up rounds,
# interleaved), their ratio and spread, and where a launch through the loader
# goes: the parts of a launch measured alone (the loader's own image launch,
# by a stand-in of its size and sections; register store, console,
# ready-to-boot, pointer; the device path work; the lookups; the platform
# calls) and the loader's own code by difference. A report, not a test:
# nothing is judged; the exit status is non-zero only when the boot or a
# launch failed, or the counter did not count what it should.
#
# By default the figures are guest instructions: QEMU runs with
# -icount shift=0,sleep=off, where the virtual clock advances one nanosecond
# per instruction and the time-stamp counter follows it. The run checks that
# on loops of a known length before it reports anything. One more boot,
# with gdb on QEMU's gdb server, counts the loader's own instructions in a
# launch (Test/Ovmf/LaunchCost/count-loader.gdb; gdb is installed when
# missing).
#
#   --wall-clock  time-stamp counter ticks of the emulator instead (no
#                 -icount), shown in milliseconds
#   --boots N     boot N times (default 1) and say whether the boots
#                 measured the same; the figures are those of the first boot
#   --in-flash    also from OVMF's own flash (4 MiB build): its boot manager
#                 starts the loader and the payload directly from the DXE
#                 volume in turns, from its LoadImage (and its ready-to-boot
#                 signal) to the payload's first instruction; the ESP's run
#                 follows in the same boot (Test/Ovmf/LaunchCost/in-flash.sh)
#
# It builds in a directory of its own, launch-cost/ in the build directory,
# configured for a release build: the build directory itself keeps its own
# settings. It says what it is doing as it goes (a run takes about 80 s
# under TCG, most of it OVMF's own start).
#
# Settings: CORVANE_BUILD_DIR (default build/), and those of
# Test/Ovmf/boot-ovmf.sh (CORVANE_OVMF_ACCEL, CORVANE_OVMF_TIMEOUT,
# CORVANE_OVMF_FIRMWARE). The samples stay in the report log it names.
#
# Usage: Tools/launch-cost.sh [--wall-clock] [--boots N] [--in-flash]
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/Tools/Steps/lib.sh"
answer_help "$@"
counter=instructions
boots=1
in_flash=0
while [ $# -gt 0 ]; do
  case $1 in
    --wall-clock) counter=wall-clock ;;
    --in-flash) in_flash=1 ;;
    --boots)
      [ $# -ge 2 ] || usage_error "$1 needs a value"
      boots=$2
      [[ $boots =~ ^[1-9][0-9]*$ ]] || usage_error "--boots takes a positive whole number, not '$boots'"
      shift ;;
    *) usage_error "unknown argument '$1'" ;;
  esac
  shift
done
if [ "$counter" = instructions ] && [ "${CORVANE_OVMF_ACCEL:-tcg}" != tcg ]; then
  usage_error "instructions are counted under TCG only (-icount); use --wall-clock with CORVANE_OVMF_ACCEL=${CORVANE_OVMF_ACCEL}"
fi
[ "$in_flash" = 0 ] || [ "$counter" = instructions ] || usage_error "--in-flash counts instructions; it takes no --wall-clock"
"$root/Tools/install-deps.sh" gdb

build=${CORVANE_BUILD_DIR:-$root/build}/launch-cost
log=$build/launch-cost-build.log
mkdir -p "$build"
flash_targets=()
[ "$in_flash" = 0 ] || flash_targets=(FlashImage CorvaneLaunchStamp CorvaneTimedPayload LaunchCostBootOrder)
say "building the launch-cost starter, the loader and its stand-in in $build (a release build of its own; log: $log)"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" --target OvmfLaunchCostEsp "${flash_targets[@]}" -j"$jobs"; } >"$log" 2>&1; then
  tail -40 "$log"
  echo "FAIL: the build failed; the whole log is $log" >&2
  exit 1
fi
# Whether the stand-in timed as the loader's own launch has the loader's layout.
if ! stand_in=$(cmake -DLOADER="$build/CorvaneLoader.efi" -DSTAND_IN="$build/CorvaneReturnAtOnce.efi" \
                    -P "$root/Test/Ovmf/LaunchCost/StandInLayout.cmake" 2>&1); then
  echo "FAIL: could not compare the stand-in's layout with the loader's (Test/Ovmf/LaunchCost/StandInLayout.cmake): $stand_in" >&2
  exit 1
fi

source "$root/Test/Ovmf/boot-ovmf.sh"
source "$root/Test/Ovmf/LaunchCost/count-loader.sh"
source "$root/Test/Ovmf/LaunchCost/statistics.sh"
esp=$build/ovmf/esp-launch-cost
esp_files=(EFI/BOOT/BOOTX64.EFI CorvaneTest/Launch.fv CorvaneTest/NoPayload.fv)
logs_name=logs-launch-cost
boot_flash=
if [ "$in_flash" = 1 ]; then
  source "$root/Test/Ovmf/LaunchCost/in-flash.sh"
  make_flash_images "$build/ovmf/flash-launch-cost"
  boot_flash=$build/ovmf/flash-launch-cost
  logs_name=logs-launch-cost-flash
fi
qemu_extra_args=()
[ "$counter" = wall-clock ] || qemu_extra_args=(-icount shift=0,sleep=off)
# Boot 1 leaves its logs in LOGS_NAME, boot N > 1 in LOGS_NAME-N.
boot_reports=()
for ((boot_number = 1; boot_number <= boots; boot_number++)); do
  logs=$build/ovmf/$logs_name
  [ "$boot_number" = 1 ] || logs=$logs-$boot_number
  say "boot $boot_number of $boots: 20 warm-up rounds and 200 rounds of launches ($counter$([ "$in_flash" = 0 ] || echo ", from flash too"); about 80 s under TCG, most of it OVMF's own start)"
  boot_ovmf "$esp" "$logs" OvmfLaunchCostEsp "${esp_files[@]}"
  [ "$in_flash" = 0 ] || check_flash_launches
  if [ ${#failures[@]} -eq 0 ] && ! grep -aqx 'PASS launch-cost' "$report"; then
    failures+=("the timing run did not finish")
  fi
  if [ ${#failures[@]} -gt 0 ]; then
    echo "Launch cost: no figures, boot $boot_number: $boot, ${accel^^}; logs in $(dirname "$report")"
    printf 'FAIL: %s\n' "${failures[@]}"
    exit 1
  fi
  boot_reports+=("$report")
  [ "$boot_number" != 1 ] || first_boot=$boot
done
report=${boot_reports[0]}

# The loader's own instructions in its first launch of such a boot, counted
# by gdb from outside the guest (no -icount needed: nothing is timed).
say "one more boot with gdb on QEMU's gdb server, counting the loader's own instructions in one launch (about 10 s)"
count_loader "$esp" "$build/ovmf/$logs_name-gdb" OvmfLaunchCostEsp "${esp_files[@]}"
counted_where="by the launch-cost starter"
[ "$in_flash" = 0 ] || counted_where="from flash, by the boot manager"
if [ ${#failures[@]} -gt 0 ]; then
  echo "Launch cost: no figures, the counting boot: $boot; logs in $build/ovmf/$logs_name-gdb"
  printf 'FAIL: %s\n' "${failures[@]}"
  exit 1
fi
report=${boot_reports[0]}

# Under -icount the counter must count instructions: on every loop the
# starter ran (LOOP lines: iterations, instructions, ticks), ticks less
# instructions is one and the same constant, the counter read's own share.
if [ "$counter" = instructions ]; then
  read -r loop_count loop_offsets < <(awk '$1 == "LOOP" { n++; offset[$6 - $4] = 1 }
    END { for (o in offset) list = list (list == "" ? "" : ",") o; print n + 0, list }' "$report")
  if [ "$loop_count" -eq 0 ] || [[ $loop_offsets == *,* ]]; then
    echo "FAIL: under -icount the time-stamp counter did not count instructions: ticks less instructions on the loops of $report were ${loop_offsets:-absent}" >&2
    exit 1
  fi
fi

# The parts of a launch through the loader, each timed alone in every round
# (sample name, then its label in the report).
parts=(
  direct "the payload's own load and start (the direct launch)"
  loader-image "the loader's own image: load and start of its stand-in"
  register-store "register store: one byte to 0xFE00D5FB"
  console "console: SetAttribute, Reset, ClearScreen"
  ready-to-boot "ready-to-boot: every member of the group runs"
  pointer "pointer: lookup and Reset(TRUE)"
  text-to-path "device path: text conversion, join, two FreePool"
  lookups "lookups: 5 LocateProtocol, 3 HandleProtocol"
  platform-calls "platform calls: 3 PCD Set8, hook, mode, region x3"
)
part_names=$(for ((i = 0; i < ${#parts[@]}; i += 2)); do printf '%s ' "${parts[i]}"; done)

# Sorted samples of one measurement, one a line.
samples() { awk -v name="$1" '$1 == "SAMPLE" && $3 == name { print $4 }' "$report" | sort -g; }
# Per round, through-loader / direct, sorted.
round_ratios() {
  awk '$1 == "SAMPLE" && $3 == "through-loader" { loader[$2] = $4 }
       $1 == "SAMPLE" && $3 == "direct" { direct[$2] = $4 }
       END { for (round in loader) if (round in direct) printf "%.6f\n", loader[round] / direct[round] }' "$report" |
    sort -g
}
# Per round, what is left of the through-loader sample when the parts of
# the same round are taken away: in ticks (share empty) or as a share of
# the through-loader sample in % (share 1), sorted.
round_rest() {
  awk -v names="$part_names" -v share="${1:-}" '
    BEGIN { n = split(names, name, " "); for (i = 1; i <= n; i++) part[name[i]] = 1 }
    $1 == "SAMPLE" && $3 == "through-loader" { loader[$2] = $4 }
    $1 == "SAMPLE" && ($3 in part) { sum[$2] += $4; count[$2]++ }
    END { for (round in loader) if (count[round] == n) {
            rest = loader[round] - sum[round]
            if (share) printf "%.6f\n", 100 * rest / loader[round]; else print rest } }' "$report" |
    sort -g
}
read -r loader_n loader_median loader_p10 loader_p90 loader_min loader_max < <(samples through-loader | summary)
read -r direct_n direct_median direct_p10 direct_p90 direct_min direct_max < <(samples direct | summary)
read -r ratio_n ratio_median ratio_p10 ratio_p90 ratio_min ratio_max < <(round_ratios | summary)
read -r _ rest_median rest_p10 rest_p90 rest_min rest_max < <(round_rest | summary)
read -r rest_low rest_high < <(round_rest | median_interval)
read -r rest_mean rest_mean_low rest_mean_high < <(round_rest | mean_interval)
read -r _ share_median share_p10 share_p90 _ _ < <(round_rest 1 | summary)
read -r share_low share_high < <(round_rest 1 | median_interval)
# One line per part: label, median, p10, p90, min, max (tab-separated).
part_rows=$(for ((i = 0; i < ${#parts[@]}; i += 2)); do
  read -r _ median p10 p90 low high < <(samples "${parts[i]}" | summary)
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "${parts[i + 1]}" "$median" "$p10" "$p90" "$low" "$high"
done)
clock=$(awk '$1 == "CLOCK" { printf "%s%s", sep, $2; sep = " and " }' "$report")
ticks_per_us=$(awk '$1 == "CLOCK" { sum += $2; n++ } END { printf "%.1f", sum / n / 100000 }' "$report")
loops=$(awk '$1 == "LOOP" && !seen[$4]++ { printf "%s%s:%s", sep, $4, $6; sep = " " }' "$report")
cpu=$(grep -a -m1 '^CPU ' "$report" | sed 's/^CPU //')
devices=$(grep -a -m1 '^FACT simple pointer device: ' "$report" | sed 's/^FACT //')

# The later boots against the first: how many samples differ (same round,
# same measurement), by how much at most, and each boot's medians.
boot_rows=
if [ "$boots" -gt 1 ]; then
  first_report=$report
  for ((i = 0; i < boots; i++)); do
    report=${boot_reports[i]}
    read -r differing largest < <(awk '$1 == "SAMPLE" { key = $2 " " $3 }
      FNR == NR && $1 == "SAMPLE" { first[key] = $4; next }
      $1 == "SAMPLE" { n++; d = $4 - first[key]; if (d < 0) d = -d; if (d) { differ++; if (d > max) max = d } }
      END { print differ + 0, max + 0 }' "$first_report" "$report")
    read -r _ boot_loader _ _ _ _ < <(samples through-loader | summary)
    read -r _ boot_direct _ _ _ _ < <(samples direct | summary)
    read -r _ boot_rest _ _ _ _ < <(round_rest | summary)
    boot_rows+=$(printf '%d\t%s\t%s\t%s\t%s\t%s' $((i + 1)) "$boot_loader" "$boot_direct" "$boot_rest" "$differing" "$largest")$'\n'
  done
  report=$first_report
fi

awk -v counter="$counter" -v tpu="$ticks_per_us" -v accel="${accel^^}" -v boot="$first_boot" -v boots="$boots" \
    -v cpu="$cpu" -v clock="$clock" -v loops="$loops" \
    -v ln="$loader_n" -v lm="$loader_median" -v l10="$loader_p10" -v l90="$loader_p90" -v lmin="$loader_min" -v lmax="$loader_max" \
    -v dn="$direct_n" -v dm="$direct_median" -v d10="$direct_p10" -v d90="$direct_p90" -v dmin="$direct_min" -v dmax="$direct_max" \
    -v rn="$ratio_n" -v rm="$ratio_median" -v r10="$ratio_p10" -v r90="$ratio_p90" -v rmin="$ratio_min" -v rmax="$ratio_max" \
    -v em="$rest_median" -v e10="$rest_p10" -v e90="$rest_p90" -v elo="$rest_low" -v ehi="$rest_high" \
    -v emin="$rest_min" -v emax="$rest_max" -v mean="$rest_mean" -v mlo="$rest_mean_low" -v mhi="$rest_mean_high" \
    -v sm="$share_median" -v s10="$share_p10" -v s90="$share_p90" -v slo="$share_low" -v shi="$share_high" \
    -v counted="$loader_count" -v counted_calls="$loader_calls" -v counted_where="$counted_where" \
    -v part_rows="$part_rows" -v boot_rows="$boot_rows" -v devices="$devices" -v stand_in="$stand_in" -v samples_log="$report" "$AWK_COMMAS"'
  function amount(ticks) { return instructions ? commas(ticks) : sprintf("%.3f ms", ticks / tpu / 1000) }
  function cell(ticks) { return sprintf("%11s", amount(ticks)) }
  function row(label, median, p10, p90, low, high) {
    printf "  %-36s %s  %s  %s  %s  %s\n", label, cell(median), cell(p10), cell(p90), cell(low), cell(high)
  }
  function share(label, ticks, p10, p90) {
    printf "  %-52s %s  %6.2f %%  %s  %s\n", label, cell(ticks), 100 * ticks / lm, cell(p10), cell(p90)
  }
  BEGIN {
    instructions = counter == "instructions"
    printf "Launch cost of the test payload in OVMF (QEMU q35, %s%s), %s\n", accel,
           instructions ? ", -icount shift=0,sleep=off" : "", boot
    printf "%d rounds after 20 warm-up rounds in that boot; each round launches the payload\n", ln
    printf "through CorvaneLoader and directly, launches the loader'"'"'s stand-in, and measures seven more\n"
    printf "parts of a launch through the loader alone, in an order that rotates from round to round.\n"
    printf "A launch is LoadImage to StartImage'"'"'s return.\n\n"
    # The exact count first; the by-difference estimate comes after the tables.
    printf "The loader'"'"'s own code: %s instructions in one launch, %d calls out of it, counted exactly\n", commas(counted), counted_calls
    printf "by gdb on QEMU'"'"'s gdb server, which stepped the loader'"'"'s image through its first launch\n"
    printf "%s (Test/Ovmf/LaunchCost/count-loader.gdb)", counted_where
    if (instructions)
      printf ": %.4f %% of the median launch\nthrough the loader.\n\n", 100 * counted / lm
    else
      printf ".\n\n"
    if (instructions) {
      printf "Counter: guest instructions. Under -icount shift=0 the virtual clock advances 1 ns per\n"
      printf "instruction and the time-stamp counter follows it. Loops of a known length, interrupts\n"
      printf "masked (instructions:ticks):"
      n = split(loops, loop, " ")
      for (i = 1; i <= n; i++) { split(loop[i], pair, ":"); printf " %s:%s", commas(pair[1]), commas(pair[2]) }
      split(loop[1], pair, ":")
      split(clock, stall, " and ")
      printf ";\none tick per instruction, and %d for the counter read itself. Stall(100000) took %s and\n", pair[2] - pair[1], commas(stall[1])
      printf "%s ticks", commas(stall[2])
      printf " (100 ms of the virtual clock). Every figure below is in instructions and\n"
      printf "includes one counter read.\n\n"
    } else if (accel == "TCG") {
      printf "Time-stamp counter: EMULATED. Under TCG, QEMU answers rdtsc from the host'"'"'s clock\n"
      printf "(CPUID: %s);\nthe figures are those of the emulator on this host, not of a board.\n", cpu
      printf "%.1f ticks per microsecond, from Stall(100000) before and after the rounds (%s ticks).\n\n", tpu, clock
    } else {
      printf "Time-stamp counter: the processor'"'"'s own (%s, CPUID: %s).\n", accel, cpu
      printf "%.1f ticks per microsecond, from Stall(100000) before and after the rounds (%s ticks).\n\n", tpu, clock
    }
    printf "  %-36s %11s  %11s  %11s  %11s  %11s\n", "", "median", "p10", "p90", "min", "max"
    row("through CorvaneLoader", lm, l10, l90, lmin, lmax)
    row("direct (the starter launches it)", dm, d10, d90, dmin, dmax)
    printf "  %-36s %11.3f  %11.3f  %11.3f  %11.3f  %11.3f   (per round)\n", "ratio through-loader / direct", rm, r10, r90, rmin, rmax
    printf "  ratio of the medians %.3f\n\n", lm / dm
    printf "Where a launch through the loader goes (each part measured alone; share of the through-loader median):\n"
    printf "  %-52s %11s  %8s  %11s  %11s\n", "", "median", "share", "p10", "p90"
    n = split(part_rows, rows, "\n")
    parts = 0
    for (i = 1; i <= n; i++) {
      split(rows[i], field, "\t")
      share(field[1], field[2], field[3], field[4])
      parts += field[2]
    }
    share("the rest, by difference (per round; see below)", em, e10, e90)
    printf "  (Each row is a median of its own; the nine parts'"'"' medians add up to %.2f %%.)\n\n", 100 * parts / lm
    printf "The rest, by difference: in each round the launch through the loader less the nine parts\n"
    printf "timed alone in that round. It is an estimate of the loader'"'"'s own code, not a count: it\n"
    printf "also holds what the parts count twice (the starter'"'"'s HandleProtocol for the load options,\n"
    printf "in the direct and the stand-in samples both, the starter'"'"'s own code around the calls it\n"
    printf "makes in the loader'"'"'s stead, and eight more counter reads), and each of the ten samples of\n"
    printf "a round varies by thousands of instructions from round to round, so the difference spreads\n"
    printf "widely around the exact count above and comes out below zero in some rounds. Median %s\n", amount(em)
    printf "(95 %% interval of\n"
    printf "the median %s to %s; p10 %s, p90 %s; min %s, max %s); mean %s (95 %% interval\n",
           amount(elo), amount(ehi), amount(e10), amount(e90), amount(emin), amount(emax), amount(mean)
    printf "of the mean %s to %s). As a share of that round'"'"'s launch through the loader: median\n", amount(mlo), amount(mhi)
    printf "%.3f %% (95 %% interval of the median %.3f %% to %.3f %%; p10 %.3f %%, p90 %.3f %%). The goal\n", sm, slo, shi, s10, s90
    printf "is under 2 %%.\n"
    if (instructions)
      printf "The gdb count, %s, lies %s the 95 %% interval of the by-difference mean.\n", commas(counted),
             (counted >= mlo && counted <= mhi) ? "inside" : "outside"
    if (!instructions && accel == "TCG") {
      printf "Under TCG most of it is QEMU translating the loader'"'"'s code anew, as every launch loads\n"
      printf "the image anew; on a board its few hundred instructions take microseconds\n"
      printf "(docs/Performance.md, \"The loader'"'"'s own code under TCG\").\n"
    }
    if (boots > 1) {
      printf "\n%d boots, each against the first (same round, same measurement):\n", boots
      printf "  %4s  %14s  %11s  %11s  %17s  %14s\n", "boot", "through median", "direct", "own code", "samples differing", "largest"
      n = split(boot_rows, rows, "\n")
      for (i = 1; i <= n; i++) {
        if (rows[i] == "") continue
        split(rows[i], field, "\t")
        printf "  %4d  %14s  %11s  %11s  %11d of %d  %14s\n", field[1], amount(field[2]), amount(field[3]),
               amount(field[4]), field[5], 10 * ln, amount(field[6])
      }
    }
    printf "%s.\nStand-in: %s.\n", toupper(substr(devices, 1, 1)) substr(devices, 2), stand_in
    printf "\nSamples (%s): %s\n", instructions ? "instructions" : "ticks", samples_log
  }'
[ "$in_flash" = 0 ] || report_in_flash
