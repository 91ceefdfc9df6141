"""A small PNG decoder for the page tests: the pixels of a screenshot, and
where a colour stands in it."""

import struct
import zlib


def read_png(path):
    """(width, height, rows of (r, g, b) pixels) of an 8-bit RGB or RGBA PNG
    without interlacing, as chromium writes its screenshots."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    position, chunks, header = 8, [], None
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        position += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("a PNG this reader does not know: %r" % (header,))
    size = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * size
    previous = bytearray(stride)
    rows = []
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - size] if i >= size else 0
            up = previous[i]
            corner = previous[i - size] if i >= size else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                guess = left + up - corner
                pa, pb, pc = abs(guess - left), abs(guess - up), abs(guess - corner)
                near = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + near) & 0xFF
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, size)])
        previous = line
    return width, height, rows


def colour_bars(rows, colour):
    """The bars of one colour from top to bottom: the longest run of that
    very colour in each band of rows where it appears."""
    rgb = tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))
    bars, band, gap = [], None, 0
    for row in rows + [[]] * 6:
        longest = run = 0
        for pixel in row:
            run = run + 1 if pixel == rgb else 0
            longest = max(longest, run)
        if longest > 2:
            band = longest if band is None else max(band, longest)
            gap = 0
        elif band is not None:
            # A dot or the interval's line can cut a short bar's rows: a
            # bar ends only after a few rows without its colour.
            gap += 1
            if gap > 5:
                bars.append(band)
                band = None
    return bars


def colour_spots(rows, colour):
    """The centres (x, y) of the patches of exactly one colour, each a set of
    touching pixels of it, from top to bottom."""
    rgb = tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))
    left = {(x, y) for y, row in enumerate(rows) for x, pixel in enumerate(row) if pixel == rgb}
    spots = []
    while left:
        todo = [left.pop()]
        patch = []
        while todo:
            x, y = todo.pop()
            patch.append((x, y))
            for near in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                if near in left:
                    left.remove(near)
                    todo.append(near)
        spots.append((sum(x for x, _ in patch) / len(patch), sum(y for _, y in patch) / len(patch)))
    return sorted(spots, key=lambda spot: (spot[1], spot[0]))
