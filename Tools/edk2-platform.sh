#!/usr/bin/env bash
# Builds the EDK II test platform: OVMF X64 (4 MiB flash) from Debian's
# edk2 source package, with CorvaneLoader added the way docs/Integration.md
# tells a board integrator to add it, and writes its flash pair.
#
# Usage: Tools/edk2-platform.sh --out DIR [--debug|--release] [--control|--bare]
#                                [--pcd TOKENSPACE.NAME=VALUE]...
#
# --out DIR    where OVMF_CODE.fd and OVMF_VARS.fd are written (DIR is made
#              when missing), with the build report (edk2-report.txt), the
#              PCD databases and AutoGen.h files Tools/check-pcd-tokens.sh
#              reads (pcd/), and DXEFV.Fv, the DXE volume unpacked
# --debug      a DEBUG build (the default): assertions on, its log on
#              QEMU's debug console (-debugcon file:LOG
#              -global isa-debugcon.iobase=0x402)
# --release    a RELEASE build
# --control    the control: no provider of PCD tokens 831 to 833, and the
#              docs' binary application rule pasted beside OVMF's own; only
#              the flash description changes, so nothing is compiled again
#              but the PCD driver's database
# --bare       OVMF with nothing added to its volumes (its boot-manager
#              library patched all the same), a pair for
#              Tools/build-flash.sh --code/--vars to add the loader to
# --pcd TOKENSPACE.NAME=VALUE
#              a PCD's value for this build, passed to EDK II's build as
#              --pcd (repeatable; the memory-safety guards, for example
#              gEfiMdeModulePkgTokenSpaceGuid.PcdCpuStackGuard=TRUE); only
#              the modules that use it are compiled again
#
# What goes into the platform, from the docs' statements verbatim (each
# code block marked "<!-- edk2-platform: NAME -->"; <path> is Corvane, a
# directory of the PACKAGES_PATH):
#   - in [FV.DXEFV], the INF route: the loader's and the payload's binary
#     INFs (the project's test payload as Payload.efi), and the board's
#     token provider CorvanePcdTokens with its INF, DEC and DSC statements;
#   - in a volume of its own, CORVANEFV (a file of DXEFV), the FILE route:
#     the loader and the payload again, as FILE statements;
#   - the test platform's read-back driver (Test/Edk2/PcdReadBack);
#   - Platform/Edk2/OvmfPkgX64.patch: OvmfPkg's PlatformBootManagerLib
#     registers Boot#### "CorvaneLoader" for both copies, first in
#     BootOrder, with the optional data "corvane-edk2 route=inf" and
#     "corvane-edk2 route=file", and OVMF's DSC and FDF include the
#     platform's files.
# Built with: build -a X64 -t GCC5 -p OvmfPkg/OvmfPkgX64.dsc -DFD_SIZE_4MB
# -DNETWORK_ISCSI_ENABLE=FALSE -DBUILD_SHELL=FALSE (no shell, and no iSCSI,
# which is what would compile OpenSSL) -Y PCD -y edk2-report.txt.
#
# The source comes from Debian's archive with apt-get source, through an
# apt configuration of the script's own (a deb-src list for the archive the
# machine's own sources name); nothing of the system's apt setup changes.
# It is kept, unpacked, patched and built, in the cache, one directory per
# source version: a second run builds only what changed. The cache is
# locked while a run uses it.
#
# Settings (environment): CORVANE_BUILD_DIR (the project's build directory,
# default build/), CORVANE_JOBS, CORVANE_EDK2_CACHE (default
# ${XDG_CACHE_HOME:-~/.cache}/corvane), CORVANE_EDK2_VERSION (the source
# version, default 2022.11-6+deb12u2).
#
# Exit status 2 for a bad argument, 1 for anything missing (a tool, the
# source in the archive) or a failed build, with the end of its log.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/Tools/Steps/lib.sh"

