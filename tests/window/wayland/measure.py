"""Measurements on window screenshots, for the Wayland window tests.

Screenshots are compared by regions and colours, never byte for byte: fonts,
anti-aliasing and the renderer may differ from machine to machine.

  measure.py size FILE               -> "W H"
  measure.py dark FILE               -> per cent of dark pixels, then the
                                        median colour "R G B"
  measure.py buttons FILE            -> one "X0 Y0 X1 Y1" line per band of
                                        rows holding the dark scheme's blue
                                        button fill, top to bottom
  measure.py bright FILE Y0 Y1       -> number of bright (text) pixels in rows
                                        Y0 <= y < Y1
  measure.py find FILE R G B         -> "X0 Y0 W H N": the box around the N
                                        pixels within 12 of colour R G B in
                                        every channel, or "none"
"""
import sys

from PIL import Image

DARK_MAX = 48  # a channel above this is not part of the dark panel
TOLERANCE = 12


class Pixels:
    """The pixels of a screenshot as RGB triples, px[x, y]."""

    def __init__(self, path):
        image = Image.open(path).convert("RGB")
        self.width, self.height = image.size
        self.data = list(image.getdata())

    def __getitem__(self, point):
        return self.data[point[1] * self.width + point[0]]

    def row(self, y):
        return self.data[y * self.width:(y + 1) * self.width]


def size(path):
    image = Image.open(path)
    print(*image.size)


def dark(path):
    values = Pixels(path).data
    dark_count = sum(1 for p in values if max(p) <= DARK_MAX)
    median = [sorted(p[c] for p in values)[len(values) // 2] for c in range(3)]
    print(round(100 * dark_count / len(values), 1), *median)


def is_button_fill(p):
    # Blue clearly above red and green: the dark scheme's button, whatever
    # its exact shade when hovered or not.
    r, g, b = p
    return b >= 80 and b - r >= 40 and b - g >= 15


def buttons(path):
    px = Pixels(path)
    h = px.height
    bands, current = [], None
    for y in range(h):
        xs = [x for x, p in enumerate(px.row(y)) if is_button_fill(p)]
        if len(xs) >= 20:
            if current and current[3] == y - 1:
                current[0], current[2], current[3] = min(current[0], xs[0]), max(current[2], xs[-1]), y
            else:
                current = [xs[0], y, xs[-1], y]
                bands.append(current)
    for band in bands:
        print(*band)


def bright(path, y0, y1):
    px = Pixels(path)
    rows = range(max(int(y0), 0), min(int(y1), px.height))
    print(sum(1 for y in rows for p in px.row(y) if min(p) >= 150))


def find(path, r, g, b):
    px = Pixels(path)
    h = px.height
    target = (int(r), int(g), int(b))
    xs, ys = [], []
    for y in range(h):
        for x, p in enumerate(px.row(y)):
            if abs(p[0] - target[0]) <= TOLERANCE and abs(p[1] - target[1]) <= TOLERANCE and abs(p[2] - target[2]) <= TOLERANCE:
                xs.append(x)
                ys.append(y)
    if not xs:
        print("none")
    else:
        print(min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1, len(xs))


if __name__ == "__main__":
    commands = {"size": size, "dark": dark, "buttons": buttons, "bright": bright, "find": find}
    if len(sys.argv) < 3 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    commands[sys.argv[1]](*sys.argv[2:])
