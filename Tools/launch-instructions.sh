#!/usr/bin/env bash
# Counts the instructions that the loader's own code executes in one full
# launch in the host model: Test/Benchmark/OneLaunch.cpp runs the loader once
# against the fake firmware with every platform service installed, under
# valgrind's callgrind. Only functions defined in the loader's sources
# (Library/DevicePath, Loader/Dxe) count, with their self cost: code inlined
# into them from Include/ headers counts with them, while the fake firmware,
# the C++ runtime, the test library and process start-up are left out.
#
# Usage: Tools/launch-instructions.sh
# Settings: CORVANE_PERF_BUILD_DIR (default build-perf/), CORVANE_JOBS.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/Tools/Steps/lib.sh"
no_arguments "$@"
build=${CORVANE_PERF_BUILD_DIR:-$root/build-perf}

if ! command -v valgrind >/dev/null 2>&1; then
  echo "The instruction count needs valgrind's callgrind; installing the Debian package valgrind."
fi
"$root/Tools/install-deps.sh" valgrind

# Release code with debug information, so each instruction has a source file
# (DWARF 4: valgrind 3.19 cannot read the DWARF 5 that clang writes by default).
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-g -gdwarf-4" \
  -DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target CorvaneOneLaunch -j"$jobs" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
    "$build/Test/Benchmark/CorvaneOneLaunch" 2>"$work/valgrind.log"; then
  cat "$work/valgrind.log" >&2
  echo "error: the launch under callgrind failed" >&2
  exit 1
fi

# The loader's functions: every function the loader's own objects define.
nm -C --defined-only "$build/Test/libCorvaneHost.a" |
  sed -n 's/^[0-9a-f]* [TtWw] //p' | sort -u >"$work/loader-functions"
callgrind_annotate --inclusive=no --threshold=100 "$work/callgrind.out" >"$work/annotate"

awk -v root="$root/" '
  function byCount(keys, values, n,    i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && values[keys[j]] > values[keys[j - 1]]; j--) {
      t = keys[j]; keys[j] = keys[j - 1]; keys[j - 1] = t
    }
  }
  FNR == NR { loader[$0] = 1; next }
  # "1,234 (0.12%)  file:function [object]"; the object is named only on the
  # row of the function'"'"'s own source file, not on rows of code inlined into it.
  /^ *[0-9,]+ / {
    count = $1; gsub(",", "", count); count += 0
    line = $0; sub(/^ *[0-9,]+ +(\([^)]*\) +)?/, "", line)
    if (line ~ /PROGRAM TOTALS$/) { program = count; next }
    own = sub(/ \[[^]]*\]$/, "", line)
    colon = index(line, ":"); file = substr(line, 1, colon - 1); name = substr(line, colon + 1)
    sub(/'"'"'[0-9]+$/, "", name)  # recursion levels
    if (!(name in loader)) next
    sub("^" root, "", file)
    total += count; self[name] += count
    if (own) home[name] = file
    else inlined[name] = inlined[name] sprintf(", %d from %s", count, file)
  }
  END {
    print "Instructions executed in the loader'"'"'s own code in one full launch (host model, callgrind)"
    print ""
    n = 0
    for (name in self) { functions[++n] = name; bysource[home[name]] += self[name] }
    byCount(functions, self, n)
    for (i = 1; i <= n; i++) {
      name = functions[i]
      printf "%8d  %-38s %s%s\n", self[name], home[name], name, inlined[name]
    }
    print ""
    m = 0
    for (file in bysource) files[++m] = file
    byCount(files, bysource, m)
    for (i = 1; i <= m; i++) printf "%8d  %s\n", bysource[files[i]], files[i]
    print ""
    printf "%8d  instructions per launch in the loader'"'"'s code (%d functions)\n", total, n
    printf "%8d  in the whole process; the other %d (fake firmware, C++ runtime, test library,\n", program, program - total
    print  "          start-up) are not counted"
  }' "$work/loader-functions" "$work/annotate"

cat <<'NOTE'

These are host instructions: the loader's sources compiled for x86-64 Linux
(clang, Release, -O3), calling the fake firmware through the UEFI calling
convention. The EFI image is optimised for size, as one unit at link time,
for the UEFI target, so its own count differs: other inlining and
instruction selection, no vectorised copy loop, and no register saves where
the host build crosses from the UEFI calling convention into the host one
(most of LoaderEntryPoint's count). The register store is one instruction in
the image; here it is a call into the fake platform, which is not counted.
NOTE
