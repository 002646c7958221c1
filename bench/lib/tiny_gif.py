#!/usr/bin/env python3
# Writes a small GIF that gifsicle makes smaller (a 256-colour table for two colours, every pixel
# coded on its own): a stand-in picture for benchmarks that need many real results quickly.
import struct
import sys


def tiny_gif(width=8, height=8):
    head = b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF7, 0, 0)
    table = bytes(range(256)) * 3
    image = b"," + struct.pack("<HHHHB", 0, 0, width, height, 0)
    codes = []
    for i in range(width * height):
        codes += [256, (i // width + i) % 2]
    codes.append(257)
    bits, nbits, data = 0, 0, bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += 9
        while nbits >= 8:
            data.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        data.append(bits & 0xFF)
    blocks = b"".join(bytes([len(data[i:i + 255])]) + bytes(data[i:i + 255])
                      for i in range(0, len(data), 255))
    return head + table + image + b"\x08" + blocks + b"\x00;"


if __name__ == "__main__":
    sys.stdout.buffer.write(tiny_gif())