out= target=DEBUG control=FALSE bare=FALSE pcds=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) print_help; exit 0 ;;
    --debug) target=DEBUG; shift ;;
    --release) target=RELEASE; shift ;;
    --control) control=TRUE; shift ;;
    --bare) bare=TRUE; shift ;;
    --out)
      [ $# -ge 2 ] && [ -n "$2" ] || usage_error "$1 needs a value, not an empty one"
      out=$2; shift 2 ;;
    --pcd)
      [ $# -ge 2 ] || usage_error "$1 needs a value"
      [[ $2 =~ ^[A-Za-z_][A-Za-z0-9_]*\.[A-Za-z_][A-Za-z0-9_]*=[A-Za-z0-9_.x{},\ -]+$ ]] ||
        usage_error "--pcd takes TOKENSPACE.NAME=VALUE (a GUID name, a PCD name and a number, TRUE or FALSE), not '$2'"
      pcds+=(--pcd "$2"); shift 2 ;;
    *) usage_error "unknown argument '$1'" ;;
  esac
done
[ -n "$out" ] || usage_error "no --out given"
[ "$control$bare" != TRUETRUE ] || usage_error "--control and --bare are two different builds; give one"

fail() {
  echo "$script: $*" >&2
  exit 1
}

version=${CORVANE_EDK2_VERSION:-2022.11-6+deb12u2}
[[ $version =~ ^[0-9][0-9A-Za-z.+~-]*$ ]] || usage_error "CORVANE_EDK2_VERSION must be a Debian version, not '$version'"
cache_root=${CORVANE_EDK2_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane}
cache=$cache_root/edk2-$version
build=${CORVANE_BUILD_DIR:-$root/build}

# What the build needs, by Debian package (Tools/install-deps.sh --edk2
# installs them).
missing=()
for tool in apt-get:apt dpkg-source:dpkg-dev gcc:gcc g++:g++ make:make nasm:nasm iasl:acpica-tools \
            python3:python3 patch:patch xz:xz-utils cmake:cmake; do
  command -v "${tool%%:*}" >/dev/null 2>&1 || missing+=("${tool#*:}")
