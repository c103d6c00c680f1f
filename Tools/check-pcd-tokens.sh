#!/usr/bin/env bash
# Says what PCD tokens 831, 832 and 833 are in an EDK II build's PCD
# database, the numbers CorvaneLoader's plain Set8 calls take, and whether
# those calls can work there.
#
# Usage: Tools/check-pcd-tokens.sh [--all] BUILD_DIR
#
# BUILD_DIR  an EDK II build's output for one target and toolchain (such as
#            Build/OvmfX64/DEBUG_GCC5), or a directory Tools/edk2-platform.sh
#            --out wrote (its pcd/ holds a copy of the files read, and its
#            DXEFV.Fv the DXE volume)
# --all      also list every token of the database
#
# The plain PCD calls take the database's local token numbers, which the
# build gives the platform's dynamic PCDs one after the other: the PEI
# database's from 1, then the DXE database's. The tool reads the two
# databases GenPcdDb wrote (PEIPcdDataBase.raw, DXEPcdDataBase.raw): how
# many tokens each holds, each token's storage and datum type, and the
# token space and number behind each DynamicEx one. The names come from
# the databases' name table when the build made one, the modules'
# AutoGen.h (the tokens a module uses by number) and the build report's
# token spaces (build -Y PCD -y FILE, when BUILD_DIR holds it as
# edk2-report.txt); the board settings of the token provider are named by
# the report, or else by the kit's DEC (gCorvaneLoaderPkgTokenSpaceGuid.
# PcdLoaderSetting831 to 833). It looks for the token provider
# CorvanePcdTokens (FILE_GUID 2C7D9E41-6A3B-4F15-9E82-B04D1C6A7F53) among
# the files of the firmware volumes in BUILD_DIR (*.Fv, as GenFds writes
# them).
#
# Prints one line for each of 831 to 833. With the provider in a volume,
# each says which board setting serves it (DynamicEx 0x33F, 0x340 and 0x341
# of token space 5E0A3C71-9B2D-4F86-A4C3-7D19E2B05F48), or that the
# database lacks it. Without the provider, each gives the database's own
# token of that number, or says it is missing. A token the loader cannot
# write gets an error on its line: missing, not UINT8 (16-, 32- or 64-bit,
# VOID* or BOOLEAN), or stored in VPD, which is read-only; one in an HII
# variable gets a note naming the variable, which each write changes.
#
# Exit status 0 when all three can be written, 1 when one cannot, or when
# BUILD_DIR holds no PCD database or one that cannot be read; 2 for a bad
# argument. Settings (environment): CORVANE_BUILD_DIR (the project's build
# directory, where the program behind this command is built when it is
# missing or out of date; default build/), CORVANE_JOBS.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/Tools/Steps/lib.sh"

all=() dir=
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) print_help; exit 0 ;;
    --all) all=(--all); shift ;;
    -*) usage_error "unknown option '$1'" ;;
    *) [ -z "$dir" ] || usage_error "one BUILD_DIR, not '$dir' and '$1'"; dir=$1; shift ;;
  esac
done
[ -n "$dir" ] || usage_error "no BUILD_DIR given"
[ -d "$dir" ] || { echo "$script: $dir is not a directory" >&2; exit 1; }
# Before anything is built: a directory without the databases.
for name in PEIPcdDataBase.raw DXEPcdDataBase.raw; do
  [ -n "$(find "$dir" -name "$name" -print -quit 2>/dev/null)" ] || {
    echo "$script: $dir holds no PEI and DXE PCD database (PEIPcdDataBase.raw and DXEPcdDataBase.raw): not an EDK II build with dynamic PCDs" >&2
    exit 1
  }
done

build_program 1 CheckPcdTokens
exec "$build/Tools/PcdCheck/CheckPcdTokens" "${all[@]}" "$dir"
