#!/usr/bin/env python3
"""Turns the PNGs that rsvg-convert draws from the SVG artwork into what the
Windows resources hold: a 24-bit BMP for the dialog's pictures, and a PNG of at
most 256 colours from which icotool makes the 8-bit images of the icon.

  png_to_win.py bmp IN.png OUT.bmp
  png_to_win.py palette IN.png OUT.png
"""
import struct
import sys
import zlib


def read_png(path):
    """Width, height and rows of (r, g, b, a) tuples of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise SystemExit(f"{path}: only 8-bit RGB/RGBA, not interlaced")
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[x] = (line[x] + pred) & 0xFF
        rows.append([tuple(line[i:i + channels]) + ((255,) if channels == 3 else ())
                     for i in range(0, stride, channels)])
        previous = line
    return width, height, rows


def write_png(path, width, height, rows):
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def write_bmp(path, width, height, rows):
    """Bottom-up 24-bit BMP; transparent parts are laid on white, the ground of
    the artwork."""
    stride = (width * 3 + 3) & ~3
    pixels = bytearray()
    for row in reversed(rows):
        line = bytearray()
        for r, g, b, a in row:
            line += bytes(((c * a + 255 * (255 - a)) // 255) for c in (b, g, r))
        pixels += line + b"\x00" * (stride - len(line))
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54))
        f.write(struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels),
                            2835, 2835, 0, 0))
        f.write(pixels)


def reduce_palette(rows):
    """At most 256 colours: a 6x7x6 colour cube for what shows and one fully
    transparent colour, since the 8-bit images keep only a 1-bit mask."""
    def level(c, n):
        return round(round(c * (n - 1) / 255) * 255 / (n - 1))

    return [[(0, 0, 0, 0) if a < 128 else (level(r, 6), level(g, 7), level(b, 6), 255)
             for r, g, b, a in row] for row in rows]


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("bmp", "palette"):
        raise SystemExit(__doc__)
    width, height, rows = read_png(sys.argv[2])
    if sys.argv[1] == "bmp":
        write_bmp(sys.argv[3], width, height, rows)
    else:
        write_png(sys.argv[3], width, height, reduce_palette(rows))


if __name__ == "__main__":
    main()