done
[ -e /usr/include/uuid/uuid.h ] || missing+=(uuid-dev)
[ ${#missing[@]} -eq 0 ] || fail "missing Debian packages: ${missing[*]} (Tools/install-deps.sh --edk2 installs them)"

[ ! -e "$out" ] || [ -d "$out" ] || fail "--out $out is not a directory"
mkdir -p "$out" 2>/dev/null || fail "--out $out cannot be made"
mkdir -p "$cache" 2>/dev/null || fail "the cache $cache cannot be made (CORVANE_EDK2_CACHE names another place)"
out=$(cd "$out" && pwd)
exec 9>"$cache.lock"
flock 9

# step TEXT COMMAND...: a timed step whose output goes to $cache/logs.
mkdir -p "$cache/logs"
step() {
  local text=$1 log=$cache/logs/${2##*/}.log started
  shift
  started=$(date +%s%N)
  say "$text"
  if ! "$@" >"$log" 2>&1; then
    tail -25 "$log" >&2
    fail "$text failed; its log: $log"
  fi
  say "  done in $(tenths $(( ($(date +%s%N) - started) / 1000000 ))) s"
}

# ---- The source: apt-get source through an apt configuration of our own ----
fetch_source() {
  local apt=$cache/apt list
  rm -rf "$apt" "$cache/source"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$cache/source"
  # The archive the machine's own sources name, as deb-src.
  for list in /etc/apt/sources.list.d/*.sources; do
    [ -f "$list" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb([ \n]|$)/ && /deb\.debian\.org|debian/ {
           sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$list"
  done >"$apt/sources.sources"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >"$apt/sources.list"
  else
    : >"$apt/sources.list"
  fi
  [ -s "$apt/sources.sources" ] || [ -s "$apt/sources.list" ] ||
    { echo "no Debian archive in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list"; return 1; }
  local options=(-o "Dir::Etc::sourcelist=$apt/sources.list" -o "Dir::Etc::sourceparts=$apt/parts"
                 -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
  mkdir -p "$apt/parts"
  [ ! -s "$apt/sources.sources" ] || cp "$apt/sources.sources" "$apt/parts/corvane.sources"
  apt-get "${options[@]}" update &&
    (cd "$cache/source" && apt-get "${options[@]}" source "edk2=$version") &&
    [ -d "$cache/source/edk2-${version%%-*}" ]
}

upstream=${version%%-*}
if [ ! -f "$cache/source.done" ]; then
  step "fetching Debian's edk2 source $version (apt-get source)" fetch_source
  touch "$cache/source.done"
fi

# ---- The tree: a copy of the source with the platform's patch ----
tree=$cache/tree
patch_file=$root/Platform/Edk2/OvmfPkgX64.patch
patched_files=(OvmfPkg/Library/PlatformBootManagerLib/BdsPlatform.c OvmfPkg/OvmfPkgX64.dsc OvmfPkg/OvmfPkgX64.fdf)
copy_tree() {
  rm -rf "$tree" && cp -a "$cache/source/edk2-$upstream" "$tree"
}
apply_patch() {
  local file
  for file in "${patched_files[@]}"; do
    # The patch is written with Unix line ends; the tree's files have DOS ones.
    sed 's/\r$//' "$cache/source/edk2-$upstream/$file" >"$tree/$file.new" && mv "$tree/$file.new" "$tree/$file" || return 1
  done
  patch -d "$tree" -p1 --forward <"$patch_file"
}
if [ ! -f "$cache/tree.done" ]; then
  step "copying the source to the build tree" copy_tree
  rm -f "$cache/patch.applied" "$cache/basetools.done"
  touch "$cache/tree.done"
fi
if ! cmp -s "$patch_file" "$cache/patch.applied"; then
  step "applying Platform/Edk2/OvmfPkgX64.patch" apply_patch
  cp "$patch_file" "$cache/patch.applied"
fi

# ---- BaseTools ----
if [ ! -f "$cache/basetools.done" ]; then
  step "building BaseTools" make -C "$tree/BaseTools" -j"$jobs"
  touch "$cache/basetools.done"
fi

# ---- The platform's files, from the docs and Platform/Edk2 ----
platform=$cache/platform
docs=$root/docs/Integration.md
# doc_block NAME: the code block docs/Integration.md marks with NAME, with
# <path> as Corvane.
doc_block() {
  awk -v marker="<!-- edk2-platform: $1 -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }
    found == 1 && !/^```/ { exit 1 }
    END { if (found != 2) exit 1 }' "$docs" | sed 's|<path>|Corvane|g'
}
# write_file FILE: stdin into FILE when it differs, so that an unchanged
# file keeps its time and the build does not redo what used it.
write_file() {
  local text
  text=$(cat)
  mkdir -p "$(dirname "$1")"
  if [ ! -f "$1" ] || [ "$(cat "$1")" != "$text" ]; then
    printf '%s\n' "$text" >"$1"
  fi
}
# from_template FILE: Platform/Edk2/FILE with each "#@ NAME" line replaced
# by the docs' block NAME.
from_template() {
  local line name
  while IFS= read -r line; do
    if [[ $line =~ ^#@\ (.+)$ ]]; then
      name=${BASH_REMATCH[1]}
      doc_block "$name" || { echo "$script: docs/Integration.md has no block marked '<!-- edk2-platform: $name -->'" >&2; return 1; }
    else
      printf '%s\n' "$line"
    fi
  done <"$root/Platform/Edk2/$1"
}
# copy_file SOURCE DESTINATION, keeping DESTINATION's time when unchanged.
copy_file() {
  mkdir -p "$(dirname "$2")"
  cmp -s "$1" "$2" || cp "$1" "$2"
}

say "building the project's images (loader, test payload, token provider, read-back driver)"
# A build directory configured before keeps its build type.
configure=(cmake -S "$root" -B "$build")
[ -f "$build/CMakeCache.txt" ] || configure+=(-DCMAKE_BUILD_TYPE=Release)
"${configure[@]}" >"$cache/logs/cmake.log" 2>&1 ||
  { tail -15 "$cache/logs/cmake.log" >&2; fail "configuring $build failed"; }
grep -q "/CorvanePcdReadBack\.dir\$" "$build/CMakeFiles/TargetDirectories.txt" 2>/dev/null ||
  fail "the build in $build has no test bed (the test payload, the read-back driver): GoogleTest is missing (Debian package libgtest-dev; Tools/install-deps.sh installs it, then run again)"
cmake --build "$build" -j"$jobs" --target CorvaneLoader CorvaneTestPayload CorvanePcdTokens CorvanePcdReadBack \
  >>"$cache/logs/cmake.log" 2>&1 || { tail -15 "$cache/logs/cmake.log" >&2; fail "building the project's images failed"; }

# The boot-option code the docs show is the patch's, line for line.
added=$(sed -n 's/^+//p' "$patch_file")
for name in boot-option.c boot-option-calls.c; do
  block=$(doc_block "$name") || fail "docs/Integration.md has no block marked '<!-- edk2-platform: $name -->'"
  [[ $added == *"$block"* ]] || fail "the code docs/Integration.md shows as $name is not what Platform/Edk2/OvmfPkgX64.patch adds"
done
for name in CorvaneLoader.inf Payload.inf CorvanePcdTokens.inf CorvaneBoardPkg.dec; do
  doc_block "$name" >/dev/null || fail "docs/Integration.md has no block marked '<!-- edk2-platform: $name -->'"
done
doc_block CorvaneLoader.inf | write_file "$platform/Corvane/CorvaneLoader/CorvaneLoader.inf"
doc_block Payload.inf | write_file "$platform/Corvane/Payload/Payload.inf"
doc_block CorvanePcdTokens.inf | write_file "$platform/Corvane/CorvanePcdTokens/CorvanePcdTokens.inf"
doc_block CorvaneBoardPkg.dec | write_file "$platform/CorvaneBoardPkg/CorvaneBoardPkg.dec"
copy_file "$build/CorvaneLoader.efi" "$platform/Corvane/CorvaneLoader/CorvaneLoader.efi"
copy_file "$build/CorvaneTestPayload.efi" "$platform/Corvane/Payload/Payload.efi"
copy_file "$build/CorvanePcdTokens.efi" "$platform/Corvane/CorvanePcdTokens/CorvanePcdTokens.efi"
copy_file "$build/CorvanePcdReadBack.efi" "$platform/Corvane/Test/CorvanePcdReadBack.efi"
for name in DxeFv.fdf.inc Volumes.fdf.inc Platform.dsc.inc; do
  text=$(from_template "$name") || exit 1
  printf '%s\n' "$text" | write_file "$platform/CorvanePlatform/$name"
done

# ---- OVMF ----
# In a subshell: edksetup.sh sets up the environment, and not for set -eu.
build_ovmf() (
  set +eu
  cd "$tree" &&
    unset WORKSPACE EDK_TOOLS_PATH CONF_PATH &&
    export PACKAGES_PATH="$tree:$platform" PYTHON3_ENABLE=TRUE &&
    # edksetup.sh reads the positional arguments as its own options.
    set -- &&
    source ./edksetup.sh &&
    build -a X64 -t GCC5 -p OvmfPkg/OvmfPkgX64.dsc -b "$target" -n "$jobs" \
      -DFD_SIZE_4MB -DNETWORK_ISCSI_ENABLE=FALSE -DBUILD_SHELL=FALSE -DCORVANE_CONTROL="$control" -DCORVANE_BARE="$bare" \
      ${pcds[@]+"${pcds[@]}"} -Y PCD -y "$out/edk2-report.txt"
)
variant=$(tr A-Z a-z <<<"$target")
[ "$control" = FALSE ] || variant="$variant, control"
[ "$bare" = FALSE ] || variant="$variant, bare"
step "building OVMF ($variant)" build_ovmf
fv=$tree/Build/OvmfX64/${target}_GCC5
cp "$fv/FV/OVMF_CODE.fd" "$fv/FV/OVMF_VARS.fd" "$fv/FV/DXEFV.Fv" "$out/"
rm -rf "$out/pcd"
mkdir -p "$out/pcd"
(cd "$fv" && find X64 -name AutoGen.h -o -name '*PcdDataBase.raw' | xargs cp --parents -t "$out/pcd")
cp "$out/edk2-report.txt" "$out/pcd/"
say "wrote $out/OVMF_CODE.fd and $out/OVMF_VARS.fd ($variant); boot them with"
echo "  qemu-system-x86_64 -machine q35 -drive if=pflash,format=raw,unit=0,readonly=on,file=$out/OVMF_CODE.fd \\"
echo "    -drive if=pflash,format=raw,unit=1,file=$out/OVMF_VARS.fd -serial stdio -display none \\"
echo "    -debugcon file:debug.log -global isa-debugcon.iobase=0x402"
