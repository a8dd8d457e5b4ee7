"""Measurements of screenshots for the tests of the folder rows and the review
(python3 with PIL). Coordinates are pixels of the window's client area.

  screen_shots.py same A.png B.png X Y W H     exit 0 when the region is identical in both
  screen_shots.py bbox PNG R G B TOLERANCE     "X Y W H" of the pixels of that colour, or "none"
  screen_shots.py extent PNG X Y W H           "X0 X1": leftmost and rightmost column in the
                                               region whose pixels differ from the region's
                                               top-left pixel (the background), or "none"
  screen_shots.py ppm FILE W H R G B           writes a binary PPM (P6) of one colour
"""
import sys


def load(path):
    from PIL import Image

    return Image.open(path).convert("RGB")


def crop(image, x, y, w, h):
    if x < 0 or y < 0 or x + w > image.width or y + h > image.height:
        sys.exit(f"region {x},{y} {w}x{h} outside the {image.width}x{image.height} picture")
    return image.crop((x, y, x + w, y + h))


def same(a, b, x, y, w, h):
    return list(crop(load(a), x, y, w, h).getdata()) == list(crop(load(b), x, y, w, h).getdata())


def bbox(path, r, g, b, tolerance):
    image = load(path)
    pixels = image.load()
    xs, ys = [], []
    for y in range(image.height):
        for x in range(image.width):
            p = pixels[x, y]
            if abs(p[0] - r) <= tolerance and abs(p[1] - g) <= tolerance and abs(p[2] - b) <= tolerance:
                xs.append(x)
                ys.append(y)
    if not xs:
        return None
    return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


def extent(path, x, y, w, h):
    region = crop(load(path), x, y, w, h)
    pixels = region.load()
    background = pixels[0, 0]
    columns = [
        cx for cx in range(region.width)
        if any(max(abs(a - b) for a, b in zip(pixels[cx, cy], background)) > 40 for cy in range(region.height))
    ]
    return (x + columns[0], x + columns[-1]) if columns else None


def ppm(path, w, h, r, g, b):
    with open(path, "wb") as out:
        out.write(b"P6\n%d %d\n255\n" % (w, h))
        out.write(bytes((r, g, b)) * (w * h))


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "same":
        sys.exit(0 if same(args[0], args[1], *map(int, args[2:6])) else 1)
    elif command == "bbox":
        box = bbox(args[0], *map(int, args[1:5]))
        print(" ".join(map(str, box)) if box else "none")
    elif command == "extent":
        span = extent(args[0], *map(int, args[1:5]))
        print(" ".join(map(str, span)) if span else "none")
    elif command == "ppm":
        ppm(args[0], *map(int, args[1:6]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
