#!/usr/bin/env python3
"""Helpers of the end-to-end run: a synthetic Radiance HDR scene, and XWD to PNG."""
import math
import struct
import sys
import zlib


def scene_radiance(x, y, width, height):
    """A room with a bright window: about 1:100000 between shadow and sky."""
    u, v = x / width, y / height
    # dim interior lit from the window, falling off with distance
    r = g = b = 0.002 + 0.05 * math.exp(-4.0 * ((u - 0.65) ** 2 + (v - 0.45) ** 2))
    r, g, b = r * 1.1, g * 0.95, b * 0.8
    # checker on the floor
    if v > 0.7 and (int(u * 16) + int(v * 24)) % 2 == 0:
        r, g, b = r * 2.5, g * 2.5, b * 2.5
    # window with sky and sun
    if 0.5 < u < 0.8 and 0.15 < v < 0.6:
        sky = 20.0 + 60.0 * (0.6 - v)
        r, g, b = sky * 0.55, sky * 0.7, sky
        if (u - 0.7) ** 2 + (v - 0.25) ** 2 < 0.0012:
            r = g = b = 5000.0
        if abs(u - 0.65) < 0.004 or abs(v - 0.375) < 0.004:  # window bars
            r, g, b = 0.01, 0.01, 0.01
    # a lamp in the dark corner
    d = (u - 0.15) ** 2 + (v - 0.35) ** 2
    glow = 8.0 * math.exp(-d * 400.0)
    return r + glow, g + glow * 0.8, b + glow * 0.5


def rgbe(r, g, b):
    v = max(r, g, b)
    if v < 1e-32:
        return b"\0\0\0\0"
    m, e = math.frexp(v)
    scale = m * 256.0 / v
    return bytes((int(r * scale), int(g * scale), int(b * scale), e + 128))


def write_hdr(path, width=960, height=640):
    with open(path, "wb") as out:
        out.write(b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n")
        out.write(b"-Y %d +X %d\n" % (height, width))
        for y in range(height):
            out.write(b"".join(rgbe(*scene_radiance(x, y, width, height)) for x in range(width)))


def xwd_to_png(source, target):
    data = open(source, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    ncolors = fields[19]
    if bits_per_pixel != 32:
        sys.exit("xwd: only 32-bit pixels are supported")
    pixels = data[header_size + 12 * ncolors:]
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + 4 * width]
        row = bytearray(b"\0")
        for x in range(width):
            p = line[4 * x:4 * x + 4]
            b, g, r = (p[0], p[1], p[2]) if byte_order == 0 else (p[3], p[2], p[1])
            row += bytes((r, g, b))
        rows.append(bytes(row))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(target, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(b"".join(rows), 9)))
        out.write(chunk(b"IEND", b""))


if __name__ == "__main__":
    if sys.argv[1] == "hdr":
        write_hdr(sys.argv[2])
    elif sys.argv[1] == "png":
        xwd_to_png(sys.argv[2], sys.argv[3])
