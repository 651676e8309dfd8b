#!/usr/bin/python3
"""Joins the AppImage runtime and the squashfs image into the AppImage, writing into
the runtime's sections what it checks at every start: the image's length and
XXH3-64 digest (.image_digest) and the update information (.upd_info, empty
without a release feed).

Usage: appimage_stamp.py RUNTIME IMAGE OUT [UPDATE_INFORMATION]"""
import struct
import sys

import xxhash

RECORD_MAGIC = b"PTIMAGE1"


def sections(elf):
    """Section name -> (file offset, size) of a 64-bit little-endian ELF file."""
    if elf[:4] != b"\x7fELF" or elf[4] != 2 or elf[5] != 1:
        raise SystemExit("appimage_stamp: the runtime is no 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", elf, shoff + i * shentsize) for i in range(shnum)]
    names_at = headers[shstrndx][4]
    out = {}
    for name, _, _, _, offset, size, *_ in headers:
        end = elf.index(b"\0", names_at + name)
        out[elf[names_at + name:end].decode()] = (offset, size)
    return out


def main():
    if len(sys.argv) not in (4, 5):
        raise SystemExit(__doc__)
    runtime = bytearray(open(sys.argv[1], "rb").read())
    image = open(sys.argv[2], "rb").read()
    update = sys.argv[4].encode() if len(sys.argv) == 5 else b""
    if runtime[8:11] != b"AI\x02":
        raise SystemExit("appimage_stamp: the runtime lacks the type-2 magic")
    found = sections(runtime)
    at, size = found[".image_digest"]
    if size != 32 or runtime[at:at + 8] != RECORD_MAGIC:
        raise SystemExit("appimage_stamp: the runtime's .image_digest is not the record it expects")
    runtime[at + 8:at + 24] = struct.pack("<QQ", len(image), xxhash.xxh3_64_intdigest(image))
    at, size = found[".upd_info"]
    if len(update) >= size:
        raise SystemExit(f"appimage_stamp: the update information is longer than {size - 1} bytes")
    runtime[at:at + size] = update.ljust(size, b"\0")
    with open(sys.argv[3], "wb") as f:
        f.write(runtime)
        f.write(image)


main()
