#!/usr/bin/python3
"""Frames for the USB camera's tests, made with numpy: a smooth colour
picture of W x H pixels written as raw RGB24 (three bytes a pixel) and as
raw YUYV (JPEG's full-range YCbCr, chroma of each pixel pair averaged).

  usb_frames.py W H RGB_OUT YUYV_OUT
"""
import sys

import numpy


def main():
    width, height = int(sys.argv[1]), int(sys.argv[2])
    y, x = numpy.mgrid[0:height, 0:width].astype(numpy.float64)
    rgb = numpy.stack([
        40 + 180 * x / width,
        30 + 190 * y / height,
        128 + 90 * numpy.sin(x / 90.0) * numpy.cos(y / 70.0),
    ], axis=-1)
    rgb = numpy.clip(numpy.rint(rgb), 0, 255)
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    luma = 0.299 * r + 0.587 * g + 0.114 * b
    cb = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b
    cr = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b
    cb = (cb[:, 0::2] + cb[:, 1::2]) / 2
    cr = (cr[:, 0::2] + cr[:, 1::2]) / 2
    yuyv = numpy.empty((height, width * 2))
    yuyv[:, 0::4] = luma[:, 0::2]
    yuyv[:, 1::4] = cb
    yuyv[:, 2::4] = luma[:, 1::2]
    yuyv[:, 3::4] = cr
    with open(sys.argv[3], "wb") as f:
        f.write(rgb.astype(numpy.uint8).tobytes())
    with open(sys.argv[4], "wb") as f:
        f.write(numpy.clip(numpy.rint(yuyv), 0, 255).astype(numpy.uint8).tobytes())
    print("OK")


if __name__ == "__main__":
    main()
