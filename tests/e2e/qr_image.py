"""Turns the QR code that zglos prints as half-block text back into a picture
and reads it with zbarimg, as a phone's scanner would read the screen."""

import subprocess

# Light modules are the drawn parts of the characters: (upper, lower) light.
HALF_BLOCKS = {"█": (True, True), " ": (False, False), "▀": (True, False), "▄": (False, True)}


def modules_from_text(lines):
    """The module rows (True = light) that the printed QR lines stand for. Every
    line holds two rows but the last, which holds one: its "▀" is light."""
    rows = []
    for line in lines[:-1]:
        pairs = [HALF_BLOCKS[character] for character in line]
        rows.append([upper for upper, _ in pairs])
        rows.append([lower for _, lower in pairs])
    rows.append([HALF_BLOCKS[character][0] for character in lines[-1]])
    return rows


def write_pgm(rows, path, scale=8):
    """Writes the modules as a binary greyscale PGM, `scale` pixels per module
    side: light modules white, dark ones black, as a scanner expects them."""
    height = len(rows) * scale
    width = len(rows[0]) * scale
    with open(path, "wb") as picture:
        picture.write(b"P5 %d %d 255\n" % (width, height))
        for row in rows:
            pixels = bytes(255 if light else 0 for light in row for _ in range(scale))
            picture.write(pixels * scale)


def decode(path):
    """The text of the one QR code zbarimg finds in the picture."""
    result = subprocess.run(
        ["zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", str(path)],
        capture_output=True,
        timeout=30,
        check=False,
    )
    assert result.returncode == 0, (
        f"zbarimg found no QR code (status {result.returncode}): {result.stderr!r}"
    )
    # --raw prints each symbol's data followed by a line feed.
    symbols = result.stdout.decode("utf-8")
    assert symbols.endswith("\n") and symbols.count("\n") == 1, f"not exactly one symbol: {symbols!r}"
    return symbols[:-1]
