#!/usr/bin/env bash
# Says what PCD tokens 831, 832 and 833 are in an EDK II build's PCD
# database: the numbers CorvaneLoader's plain Set8 calls take.
#
# Usage: Tools/check-pcd-tokens.sh [--all] BUILD_DIR
#
# BUILD_DIR  an EDK II build's output for one target and toolchain (such as
#            Build/OvmfX64/DEBUG_GCC5), or a directory of
#            Tools/edk2-platform.sh --out, which keeps a copy of what is read
# --all      also list every token of the database
#
# The plain PCD calls take the database's local token numbers, which the
# build gives the platform's dynamic PCDs one after the other: the PEI
# database's from 1, then the DXE database's. The tool reads the two
# databases GenPcdDb wrote (PEIPcdDataBase.raw, DXEPcdDataBase.raw): how
# many tokens each holds, each token's storage and datum type, and the
# token space and number behind each DynamicEx one. The names come from
# the modules' AutoGen.h (the plain tokens a module uses by number) and the
# build report's token spaces (build -Y PCD -y FILE, when BUILD_DIR holds
# it as edk2-report.txt).
#
# Prints one line for each of 831 to 833: its name, type and size, or that
# it is missing. Exit status 0 when all three are 8-bit tokens, 1 when one
# is missing or of another size, or when BUILD_DIR holds no PCD database;
# 2 for a bad argument.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/Steps/lib.sh"

all=no dir=
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) print_help; exit 0 ;;
    --all) all=yes; shift ;;
    -*) usage_error "unknown option '$1'" ;;
    *) [ -z "$dir" ] || usage_error "one BUILD_DIR, not '$dir' and '$1'"; dir=$1; shift ;;
  esac
done
[ -n "$dir" ] || usage_error "no BUILD_DIR given"
[ -d "$dir" ] || { echo "$script: $dir is not a directory" >&2; exit 1; }
command -v python3 >/dev/null 2>&1 || { echo "$script: python3 not found (Debian package python3)" >&2; exit 1; }

exec python3 - "$script" "$dir" "$all" <<'PYTHON'
import os, re, struct, sys

script, top, listing = sys.argv[1], sys.argv[2], sys.argv[3] == "yes"

def fail(text):
    print(f"{script}: {text}", file=sys.stderr)
    sys.exit(1)

databases, autogens, report = {}, [], None
for base, dirs, files in os.walk(top):
    dirs.sort()
    for name in sorted(files):
        path = os.path.join(base, name)
        if name in ("PEIPcdDataBase.raw", "DXEPcdDataBase.raw"):
            databases.setdefault(name[:3], path)
        elif name == "AutoGen.h":
            autogens.append(path)
        elif name == "edk2-report.txt":
            report = path
if set(databases) != {"PEI", "DXE"}:
    fail(f"{top} holds no PEI and DXE PCD database (PEIPcdDataBase.raw and DXEPcdDataBase.raw): "
         "not an EDK II build with dynamic PCDs")

# The databases' signature, 3C7D193C-682C-4C14-A68F-552DEA4F437E.
SIGNATURE = bytes.fromhex("3c197d3c2c68144ca68f552dea4f437e")
HEADER = struct.Struct("<16sIIQII7IHHH")

def read_database(phase):
    path = databases[phase]
    data = open(path, "rb").read()
    if len(data) < HEADER.size or data[:16] != SIGNATURE:
        fail(f"{path} is not a PCD database (no database signature at its start)")
    fields = HEADER.unpack_from(data)
    local_table, ex_map, guid_table = fields[6], fields[7], fields[8]
    local_count, ex_count, guid_count = fields[13], fields[14], fields[15]
    if local_table + 4 * local_count > len(data) or ex_map + 8 * ex_count > len(data) or guid_table + 16 * guid_count > len(data):
        fail(f"{path}: its tables run past its {len(data)} bytes")
    locals_ = [struct.unpack_from("<I", data, local_table + 4 * i)[0] for i in range(local_count)]
    exes = {}
    for i in range(ex_count):
        ex_token, token, guid_index = struct.unpack_from("<IHH", data, ex_map + 8 * i)
        if guid_index >= guid_count:
            fail(f"{path}: DynamicEx entry {i} names GUID {guid_index} of {guid_count}")
        raw = data[guid_table + 16 * guid_index: guid_table + 16 * guid_index + 16]
        exes[token] = (guid_text(raw), ex_token)
    return locals_, exes

