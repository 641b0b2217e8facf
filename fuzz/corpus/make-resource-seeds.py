#!/usr/bin/env python3
# Makes the seed files of the resources fuzz target (fuzz/corpus/resources/): a small program
# image with a resource block (three strings, one of them given twice, and a picture), the same
# with a byte of a piece flipped, cut short, and a program without a block. The layout is the
# one src/platform/resources.cpp writes: directory (magic, count, per piece type, id, offset,
# size, crc32), the pieces' bytes, then the trailer (magic, block size, the directory's crc32
# and size).
import os
import struct
import zlib

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "resources")
program = b"\x7fELF" + bytes(60)
pieces = [(b"STRING", 150, b"Corvane"), (b"STRING", 156, b"C:\\Games\\vexa\\cvn"),
          (b"PNG", 131, b"\x89PNG\r\n\x1a\n"), (b"STRING", 150, b"again")]

directory_size = 12 + sum(2 + len(t) + 4 + 8 + 8 + 4 for t, _, _ in pieces)
directory = b"CVNRES02" + struct.pack("<I", len(pieces))
offset = directory_size
for kind, ident, data in pieces:
    directory += struct.pack("<H", len(kind)) + kind + struct.pack("<IQQI", ident, offset, len(data), zlib.crc32(data))
    offset += len(data)
block = directory + b"".join(data for _, _, data in pieces)
trailer = b"CVNRTAIL" + struct.pack("<QII", len(block), zlib.crc32(directory), len(directory))
image = program + block + trailer

flipped = bytearray(image)
flipped[len(program) + directory_size + 2] ^= 1  # inside string 150's bytes

for name, data in [("launcher.bin", image), ("flipped.bin", bytes(flipped)), ("cut.bin", image[:-5]),
                   ("no-block.bin", program)]:
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
