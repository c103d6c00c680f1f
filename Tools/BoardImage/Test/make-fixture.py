#!/usr/bin/env python3
"""Writes the test images of check-board-image.sh's tests, from the PI and
UEFI layouts written out here (not from the project's headers).

  make-fixture.py nested OUT INNER.fv METHOD [PACKED]
      OUT: an FFS2 volume holding one firmware-volume-image file whose one
      section is a GUID-defined section of METHOD (brotli: PACKED is
      Debian's brotli tool's output for a volume-image section of
      INNER.fv; crc32; plain) around it.
  make-fixture.py volume OUT FILE.ffs...
      OUT: an FFS2 volume holding the FFS files (EDK II's GenFfs writes them).
  make-fixture.py section OUT INNER.fv
      OUT: the volume-image section of INNER.fv, what METHOD wraps.
  make-fixture.py delete OUT IN.fv GUID
      OUT: IN.fv with file GUID marked deleted (its state's bit 0x10,
      inverted at erase polarity 1; the state is in no checksum).
  make-fixture.py descriptor OUT BIOS.fd AFTER [LIMIT]
      OUT: a whole flash: an Intel flash descriptor (signature 0x0FF0A55A
      at 0x10, the region table at 0x40), the BIOS region BIOS.fd from
      0x1000, then AFTER (another region's bytes, outside the BIOS
      region). LIMIT, in bytes, sets the BIOS region's end instead.
  make-fixture.py pcd OUT TOKENS CASE
      OUT: an FFS2 volume holding a PCD driver file (80CF7257-87AB-47F9-
      A3FE-D50B76D89541, type 0x07) whose raw section is a DXE PCD database
      (layout version 7) of TOKENS tokens, all UINT8 default values but
      token 831, which is CASE: uint8, boolean, uint16, vpd or hii (the
      variable "Setup" of 2A1D0B3C-4E5F-4A6B-8C7D-9E0F1A2B3C4D at offset 3).
  make-fixture.py provider OUT PROVIDER.efi SETTINGS
      OUT: an FFS2 volume the DXE core dispatches (a stand-in DXE core file
      in it), holding the token provider PROVIDER.efi as file
      2C7D9E41-6A3B-4F15-9E82-B04D1C6A7F53 (type 0x07, a PE32 section) and a
      PCD driver whose DXE database of 3 UINT8 tokens maps SETTINGS of the
      provider's settings (DynamicEx 0x33F, 0x340, 0x341 of token space
      5E0A3C71-9B2D-4F86-A4C3-7D19E2B05F48) to them.
  make-fixture.py room VARS.fd
      prints the store's room after a reclaim: its size less its header and
      each live variable (header, name, data, to 4 bytes).
  make-fixture.py variable OUT VARS.fd BYTES
      OUT: VARS.fd with one more live variable of BYTES data bytes
      appended to its store.
"""
import struct, sys, uuid, zlib

FFS2 = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3").bytes_le
BROTLI = uuid.UUID("3D532050-5CDA-4FD0-879E-0F7F630D5AFB").bytes_le
CRC32 = uuid.UUID("FC1BCDB0-7D31-49AA-936A-A4600D9DD083").bytes_le
PLAIN = uuid.UUID("0E8E5A39-7C1B-4B3B-9D2E-5A6F7D8C9B01").bytes_le  # no decoder needed
OUTER_NAME = uuid.UUID("3A1F0C52-9E47-4B6D-8F21-6C5D4E3B2A10").bytes_le
FILE_NAME = uuid.UUID("5E6F7A8B-1C2D-4E3F-A4B5-C6D7E8F90A1B").bytes_le


def section(kind, body):
    return struct.pack("<I", (len(body) + 4) | (kind << 24)) + body


def volume_section(inner):
    return section(0x17, inner)


def guided(method, data, extra=b"", attributes=0x01):
    offset = 4 + 16 + 4 + len(extra)
    body = method + struct.pack("<HH", offset, attributes) + extra + data
    return section(0x02, body)


def ffs_file(name, kind, body):
    size = 24 + len(body)
    header = bytearray(name + b"\0\0" + bytes([kind, 0x00]) + size.to_bytes(3, "little") + b"\0")
    header[16] = (-sum(header)) & 0xFF
    header[17] = 0xAA  # no file checksum
    header[23] = 0xF8  # constructed, header valid, data valid (erase polarity 1)
    return bytes(header) + body


