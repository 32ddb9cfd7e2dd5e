#!/usr/bin/env python3
"""Draws the product icon from icon.svg with Debian's chromium: ui/icon.png and the bundle
icons in icons/ (PNG sizes, a Windows .ico and a macOS .icns). Run by hand after changing the
drawing; the results are committed."""
import pathlib
import struct
import subprocess
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SVG = (HERE / "icon.svg").read_text()


def render(size: int) -> bytes:
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        svg = tmp / "icon.svg"
        svg.write_text(SVG.replace('width="256" height="256"', f'width="{size}" height="{size}"', 1))
        out = tmp / "icon.png"
        subprocess.run(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
             "--default-background-color=00000000", f"--window-size={size},{size}",
             f"--screenshot={out}", f"--user-data-dir={tmp / 'profile'}", svg.as_uri()],
            check=True, capture_output=True, timeout=120)
        return out.read_bytes()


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