def guid_text(raw):
    a, b, c = struct.unpack_from("<IHH", raw)
    return f"{a:08X}-{b:04X}-{c:04X}-{raw[8:10].hex().upper()}-{raw[10:].hex().upper()}"

pei_locals, pei_ex = read_database("PEI")
dxe_locals, dxe_ex = read_database("DXE")
pei_count, total = len(pei_locals), len(pei_locals) + len(dxe_locals)
entries = pei_locals + dxe_locals
# Both Ex maps give the local numbers of the whole database.
ex_of = dict(pei_ex)
ex_of.update(dxe_ex)

DATUM = {0x0: ("VOID*", None), 0x1: ("UINT8", 1), 0x2: ("UINT16", 2), 0x4: ("UINT32", 4), 0x8: ("UINT64", 8)}
STORAGE = {0x0: "default value", 0x8: "HII variable", 0x4: "VPD", 0x1: "string"}

def describe(entry):
    datum, size = DATUM.get((entry >> 24) & 0xF, ("unknown datum type", None))
    if datum == "UINT8" and entry & (1 << 20):
        datum = "BOOLEAN"
    storage = STORAGE.get(entry >> 28, "unknown storage")
    return datum, size, storage

# Names: AutoGen.h's plain token numbers and GUID-qualified Ex numbers.
plain_names, ex_names = {}, {}
plain = re.compile(r"^#define _PCD_TOKEN_(Pcd\w+)\s+(\d+)U\s*$")
qualified = re.compile(r"^#define _PCD_TOKEN_(g\w+?)_(Pcd\w+)\s+(\d+)U\s*$")
for path in autogens:
    with open(path, errors="replace") as lines:
        for line in lines:
            match = qualified.match(line)
            if match:
                ex_names.setdefault((match.group(1), int(match.group(3))), match.group(2))
                continue
            match = plain.match(line)
            if match and int(match.group(2)) > 0:
                plain_names.setdefault(int(match.group(2)), match.group(1))
spaces = {}
if report:
    space = None
    in_database = False
    for line in open(report, errors="replace"):
        if line.startswith("Platform Configuration Database Report"):
            in_database = True
        elif in_database and line.startswith("<====="):
            in_database = False
        elif in_database and re.match(r"^g\w+\s*$", line):
            space = line.strip()
        elif in_database and space:
            match = re.match(r"^ [ *A-Z]{2} (Pcd\w+)\s+:\s+(DYN|DEX)", line)
            if match:
                spaces.setdefault(match.group(1), space)

def name_of(token):
    if token in ex_of:
        guid, ex_token = ex_of[token]
        names = [f"{space}.{name}" for (space, number), name in ex_names.items() if number == ex_token]
        found = f"{names[0]}, " if len(names) == 1 else ""
        return f"{found}DynamicEx {ex_token:#x} of token space {guid}"
    name = plain_names.get(token)
    if name is None:
        return "a dynamic PCD no module names by this number"
    return f"{spaces[name]}.{name}" if name in spaces else name

def line_of(token):
    if token < 1 or token > total:
        return f"{token}: missing (the database numbers its tokens 1 to {total})"
    datum, size, storage = describe(entries[token - 1])
    phase = "PEI" if token <= pei_count else "DXE"
    width = f"{size} byte{'s' if size != 1 else ''}" if size else "size set at run time"
    return f"{token}: {name_of(token)}; {datum}, {width}, {storage}, {phase} database"

print(f"{script}: the PCD database of {top} numbers {total} tokens: "
      f"1 to {pei_count} in PEI, {pei_count + 1} to {total} in DXE")
if listing:
    for token in range(1, total + 1):
        print("  " + line_of(token))
good = True
for token in (831, 832, 833):
    print(line_of(token))
    if token > total or describe(entries[token - 1])[:2] not in (("UINT8", 1),):
        good = False
sys.exit(0 if good else 1)
PYTHON
