#!/usr/bin/env bash
# Builds the EDK II test platform: OVMF X64 (4 MiB flash) with the release
# package CorvaneLoaderPkg taken as docs/Integration.md tells a board to take
# it, from Debian's edk2 source or from an EDK II tree of your own, and
# writes its flash pair.
#
# Usage: Tools/edk2-platform.sh --out DIR [--debug|--release] [--control|--bare]
#          [--edk2-tree TREE | --edk2-version VERSION] [--kit TARBALL]
#          [--pcd TOKENSPACE.NAME=VALUE]...
#        Tools/edk2-platform.sh --fetch-only [--edk2-version VERSION]
#
# --out DIR      where OVMF_CODE.fd and OVMF_VARS.fd are written (DIR is made
#                when missing), with the build report (edk2-report.txt), the
#                PCD databases and AutoGen.h files Tools/check-pcd-tokens.sh
#                reads (pcd/), DXEFV.Fv, the DXE volume unpacked, and the
#                package's CorvaneLoader.efi
# --debug        a DEBUG build (the default): assertions on, its log on
#                QEMU's debug console (-debugcon file:LOG
#                -global isa-debugcon.iobase=0x402)
# --release      a RELEASE build
# --control      without the package's provider of PCD tokens 831 to 833
#                (-D CORVANE_PCD_TOKENS_ENABLE=FALSE); only the PCD
#                database and the flash description change
# --bare         nothing added to the volumes (the boot-manager library
#                still calls the package's), a pair for
#                Tools/build-flash.sh --code/--vars to add the loader to
# --edk2-tree TREE  an EDK II tree of your own, with its submodules, in place
#                of Debian's source. Nothing in TREE changes: BaseTools is
#                built from a copy, the edited OVMF files are copies earlier
#                in PACKAGES_PATH, CONF_PATH and the build are in a
#                workspace of the script's own, and Python writes no byte code
# --edk2-version VERSION  Debian's edk2 source version (default
#                CORVANE_EDK2_VERSION, else 2022.11-6+deb12u2; 2025.02-8+deb13u1
#                is trixie's)
# --kit TARBALL  a release of Tools/release.sh (CorvaneLoaderPkg-VERSION.tar.gz)
#                in place of the one the script makes from the working tree
# --pcd TOKENSPACE.NAME=VALUE  passed to EDK II's build as --pcd (repeatable)
# --fetch-only   fetch Debian's source into the cache, print its directory
#                and stop
#
# What goes into the platform:
#   - the package, from Tools/release.sh --allow-dirty (what the working tree
#     holds, committed or not), unpacked into a PACKAGES_PATH directory of
#     its own and checked with its Binaries.sha256;
#   - in OVMF, exactly the lines docs/Integration.md gives a board: in
#     OvmfPkgX64.dsc the payload's DEFINE and the defines include after
#     [Defines], the three other includes at its end; in OvmfPkgX64.fdf the
#     loader's and the provider's includes at the end of [FV.DXEFV] (before
#     [FV.FVMAIN_COMPACT]); in PlatformBootManagerLib the package's DEC and
#     library class, the header's #include and the one call, before
#     RemoveStaleFvFileOptions (). Each is inserted beside a line all
#     current generations have, in copies of the files;
#   - the test platform's own files (Test/Edk2/Platform): the test payload
#     as the board's payload, the read-back driver, the option editor (which
#     edits the loader's options during the first boot), and volumes inside
#     DXEFV: a second copy of the loader and its payload (CORVANEFV), the
#     loader without a payload, and the loader and payload in a volume
#     without FvNameGuid.
# Built with: build -a X64 -t TAG -p OvmfPkg/OvmfPkgX64.dsc -DFD_SIZE_4MB
# -DNETWORK_ISCSI_ENABLE=FALSE -DBUILD_SHELL=FALSE -Y PCD -y edk2-report.txt,
# TAG being GCC where the tree's tools_def has it, otherwise GCC5.
#
# Debian's source comes with apt-get source, through an apt configuration of
# the script's own (a deb-src list naming the suite the version lives in:
# +deb12 bookworm, +deb13 trixie); nothing of the system's apt setup changes.
# It is kept in the cache and built as an --edk2-tree. The cache holds one
# workspace per tree; a second run builds only what changed. A workspace is
# locked while a run uses it.
#
# Settings (environment): CORVANE_BUILD_DIR (the project's build directory,
# default build/), CORVANE_JOBS, CORVANE_EDK2_CACHE (default
# ${XDG_CACHE_HOME:-~/.cache}/corvane), CORVANE_EDK2_VERSION.
#
# Exit status 2 for a bad argument, 1 for anything missing (a tool, the
# source in the archive, a submodule) or a failed build, with the end of its log.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/Tools/Steps/lib.sh"

