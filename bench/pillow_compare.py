#!/usr/bin/python3
"""Pillow's decode of a file into RGBA against trovix-decode's, in turns.

    bench/pillow_compare.py [--rounds N] [--decoder PATH] FILE...
    bench/pillow_compare.py --make-gif PATH [WIDTH HEIGHT]

Each round times Pillow's open + load + convert('RGBA') in this process and
then one run of `trovix-decode --no-hash` on the same cached file, both as CPU
time (the decoder's from the children's rusage, so its process start is
counted against it). Taking turns keeps a change in the machine's load from
falling on one side only. The medians over the rounds are printed with their
ratio.

--make-gif writes a photo-like GIF (gradients with a little noise, dithered
to 256 colours, one frame) of the given size, 4000 x 3000 unless told.
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

from PIL import Image


def make_gif(path, width, height):
    # The same gradients as bench/photo.h, with noise from a fixed seed.
    import random

    rng = random.Random(12345)
    noise = bytes(rng.randrange(-4, 4) & 0xFF for _ in range(4096))
    rows = bytearray(width * height * 3)
    i = 0
    for y in range(height):
        g = y * 255 // height
        for x in range(width):
            n = noise[(x * 7 + y * 13) & 4095]
            n = n - 256 if n > 127 else n
            rows[i] = min(255, max(0, x * 255 // width + n))
            rows[i + 1] = min(255, max(0, g + n))
            rows[i + 2] = min(255, max(0, (x + y) % 512 // 2 + n))
            i += 3
    picture = Image.frombytes("RGB", (width, height), bytes(rows))
    # Dithered against its own 256-colour palette, as encoders write photos:
    # short LZW strings, the decoder's hard case.
    palette = picture.quantize(256, dither=Image.Dither.NONE)
    picture.quantize(palette=palette, dither=Image.Dither.FLOYDSTEINBERG).save(path)


def pillow_cpu(path):
    start = time.process_time()
    with Image.open(path) as picture:
        picture.load()
        rgba = picture.convert("RGBA")
    elapsed = time.process_time() - start
    del rgba
    return elapsed


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def trovix_cpu(decoder, path):
    start = children_cpu()
    result = subprocess.run([decoder, "--no-hash", path], stdout=subprocess.PIPE, check=True)
    elapsed = children_cpu() - start
    if b"\tok\t" not in result.stdout:
        sys.exit(f"trovix-decode did not decode {path}: {result.stdout.decode().strip()}")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--decoder", default=os.path.join("build", "trovix-decode"))
    parser.add_argument("--make-gif", metavar="PATH")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    if args.make_gif:
        size = [int(v) for v in args.files] if args.files else [4000, 3000]
        make_gif(args.make_gif, *size)
        return
    for path in args.files:
        pillow_cpu(path)  # the file cached, the library's code loaded
        trovix_cpu(args.decoder, path)
        pillow, trovix = [], []
        for _ in range(args.rounds):
            pillow.append(pillow_cpu(path))
            trovix.append(trovix_cpu(args.decoder, path))
        p, t = statistics.median(pillow), statistics.median(trovix)
        print(f"{path}: trovix-decode {t * 1e3:.1f} ms CPU, Pillow decode + convert('RGBA') {p * 1e3:.1f} ms CPU,"
              f" ratio {t / p:.3f} (medians of {args.rounds} rounds)")


if __name__ == "__main__":
    main()
