#!/usr/bin/env python3
"""Draws the product icon from icon.svg with Debian's chromium: ui/icon.png and the bundle
icons in icons/ (PNG sizes, a Windows .ico and a macOS .icns). Run by hand after changing the
drawing; the results are committed."""
import pathlib
import struct
import subprocess
import tempfile
import zlib

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SVG = (HERE / "icon.svg").read_text()


# Headless chromium draws less than a small window's height (a 128-pixel window showed only
# its top third), so every size is drawn at the top left of one large window and cut out.
WINDOW = 1024


def png_chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def crop_png(png: bytes, size: int) -> bytes:
    """The top left size x size pixels of an 8-bit RGBA, non-interlaced PNG."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, width, height = 8, b"", 0, 0
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        data = png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", data)
            assert (depth, colour, interlace) == (8, 6, 0), "not an 8-bit RGBA PNG"
        elif kind == b"IDAT":
            idat += data
        at += 12 + length
    assert width >= size and height >= size
    raw, stride, rows, prior = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(size):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for x in range(stride):
            a = row[x - 4] if x >= 4 else 0
            b = prior[x]
            c = prior[x - 4] if x >= 4 else 0
            if kind == 1:
                row[x] = (row[x] + a) & 0xFF
            elif kind == 2:
                row[x] = (row[x] + b) & 0xFF
            elif kind == 3:
                row[x] = (row[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[x] = (row[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(b"\x00" + bytes(row[:size * 4]))
        prior = row
    head = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", head) +
            png_chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + png_chunk(b"IEND", b""))


def render(size: int) -> bytes:
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        svg = tmp / "icon.svg"
        svg.write_text(SVG.replace('width="256" height="256"', f'width="{size}" height="{size}"', 1))
        out = tmp / "icon.png"
        subprocess.run(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
             "--default-background-color=00000000", f"--window-size={WINDOW},{WINDOW}",
             f"--screenshot={out}", f"--user-data-dir={tmp / 'profile'}", svg.as_uri()],
            check=True, capture_output=True, timeout=120)
        return crop_png(out.read_bytes(), size)


def ico(images: dict[int, bytes]) -> bytes:
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, png in sorted(images.items()):
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    return head + entries + data


def icns(images: dict[str, bytes]) -> bytes:
    body = b"".join(struct.pack(">4sI", kind.encode(), len(png) + 8) + png for kind, png in images.items())
    return struct.pack(">4sI", b"icns", len(body) + 8) + body


def main() -> None:
    sizes = {n: render(n) for n in (16, 24, 32, 48, 64, 128, 256, 512)}
    (ROOT / "ui" / "icon.png").write_bytes(sizes[256])
    icons = ROOT / "icons"
    icons.mkdir(exist_ok=True)
    (icons / "32x32.png").write_bytes(sizes[32])
    (icons / "128x128.png").write_bytes(sizes[128])
    (icons / "128x128@2x.png").write_bytes(sizes[256])
    (icons / "icon.ico").write_bytes(ico({n: sizes[n] for n in (16, 24, 32, 48, 64, 256)}))
    (icons / "icon.icns").write_bytes(icns({"ic07": sizes[128], "ic08": sizes[256], "ic09": sizes[512]}))


if __name__ == "__main__":
    main()
