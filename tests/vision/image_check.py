#!/usr/bin/python3
"""Independent checks of the camera images' encodings: Python's base64 and
gzip modules for the CRI texts, Pillow for the bitmaps and the JPEGs. Each
command prints "OK" or what is wrong (one line) and exits 0; a broken
invocation raises.

  cri-bitmap BMP TEXT COMPRESSED   CRI text of the bitmap file (0 or 1)
  cri-bytes TEXT BYTES             CRI text decodes to exactly BYTES' content
  jpeg JPEG MODE W H RAW KIND MIN  JPEG of the raw pixels (KIND rgb or yuyv):
                                   size, mode and PSNR >= MIN dB
  grey-jpeg JPEG BMP MAXDIFF MIN   greyscale JPEG of the bitmap against
                                   Pillow's convert("L"), both top row
                                   first (upright): no pixel further than
                                   MAXDIFF levels, PSNR >= MIN dB
  stress TEXTS W H                 every line of TEXTS (Base64) is one whole
                                   compressed grey bitmap of W x H pixels,
                                   all of one value
"""
import base64
import gzip
import io
import math
import struct
import sys
import zlib

import numpy
from PIL import Image


def read(path):
    with open(path, "rb") as f:
        return f.read()


def cri_payload(text):
    """The bytes of a CRI text: Base64, then exactly one NUL."""
    if not text.endswith(b"\0"):
        raise ValueError("no final NUL")
    body = text[:-1]
    if b"\0" in body:
        raise ValueError("NUL inside the text")
    if len(body) % 4 != 0:
        raise ValueError("Base64 length %d not a multiple of 4" % len(body))
    return base64.b64decode(body, validate=True)


def grey_block(bmp_path):
    """Width, height, width (little-endian) and the luma bytes in the order
    the file stores its rows (bottom row first)."""
    image = Image.open(bmp_path)
    width, height = image.size
    if image.mode == "L":  # Pillow reads a grey palette as grey pixels
        palette = [v for i in range(256) for v in (i, i, i)]
    elif image.mode == "P":
        palette = image.getpalette()
    else:
        raise ValueError("fixture is not a palette bitmap")
    luma = [(77 * palette[3 * i] + 150 * palette[3 * i + 1] + 29 * palette[3 * i + 2]) >> 8
            for i in range(len(palette) // 3)]
    indices = numpy.array(image, dtype=numpy.uint8)[::-1]  # bottom-up as in the file
    grey = numpy.array(luma + [0] * (256 - len(luma)), dtype=numpy.uint8)[indices]
    return struct.pack("<III", width, height, width) + grey.tobytes()


def cri_bitmap(bmp, text, compressed):
    data = cri_payload(read(text))
    expected = grey_block(bmp)
    if compressed == "1":
        if data[0] != 0x11:
            return "type byte %#x" % data[0]
        if data[-1] != 0:
            return "no final 0x00"
        block = gzip.decompress(data[1:-1])
    else:
        if data[0] != 0x10:
            return "type byte %#x" % data[0]
        block = data[1:]
    if block != expected:
        return "grey block differs (%d bytes, expected %d)" % (len(block), len(expected))
    return "OK"


def cri_bytes(text, expected):
    return "OK" if cri_payload(read(text)) == read(expected) else "bytes differ"


def source_rgb(raw, kind, width, height):
    pixels = numpy.frombuffer(raw, dtype=numpy.uint8)
    if kind == "rgb":
        return pixels[: width * height * 3].reshape(height, width, 3).astype(numpy.float64)
    # YUYV: Y0 U Y1 V per pixel pair; Pillow turns YCbCr into RGB.
    groups = pixels.reshape(-1, 4)
    ycbcr = numpy.empty((groups.shape[0] * 2, 3), dtype=numpy.uint8)
    ycbcr[0::2, 0] = groups[:, 0]
    ycbcr[1::2, 0] = groups[:, 2]
    ycbcr[0::2, 1] = ycbcr[1::2, 1] = groups[:, 1]
    ycbcr[0::2, 2] = ycbcr[1::2, 2] = groups[:, 3]
    image = Image.frombytes("YCbCr", (width, height), ycbcr.tobytes()).convert("RGB")
    return numpy.array(image, dtype=numpy.float64)


def jpeg(path, mode, width, height, raw, kind, minimum):
    image = Image.open(io.BytesIO(read(path)))
    if image.format != "JPEG":
        return "not a JPEG"
    if image.size != (width, height):
        return "size %s" % (image.size,)
    if image.mode != mode:
        return "mode %s" % image.mode
    decoded = numpy.array(image.convert("RGB"), dtype=numpy.float64)
    mse = numpy.mean((decoded - source_rgb(read(raw), kind, width, height)) ** 2)
    psnr = math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)
    return "OK" if psnr >= minimum else "PSNR %.1f dB" % psnr


def grey_jpeg(path, bmp, maxdiff, minimum):
    image = Image.open(io.BytesIO(read(path)))
    if image.format != "JPEG" or image.mode != "L":
        return "not a greyscale JPEG"
    # Pillow gives the picture upright, whatever order the file keeps its
    # rows in; so must the JPEG.
    reference = numpy.array(Image.open(bmp).convert("L"), dtype=numpy.int32)
    decoded = numpy.array(image, dtype=numpy.int32)
    if decoded.shape != reference.shape:
        return "shape %s" % (decoded.shape,)
    worst = int(numpy.max(numpy.abs(decoded - reference)))
    if worst > maxdiff:
        return "differs by %d levels" % worst
    mse = numpy.mean((decoded - reference) ** 2.0)
    psnr = math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)
    return "OK" if psnr >= minimum else "PSNR %.1f dB" % psnr


def stress(path, width, height):
    count = 0
    for line in read(path).split(b"\n"):
        if not line:
            continue
        data = base64.b64decode(line, validate=True)
        if data[0] != 0x11 or data[-1] != 0:
            return "text %d: framing" % count
        block = gzip.decompress(data[1:-1])
        if block[:12] != struct.pack("<III", width, height, width) or len(block) != 12 + width * height:
            return "text %d: header or length" % count
        if len(set(block[12:])) != 1:
            return "text %d: mixes two images" % count
        count += 1
    return "OK" if count > 0 else "no texts"


def main(args):
    command = args[0]
    if command == "cri-bitmap":
        return cri_bitmap(args[1], args[2], args[3])
    if command == "cri-bytes":
        return cri_bytes(args[1], args[2])
    if command == "jpeg":
        return jpeg(args[1], args[2], int(args[3]), int(args[4]), args[5], args[6], float(args[7]))
    if command == "grey-jpeg":
        return grey_jpeg(args[1], args[2], int(args[3]), float(args[4]))
    if command == "stress":
        return stress(args[1], int(args[2]), int(args[3]))
    raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    try:
        print(main(sys.argv[1:]))
    except (ValueError, OSError, EOFError, zlib.error) as error:
        print("error: %s" % error)
