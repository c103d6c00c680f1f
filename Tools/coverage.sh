#!/usr/bin/env bash
# Line and branch coverage of the product code by the host suite: builds
# the host tests (HostTests, FvPackTests) with clang's source-based coverage
# in a build directory of their own, runs them, and prints per product file
# the lines and branch outcomes covered, in two tables: the loader (Library/,
# Loader/ and the firmware binding in Include/Binding/) and the FvPack host
# tool with the volume library it uses (Tools/FvPack/,
# Tools/FirmwareVolume/). Under each table, every branch outcome the suite
# never took, as file:line:column with its source line, marked
# [unreachable] when a comment earlier in its paragraph says why no test
# can take it, [open] otherwise. A report, not a gate: it fails only when the build
# or a test fails.
#
# Usage: Tools/coverage.sh
# Settings: CORVANE_COVERAGE_BUILD_DIR (default build/coverage), CORVANE_JOBS.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/Tools/Steps/lib.sh"
no_arguments "$@"

build=${CORVANE_COVERAGE_BUILD_DIR:-$root/build/coverage}
for tool in llvm-profdata llvm-cov; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "$script: $tool is missing (Debian package llvm, or Tools/install-deps.sh)" >&2; exit 1; }
done

# Unoptimised: the fastest build, and every branch of the source stays a
# branch. Atomic counters: FvPack's tests run two packs at once in threads,
# and racing increments would make the counts, and so the figures, vary.
flags="-O0 -fprofile-instr-generate -fcoverage-mapping -fprofile-update=atomic"
cmake_generator "$build"
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" \
  -DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target HostTests FvPackTests >/dev/null

profiles=$build/profiles
rm -rf "$profiles"
mkdir -p "$profiles"
tests=(Test/HostTests Tools/FvPack/FvPackTests)
for test in "${tests[@]}"; do
  name=${test##*/}
  LLVM_PROFILE_FILE="$profiles/$name-%p.profraw" "$build/$test" --gtest_brief=1 >"$profiles/$name.log" 2>&1 ||
    { cat "$profiles/$name.log"; echo "$script: $name failed" >&2; exit 1; }
  echo "$name: $(tail -n 1 "$profiles/$name.log")"
done
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/suite.profdata"

# The product's files: the loader's sources and its firmware binding, and
# FvPack's with its volume library. The UEFI definitions in Include/Uefi,
# Pi and Platform hold no
# code of the loader's that runs: their constexpr helpers are evaluated
# at compile time, and GuidEquals serves only the tests.
not_product='^/usr/|/Test/|/Include/(Uefi|Pi|Platform)/'
objects=("$build/Test/HostTests" -object "$build/Tools/FvPack/FvPackTests")
# The lcov form: per file SF:, then LF/LH (lines) and BRF/BRH (branch outcomes).
llvm-cov export -format=lcov -instr-profile="$profiles/suite.profdata" "${objects[@]}" \
  -ignore-filename-regex="$not_product" | sed "s|^SF:$root/|SF:|" >"$profiles/suite.lcov"
mapfile -t product_files < <(sed -n 's/^SF://p' "$profiles/suite.lcov")

# The table of the files whose path matches (or, with !, does not match) a pattern.
table() {
  local title=$1 pattern=$2
  awk -v title="$title" -v pattern="$pattern" '
    function wanted(file) { return substr(pattern, 1, 1) == "!" ? file !~ substr(pattern, 2) : file ~ pattern }
    /^SF:/ { file = substr($0, 4); keep = wanted(file); if (keep) files[++count] = file }
    keep && /^LF:/ { lf[file] = substr($0, 4) }
    keep && /^LH:/ { lh[file] = substr($0, 4) }
    keep && /^BRF:/ { bf[file] = substr($0, 5) }
    keep && /^BRH:/ { bh[file] = substr($0, 5) }
    function pct(hit, all) { return all == 0 ? "-" : sprintf("%.1f%%", 100 * hit / all) }
    function row(name, hl, l, hb, b) { printf "  %-36s %5d/%-5d %7s %5d/%-5d %7s\n", name, hl, l, pct(hl, l), hb, b, pct(hb, b) }
    END {
      printf "\n%s\n  %-36s %19s %19s\n", title, "file", "lines", "branches"
      for (i = 1; i <= count; i++) {
        f = files[i]
        row(f, lh[f], lf[f], bh[f], bf[f])
        tl += lf[f]; th += lh[f]; tb += bf[f]; tbh += bh[f]
      }
      row("total", th, tl, tbh, tb)
    }' "$profiles/suite.lcov"
}

# Every branch outcome never taken, as file:line:column of its condition.
# llvm-cov show writes, under each product file's name, one line per
# condition: "|  Branch (LINE:COLUMN): [True: N, False: N]".
uncovered() {
  llvm-cov show -instr-profile="$profiles/suite.profdata" "${objects[@]}" -show-branches=count \
    -use-color=false "${product_files[@]/#/$root/}" |
    awk -v root="$root/" '
      /^\// { file = $0; sub(":$", "", file); sub("^" root, "", file) }
      /^ *\| *Branch \(/ {
        match($0, /\([0-9]+:[0-9]+\)/); where = substr($0, RSTART + 1, RLENGTH - 2)
        if ($0 ~ /True: 0,/) print file ":" where "\ttrue"
        if ($0 ~ /False: 0\]/) print file ":" where "\tfalse"
      }' |
    while IFS=$'\t' read -r where side; do
      IFS=: read -r file line _ <<<"$where"
      printf '  %-44s never %-5s %s %s\n' "$where" "$side" "$(explained "$root/$file" "$line")" \
        "$(sed -n "${line}p" "$root/$file" | sed 's/^ *//')"
    done
}

# "[unreachable]" when a comment earlier in the paragraph of LINE of FILE
# (the lines since the last blank one) says "Unreachable", else "[open]":
# a branch waiting for a test or a reason.
explained() {
  awk -v line="$2" '{ text[NR] = $0 }
    END { for (at = line - 1; at > 0 && text[at] !~ /^[ \t]*$/; at--)
            if (text[at] ~ /^[ \t]*\/\/.*Unreachable/) { print "[unreachable]"; exit }
          print "[open]" }' "$1"
}

# unlisted PATTERN NAME: the branch outcomes of the files matching PATTERN
# never taken, or that there are none.
unlisted() {
  local list
  list=$(grep -E "^  $1" <<<"$missed" || true)
  if [ -z "$list" ]; then
    echo "  Every branch outcome of $2 was taken."
  else
    echo "  Branch outcomes of $2 never taken ($(wc -l <<<"$list")):"
    echo "$list"
  fi
}

missed=$(uncovered)
table "The loader (Library/, Loader/, Include/Binding/)" '!^Tools/'
unlisted '(Library|Loader|Include)/' "the loader"
table "The FvPack host tool and its volume library (Tools/FvPack/, Tools/FirmwareVolume/)" '^Tools/(FvPack|FirmwareVolume)/'
unlisted 'Tools/(FvPack|FirmwareVolume)/' "FvPack"
