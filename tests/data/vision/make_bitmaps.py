#!/usr/bin/python3
"""Writes the camera-image fixtures of tests/vision: 8-bit palette bitmaps as
the smart camera and the bin-picking server deliver them (bottom-up rows).
Run from anywhere; the files land beside this script. Deterministic."""
import os
import random

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))


def grey_palette():
    return [v for i in range(256) for v in (i, i, i)]


def save(image, name):
    image.save(os.path.join(HERE, name), format="BMP")


def grey(width, height, seed):
    rng = random.Random(seed)
    image = Image.new("P", (width, height))
    image.putpalette(grey_palette())
    # A gradient with some noise: compressible, but not trivially so.
    image.putdata([((x + 2 * y) + rng.randrange(8)) % 256 for y in range(height) for x in range(width)])
    return image


def colour(width, height):
    # Flat 8 x 8 blocks of random colours: a JPEG keeps them within a level.
    image = Image.new("P", (width, height))
    rng = random.Random(7)
    palette = [rng.randrange(256) for _ in range(256 * 3)]
    image.putpalette(palette)
    image.putdata([(x // 8 * 5 + y // 8 * 11) % 256 for y in range(height) for x in range(width)])
    return image


save(grey(640, 480, 1), "grey640x480.bmp")
save(grey(13, 7, 2), "grey13x7.bmp")
save(grey(3, 2, 3), "grey3x2.bmp")
save(colour(96, 40), "colour96x40.bmp")