def volume(files, length):
    body = b"".join(f + b"\xff" * (-len(f) % 8) for f in files)
    header = bytearray(72)
    header[16:32] = FFS2
    struct.pack_into("<Q4sIHHHBB", header, 32, length, b"_FVH", 0x0004FEFF, 72, 0, 0, 0, 2)
    struct.pack_into("<II", header, 56, length // 8, 8)
    checksum = (-sum(struct.unpack("<36H", header))) & 0xFFFF
    struct.pack_into("<H", header, 50, checksum)
    return bytes(header) + body + b"\xff" * (length - 72 - len(body))


PCD_SIGNATURE = uuid.UUID("3C7D193C-682C-4C14-A68F-552DEA4F437E").bytes_le
PCD_DRIVER = uuid.UUID("80CF7257-87AB-47F9-A3FE-D50B76D89541").bytes_le
HII_GUID = uuid.UUID("2A1D0B3C-4E5F-4A6B-8C7D-9E0F1A2B3C4D").bytes_le


SETTINGS_SPACE = uuid.UUID("5E0A3C71-9B2D-4F86-A4C3-7D19E2B05F48").bytes_le
PROVIDER = uuid.UUID("2C7D9E41-6A3B-4F15-9E82-B04D1C6A7F53").bytes_le
DXE_CORE = uuid.UUID("D6A2CB7F-6A18-4E2F-B43B-9920A733700A").bytes_le


def pcd_database(count, case, settings=0):
    # Header (80 bytes), local token table, GUID table, string table, the
    # variable head, the VPD head and one shared value byte.
    tokens = 80
    guids = tokens + 4 * count
    strings = guids + 32
    name = "Setup\0".encode("utf-16-le")
    head = strings + len(name)
    vpd = head + 20
    value = vpd + 4
    ex_map = value + 4
    length = ex_map + 8 * settings
    uint8 = (0x1 << 24) | value
    entries = [uint8] * count
    if count >= 831:
        entries[830] = {"uint8": uint8, "boolean": uint8 | (1 << 20), "uint16": (0x2 << 24) | value,
                        "vpd": (0x4 << 28) | (0x1 << 24) | vpd, "hii": (0x8 << 28) | (0x1 << 24) | head}[case]
    blob = bytearray(length)
    struct.pack_into("<16sIIQII7IHHH", blob, 0, PCD_SIGNATURE, 7, length, 0, length, 0,
                     tokens, ex_map, guids, strings, length, length, 0, count, settings, 1 + (settings > 0))
    for index in range(settings):
        struct.pack_into("<IHH", blob, ex_map + 8 * index, 0x33F + index, index + 1, 1)
    struct.pack_into(f"<{count}I", blob, tokens, *entries)
    blob[guids:guids + 32] = HII_GUID + SETTINGS_SPACE
    blob[strings:strings + len(name)] = name
    struct.pack_into("<IIHHIHH", blob, head, 0, value, 0, 3, 7, 0, 0)
    struct.pack_into("<I", blob, vpd, 0x40)
    return bytes(blob)


def main(argv):
    kind, out = argv[1], argv[2]
    if kind == "section":
        data = volume_section(open(argv[3], "rb").read())
    elif kind == "volume":
        # GenFfs writes the state for erase polarity 0; this volume's is 1.
        files = [bytearray(open(path, "rb").read()) for path in argv[3:]]
        for f in files:
            f[23] ^= 0xFF
        length = (72 + sum(len(f) + 8 for f in files) + 0xFFF) // 0x1000 * 0x1000
        data = volume(files, length)
    elif kind == "nested":
        inner = volume_section(open(argv[3], "rb").read())
        method = argv[4]
        if method == "brotli":
            packed = open(argv[5], "rb").read()
            # The size header: the unpacked size, then the decoder's scratch
            # size, 8 little-endian bytes each.
            header = struct.pack("<QQ", len(inner), 0)
            wrapped = guided(BROTLI, header + packed)
        elif method == "crc32":
            wrapped = guided(CRC32, inner, struct.pack("<I", zlib.crc32(inner)), 0x02)
        else:
            wrapped = guided(PLAIN, inner, attributes=0)
        content = ffs_file(FILE_NAME, 0x0B, wrapped)
        length = (72 + len(content) + 0xFFF) // 0x1000 * 0x1000
        data = volume([content], length)
    elif kind == "delete":
        fv = bytearray(open(argv[3], "rb").read())
        name = uuid.UUID(argv[4]).bytes_le
        at = struct.unpack_from("<H", fv, 48)[0]
        while at + 24 <= len(fv) and fv[at:at + 24] != b"\xff" * 24:
            size = int.from_bytes(fv[at + 20:at + 23], "little")
            if fv[at:at + 16] == name:
                fv[at + 23] &= ~0x10 & 0xFF
                break
            at = (at + size + 7) // 8 * 8
        else:
            sys.exit(f"{argv[3]}: no file {argv[4]}")
        data = bytes(fv)
    elif kind == "descriptor":
        bios = open(argv[3], "rb").read()
        bios += b"\xff" * (-len(bios) % 0x1000)
        after = open(argv[4], "rb").read()
        end = int(argv[5]) if len(argv) > 5 else 0x1000 + len(bios)
        head = bytearray(b"\xff" * 0x1000)
        struct.pack_into("<II", head, 0x10, 0x0FF0A55A, 0x00040000)  # FLMAP0: region table at 4 * 16
        struct.pack_into("<II", head, 0x40, 0x00000000, 1 | ((end - 1) >> 12) << 16)  # FLREG0, FLREG1 (BIOS)
        data = bytes(head) + bios + after
    elif kind == "pcd":
        content = ffs_file(PCD_DRIVER, 0x07, section(0x19, pcd_database(int(argv[3]), argv[4])))
        data = volume([content], (72 + len(content) + 8 + 0xFFF) // 0x1000 * 0x1000)
    elif kind == "provider":
        image = open(argv[3], "rb").read()
        files = [ffs_file(DXE_CORE, 0x05, section(0x19, b"stand-in DXE core")),
                 ffs_file(PROVIDER, 0x07, section(0x10, image)),
                 ffs_file(PCD_DRIVER, 0x07, section(0x19, pcd_database(3, "uint8", int(argv[4]))))]
        data = volume(files, (72 + sum(len(f) + 8 for f in files) + 0xFFF) // 0x1000 * 0x1000)
    elif kind == "room":
        vars_ = open(out, "rb").read()
        store = struct.unpack_from("<H", vars_, 48)[0]
        size = struct.unpack_from("<I", vars_, store + 16)[0]
        at, live = store + 28, 0
        while struct.unpack_from("<H", vars_, at)[0] == 0x55AA:
            state = vars_[at + 2]
            name_size, data_size = struct.unpack_from("<II", vars_, at + 36)
            record = (60 + name_size + data_size + 3) // 4 * 4
            live += record if state in (0x3F, 0x3E) else 0
            at += record
        print(size - 28 - live)
        return
    elif kind == "variable":
        vars_ = bytearray(open(argv[3], "rb").read())
        size = int(argv[4])
        store = struct.unpack_from("<H", vars_, 48)[0]
        end = store + struct.unpack_from("<I", vars_, store + 16)[0]
        at = store + 28
        while struct.unpack_from("<H", vars_, at)[0] == 0x55AA:
            name_size, data_size = struct.unpack_from("<II", vars_, at + 36)
            at = (at + 60 + name_size + data_size + 3) // 4 * 4
        name = "Filler\0".encode("utf-16-le")
        record = struct.pack("<HBBIQ16sIII", 0x55AA, 0x3F, 0, 0x7, 0, b"\0" * 16, 0, len(name), size)
        record += uuid.UUID("6D1B4C8E-2F3A-4B5C-9D7E-8F0A1B2C3D4E").bytes_le + name + b"\x5a" * size
        if at + len(record) > end:
            sys.exit(f"{argv[3]}: no room for {size} bytes")
        vars_[at:at + len(record)] = record
        data = bytes(vars_)
    else:
        sys.exit(f"unknown fixture {kind}")
    open(out, "wb").write(data)


main(sys.argv)