out= target=DEBUG control=FALSE bare=FALSE tree= kit= fetch_only=no
version=${CORVANE_EDK2_VERSION:-2022.11-6+deb12u2}
version_from=CORVANE_EDK2_VERSION
pcds=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) print_help; exit 0 ;;
    --debug) target=DEBUG; shift ;;
    --release) target=RELEASE; shift ;;
    --control) control=TRUE; shift ;;
    --bare) bare=TRUE; shift ;;
    --fetch-only) fetch_only=yes; shift ;;
    --out|--edk2-tree|--edk2-version|--kit|--pcd)
      [ $# -ge 2 ] && [ -n "$2" ] || usage_error "$1 needs a value, not an empty one"
      case "$1" in
        --out) out=$2 ;;
        --edk2-tree) tree=$2 ;;
        --edk2-version) version=$2 version_from=--edk2-version ;;
        --kit) kit=$2 ;;
        --pcd)
          # A number, TRUE or FALSE, or a GUID in braces: nothing a shell or
          # a makefile would read as more.
          [[ $2 =~ ^[A-Za-z_][A-Za-z0-9_]*\.[A-Za-z_][A-Za-z0-9_]*=[A-Za-z0-9_.x{},-]+$ ]] ||
            usage_error "--pcd takes TOKENSPACE.NAME=VALUE, not '$2'"
          pcds+=(--pcd "$2") ;;
      esac
      shift 2 ;;
    *) usage_error "unknown argument '$1'" ;;
  esac
done
[[ $version =~ ^[0-9][0-9A-Za-z.+~-]*$ ]] || usage_error "$version_from must be a Debian version, not '$version'"
if [ "$fetch_only" = yes ]; then
  # The directory alone on stdout; the progress lines on stderr.
  exec 3>&1 1>&2
  [ -z "$out$tree$kit" ] || usage_error "--fetch-only fetches Debian's source and builds nothing; give it no --out, --edk2-tree or --kit"
else
  [ -n "$out" ] || usage_error "no --out given"
fi
[ "$control$bare" != TRUETRUE ] || usage_error "--control and --bare are two different builds; give one"

fail() {
  echo "$script: $*" >&2
  exit 1
}

cache_root=${CORVANE_EDK2_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane}
build=${CORVANE_BUILD_DIR:-$root/build}
export PYTHONDONTWRITEBYTECODE=1

# What the build needs, by Debian package (Tools/install-deps.sh --edk2
# installs them).
missing=()
for tool in apt-get:apt dpkg-source:dpkg-dev gcc:gcc g++:g++ make:make nasm:nasm iasl:acpica-tools \
            python3:python3 xz:xz-utils cmake:cmake; do
  command -v "${tool%%:*}" >/dev/null 2>&1 || missing+=("${tool#*:}")
