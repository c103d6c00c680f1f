#!/usr/bin/env bash
# Checks a board's finished flash image before it is flashed: whether
# CorvaneLoader can run from it, as the image stands.
#
# Usage: Tools/check-board-image.sh IMAGE [--vars VARS] [--json] [--known FILE]
#                                   [--strict] [--store-needed BYTES] [--list] [--help]
#
# IMAGE                a unified flash image (OVMF.fd-style: the variable
#                      store and the code in one file), a code image with
#                      --vars, or a whole flash with an Intel flash
#                      descriptor (its BIOS region is read)
# --vars VARS          the variable store's image, when IMAGE holds none
# --json               the same findings as one JSON document, for a
#                      board's CI
# --known FILE         the released images' SHA-256, as sha256sum writes
#                      them: the package's Binaries.sha256 (default: the
#                      project's own list, Tools/BoardImage/Released.sha256)
# --strict             warnings stop the check too (exit status 1)
# --store-needed BYTES the room the board's first boot writes into its
#                      variable store (default: the largest measured on the
#                      firmware the project tests, 12,924 bytes on Debian
#                      12's 4 MiB OVMF)
# --list               also list every volume and file read (its name, type
#                      and offset), before the findings
#
# The image is read as the firmware finds it: every firmware volume, those
# nested in volume-image sections too, their LZMA (plain and with the x86
# filter), Brotli and CRC32 sections unpacked, the PEI and DXE PCD
# databases, and the variable store wherever its volume is. One line per
# finding, each with its verdict (ok, note, warning, error, cannot-judge)
# and where it was found:
#   - loader: every copy of file B08B403D-827F-4500-861C-17E200548B63,
#     with its volume, version and SHA-256, whether it is a released one,
#     and its PE checks (a PE32 section, x86-64, subsystem 10,
#     NX-compatible, 4 KiB sections);
#   - payload: FBB3F083-5787-45AF-BADC-664854100F20 in the same volume as
#     each copy, an x86-64 EFI application;
#   - tokens: PCD tokens 831 to 833 in the databases, or the kit's token
#     provider with its three settings;
#   - boot option: each Boot#### whose path ends in the loader's file, the
#     volume it names, its place in BootOrder and its optional data;
#   - store: the store's free room after a reclaim against the room the
#     first boot writes;
#   - PCR 4: its SHA-256 value at the payload's start, predicted as
#     Tools/predict-pcr4.sh does, when the loader is the first option.
#
# Exit status: 0 when the loader can run (warnings allowed: a loader that
# is not a released one, no boot option yet, an option that is not
# first); 1 for a finding that stops a boot (no loader, no payload beside
# it, tokens and provider missing, too little room in the store, an option
# naming a volume without the loader), or with --strict a warning; 2 for a
# bad argument or an image it cannot judge (not a firmware image,
# unreadable, a section it cannot decode). The 2 for bad input differs on
# purpose from the project's other tools (1): here 1 says the image was
# read and will not boot.
# Settings (environment): CORVANE_BUILD_DIR (default build/), CORVANE_JOBS.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/Tools/Steps/lib.sh"
for argument in "$@"; do
  case "$argument" in -h|--help) print_help; exit 0 ;; esac
done
known=(--known "$root/Tools/BoardImage/Released.sha256")
for argument in "$@"; do
  [ "$argument" != --known ] || known=()
done

build_program 2 BoardImage
exec "$build/Tools/BoardImage/BoardImage" "$@" "${known[@]}"
