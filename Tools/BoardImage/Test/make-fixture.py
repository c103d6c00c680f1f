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