done
[ -e /usr/include/uuid/uuid.h ] || missing+=(uuid-dev)
[ ${#missing[@]} -eq 0 ] || fail "missing Debian packages: ${missing[*]} (Tools/install-deps.sh --edk2 installs them)"

if [ -n "$kit" ]; then
  [ -f "$kit" ] || fail "--kit $kit is not a file"
  kit=$(cd "$(dirname "$kit")" && pwd)/${kit##*/}
fi
if [ -n "$out" ]; then
  [ ! -e "$out" ] || [ -d "$out" ] || fail "--out $out is not a directory"
fi

# step LOGS TEXT COMMAND...: a timed step whose output goes to LOGS/NAME.log.
step() {
  local log=$1/${3##*/}.log text=$2 started
  shift 2
  mkdir -p "${log%/*}"
  started=$(date +%s%N)
  say "$text"
  if ! "$@" >"$log" 2>&1; then
    tail -25 "$log" >&2
    fail "$text failed; its log: $log"
  fi
  say "  done in $(tenths $(( ($(date +%s%N) - started) / 1000000 ))) s"
}

# ---- Debian's source: apt-get source through an apt configuration of our own ----
debian_suite() {
  case "$1" in
    *+deb12*) echo bookworm ;;
    *+deb13*) echo trixie ;;
    *) echo "bookworm trixie" ;;
  esac
}
fetch_source() {
  local apt=$source_dir/apt uris
  rm -rf "$apt" "$source_dir/src"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts" "$source_dir/src"
  # The archive the machine's own sources name, as deb-src for the version's suite.
  uris=$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n' | grep -v security | sort -u | paste -sd' ' || true)
  [ -n "$uris" ] || uris=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' /etc/apt/sources.list 2>/dev/null | grep -v security | sort -u | paste -sd' ' || true)
  [ -n "$uris" ] || { echo "no Debian archive in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list"; return 1; }
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uris" "$(debian_suite "$version")" >"$apt/parts/corvane.sources"
  : >"$apt/sources.list"
  local options=(-o "Dir::Etc::sourcelist=$apt/sources.list" -o "Dir::Etc::sourceparts=$apt/parts"
                 -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
  apt-get "${options[@]}" update &&
    (cd "$source_dir/src" && apt-get "${options[@]}" source "edk2=$version") &&
    [ -d "$source_dir/src/edk2-${version%%-*}" ]
}

if [ -n "$tree" ]; then
  [ -d "$tree" ] || fail "--edk2-tree $tree is not a directory"
  tree=$(cd "$tree" && pwd)
  tree_name=$tree
else
  mkdir -p "$cache_root" 2>/dev/null || fail "the cache $cache_root cannot be made (CORVANE_EDK2_CACHE names another place)"
  source_dir=$cache_root/debian/$version
  mkdir -p "$source_dir"
  exec 8>"$source_dir.lock"
  flock 8
  if [ ! -f "$source_dir/fetched" ]; then
    rm -f "$source_dir/fetched"
    step "$source_dir/logs" "fetching Debian's edk2 source $version (apt-get source, suite $(debian_suite "$version"))" fetch_source
    touch "$source_dir/fetched"
  fi
  flock -u 8
  tree=$source_dir/src/edk2-${version%%-*}
  tree_name="Debian's edk2 $version"
  if [ "$fetch_only" = yes ]; then
    echo "$tree" >&3
    exit 0
  fi
fi

# ---- The tree: what the build takes from it, and its empty submodules ----
for file in edksetup.sh BaseTools/BuildEnv BaseTools/Conf/tools_def.template OvmfPkg/OvmfPkgX64.dsc OvmfPkg/OvmfPkgX64.fdf \
            OvmfPkg/Library/PlatformBootManagerLib/PlatformBootManagerLib.inf; do
  [ -f "$tree/$file" ] || fail "$tree is not an EDK II tree with OvmfPkg: it has no $file"
done
# The submodules OVMF's build reads (those the tree's .gitmodules names).
empty=()
for path in CryptoPkg/Library/OpensslLib/openssl MdeModulePkg/Library/BrotliCustomDecompressLib/brotli \
            MdePkg/Library/MipiSysTLib/mipisyst CryptoPkg/Library/MbedTlsLib/mbedtls \
            SecurityPkg/DeviceSecurity/SpdmLib/libspdm; do
  grep -qE "^[[:space:]]*path = $path[[:space:]]*$" "$tree/.gitmodules" 2>/dev/null || continue
  [ -n "$(ls -A "$tree/$path" 2>/dev/null)" ] || empty+=("$path")
done
[ ${#empty[@]} -eq 0 ] ||
  fail "$tree has empty submodules the build needs: ${empty[*]} (git -C $tree submodule update --init ${empty[*]} fills them)"
# GCC where the tree's tools_def has it (EDK II since 2025), otherwise GCC5.
if grep -q '^\*_GCC_X64_' "$tree/BaseTools/Conf/tools_def.template"; then tag=GCC; else tag=GCC5; fi

# ---- The workspace: one per tree ----
workspace=$cache_root/workspace/${tree##*/}-$(printf '%s' "$tree" | sha256sum | cut -c1-12)
mkdir -p "$workspace/logs"
exec 9>"$workspace.lock"
flock 9
logs=$workspace/logs
mkdir -p "$out" 2>/dev/null || fail "--out $out cannot be made"
out=$(cd "$out" && pwd)

# copy_file SOURCE DESTINATION, keeping DESTINATION's time when unchanged,
# so that the build does not redo what used it.
copy_file() {
  mkdir -p "$(dirname "$2")"
  cmp -s "$1" "$2" || cp "$1" "$2"
}
# sync_dir SOURCE DESTINATION: DESTINATION made to hold what SOURCE holds,
# unchanged files keeping their times.
sync_dir() {
  local file
  mkdir -p "$2"
  (cd "$1" && find . -type f) | while IFS= read -r file; do copy_file "$1/$file" "$2/$file"; done
  (cd "$2" && find . -type f) | while IFS= read -r file; do [ -f "$1/$file" ] || rm -f "$2/$file"; done
}

# BaseTools, built from a copy.
if [ "$(cat "$workspace/basetools.done" 2>/dev/null)" != "$tree" ]; then
  rm -rf "$workspace/BaseTools" "$workspace/Conf" "$workspace/Build" "$workspace/basetools.done"
  step "$logs" "copying BaseTools from $tree_name" cp -a "$tree/BaseTools" "$workspace/BaseTools"
  # Its C tools take MdePkg's headers from the tree (EDK2_PATH, since 2023).
  step "$logs" "building BaseTools (the copy)" make -C "$workspace/BaseTools" -j"$jobs" EDK2_PATH="$tree"
  echo "$tree" >"$workspace/basetools.done"
fi
mkdir -p "$workspace/Conf"

# ---- The package: a release of the working tree, unpacked ----
package_dir=$workspace/packages
release_kit() {
  rm -rf "$workspace/release"
  CORVANE_BUILD_DIR=$build bash "$root/Tools/release.sh" --out "$workspace/release" --allow-dirty
}
if [ -z "$kit" ]; then
  step "$logs" "making the package (Tools/release.sh --allow-dirty)" release_kit
  kit=$(ls "$workspace"/release/CorvaneLoaderPkg-*.tar.gz 2>/dev/null | head -1)
  [ -n "$kit" ] || fail "Tools/release.sh wrote no CorvaneLoaderPkg-*.tar.gz into $workspace/release"
fi
rm -rf "$workspace/unpacked"
mkdir -p "$workspace/unpacked"
tar -xzf "$kit" -C "$workspace/unpacked" 2>"$logs/unpack.log" || fail "$kit is not a gzip tarball: $(head -1 "$logs/unpack.log")"
[ "$(ls -A "$workspace/unpacked")" = CorvaneLoaderPkg ] || fail "$kit does not hold one folder CorvaneLoaderPkg/"
(cd "$workspace/unpacked/CorvaneLoaderPkg" && sha256sum -c --quiet Binaries.sha256 >"$logs/binaries.log" 2>&1) ||
  fail "$kit: its binaries do not match its Binaries.sha256: $(head -2 "$logs/binaries.log" | tr '\n' ' ')"
sync_dir "$workspace/unpacked/CorvaneLoaderPkg" "$package_dir/CorvaneLoaderPkg"
say "the package: ${kit##*/}"

# ---- The test platform's own files ----
say "building the test platform's images (test payload, read-back driver, option editor)"
# Builds of both generations may run at once; they take turns at the
# project's build directory.
mkdir -p "$build"
exec 7>"$build/edk2-platform.lock"
flock 7
configure=(cmake -S "$root" -B "$build")
[ -f "$build/CMakeCache.txt" ] || configure+=(-DCMAKE_BUILD_TYPE=Release)
"${configure[@]}" >"$logs/cmake.log" 2>&1 || { tail -15 "$logs/cmake.log" >&2; fail "configuring $build failed"; }
grep -q "/CorvanePcdReadBack\.dir\$" "$build/CMakeFiles/TargetDirectories.txt" 2>/dev/null ||
  fail "the build in $build has no test bed (the test payload, the read-back driver): GoogleTest is missing (Debian package libgtest-dev; Tools/install-deps.sh installs it, then run again)"
cmake --build "$build" -j"$jobs" --target CorvaneTestPayload CorvanePcdReadBack CorvaneOptionEditor >>"$logs/cmake.log" 2>&1 ||
  { tail -15 "$logs/cmake.log" >&2; fail "building the project's images failed"; }
platform_dir=$workspace/platform
copy_file "$build/CorvaneTestPayload.efi" "$platform_dir/CorvaneTest/Payload.efi"
copy_file "$build/CorvanePcdReadBack.efi" "$platform_dir/CorvaneTest/CorvanePcdReadBack.efi"
copy_file "$build/CorvaneOptionEditor.efi" "$platform_dir/CorvaneTest/CorvaneOptionEditor.efi"
flock -u 7
for file in "$root"/Test/Edk2/Platform/*.inc; do
  copy_file "$file" "$platform_dir/CorvaneTest/${file##*/}"
done

# ---- OVMF's files, edited in copies earlier in PACKAGES_PATH ----
overlay=$workspace/overlay
lines=$root/Test/Edk2/Platform/Lines
# insert FILE before|after|end ANCHOR LINES: the lines of the file LINES
# put into FILE before or after its one line ANCHOR, or at its end, with
# FILE's own line ends (OVMF's files have CRLF ones).
insert() {
  local file=$1 where=$2 anchor=$3 count
  count=$(tr -d '\r' <"$file" | grep -cxF -- "$anchor" || true)
  if [ "$where" != end ] && [ "$count" != 1 ]; then
    echo "$script: ${file#"$overlay.new/"} has $count lines '$anchor', not one to put ${4##*/}'s lines $where" >&2
    return 1
  fi
  awk -v where="$where" -v anchor="$anchor" -v lines="$4" '
    NR == 1 { cr = /\r$/ ? "\r" : "" }
    function put(  line) { while ((getline line <lines) > 0) printf "%s%s\n", line, cr; close(lines) }
    { text = $0; sub(/\r$/, "", text) }
    where == "before" && text == anchor { put() }
    { print }
    where == "after" && text == anchor { put() }
    END { if (where == "end") put() }' "$file" >"$file.new" && mv "$file.new" "$file"
}
# integrate OVMFPKG BARE: the package's lines, and the test platform's own
# (none with BARE TRUE), in OVMFPKG's files.
integrate() {
  local ovmf=$1 library=$1/Library/PlatformBootManagerLib
  insert "$ovmf/OvmfPkgX64.dsc" after "[Defines]" "$lines/dsc-defines" &&
    insert "$ovmf/OvmfPkgX64.dsc" end "" "$lines/dsc-end" &&
    insert "$library/PlatformBootManagerLib.inf" after "[Packages]" "$lines/inf-packages" &&
    insert "$library/PlatformBootManagerLib.inf" after "[LibraryClasses]" "$lines/inf-library-classes" &&
    insert "$library/BdsPlatform.h" after "#include <Library/UefiBootManagerLib.h>" "$lines/header-include" &&
    insert "$library/BdsPlatform.c" before "  RemoveStaleFvFileOptions ();" "$lines/call" || return 1
  [ "$2" = FALSE ] || return 0
  insert "$ovmf/OvmfPkgX64.fdf" before "[FV.FVMAIN_COMPACT]" "$lines/fdf-dxefv" &&
    insert "$ovmf/OvmfPkgX64.fdf" before "[FV.FVMAIN_COMPACT]" "$lines/test-fdf-dxefv" &&
    insert "$ovmf/OvmfPkgX64.fdf" end "" "$lines/test-fdf-end"
}
edit_ovmf() {
  local file edited
  rm -rf "$overlay.new"
  mkdir -p "$overlay.new/OvmfPkg/Library"
  cp "$tree/OvmfPkg/OvmfPkgX64.dsc" "$tree/OvmfPkg/OvmfPkgX64.fdf" "$overlay.new/OvmfPkg/"
  # The flash description's includes are looked up beside it, unchanged
  # (2022.11 names some without a directory).
  find "$tree/OvmfPkg" -maxdepth 1 -type f -name '*.inc' -exec cp -t "$overlay.new/OvmfPkg/" {} +
  # A module's sources are found beside its INF: the library is copied whole.
  cp -r "$tree/OvmfPkg/Library/PlatformBootManagerLib" "$overlay.new/OvmfPkg/Library/"
  chmod -R u+w "$overlay.new"
  integrate "$overlay.new/OvmfPkg" "$bare" || return 1
  sync_dir "$overlay.new" "$overlay"
  rm -rf "$overlay.new"
}
edit_ovmf || fail "the integration lines do not fit $tree_name's OvmfPkg"

# ---- OVMF ----
defines=(-DFD_SIZE_4MB -DNETWORK_ISCSI_ENABLE=FALSE -DBUILD_SHELL=FALSE)
[ "$control$bare" = FALSEFALSE ] || defines+=(-DCORVANE_PCD_TOKENS_ENABLE=FALSE)
# In a subshell: edksetup.sh sets up the environment, and not for set -eu;
# it takes the caller's arguments as its own unless they are cleared.
build_ovmf() (
  set +eu
  cd "$workspace" &&
    export WORKSPACE=$workspace EDK_TOOLS_PATH=$workspace/BaseTools CONF_PATH=$workspace/Conf \
      PACKAGES_PATH="$overlay:$tree:$package_dir:$platform_dir" PYTHON3_ENABLE=TRUE &&
    set -- &&
    source "$tree/edksetup.sh" &&
    build -a X64 -t "$tag" -p OvmfPkg/OvmfPkgX64.dsc -b "$target" -n "$jobs" "${defines[@]}" "${pcds[@]}" \
      -Y PCD -y "$out/edk2-report.txt"
)
variant=$(tr A-Z a-z <<<"$target")
[ "$control" = FALSE ] || variant="$variant, control"
[ "$bare" = FALSE ] || variant="$variant, bare"
step "$logs" "building OVMF ($variant, $tag) from $tree_name" build_ovmf
fv=$workspace/Build/OvmfX64/${target}_$tag
cp "$fv/FV/OVMF_CODE.fd" "$fv/FV/OVMF_VARS.fd" "$fv/FV/DXEFV.Fv" "$package_dir/CorvaneLoaderPkg/Loader/CorvaneLoader.efi" "$out/"
rm -rf "$out/pcd"
mkdir -p "$out/pcd"
(cd "$fv" && find X64 -name AutoGen.h -o -name '*PcdDataBase.raw' | xargs cp --parents -t "$out/pcd")
cp "$out/edk2-report.txt" "$out/pcd/"
say "wrote $out/OVMF_CODE.fd and $out/OVMF_VARS.fd ($variant); boot them with"
echo "  qemu-system-x86_64 -machine q35 -drive if=pflash,format=raw,unit=0,readonly=on,file=$out/OVMF_CODE.fd \\"
echo "    -drive if=pflash,format=raw,unit=1,file=$out/OVMF_VARS.fd -serial stdio -display none \\"
echo "    -debugcon file:debug.log -global isa-debugcon.iobase=0x402"
