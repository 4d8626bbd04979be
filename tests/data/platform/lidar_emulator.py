#!/usr/bin/python3
"""A rotating laser scanner on a serial port for the scanner tests.

Opens the device (one end of a socat pseudo-terminal pair) with pyserial
and speaks the scanner's serial protocol: health (A5 52) and info (A5 50)
requests get their replies, a scan (A5 20, A5 21) starts the stream of
revolutions of a rectangular room at 10 revolutions per second (360 nodes
each), stop (A5 25) ends it, and every motor PWM (A5 F0 02 lo hi xor) is
recorded. The room's walls lie --front, --rear, --left and --right metres
from the scanner (x forward, y to the left; the scanner's angles turn
clockwise).

Record lines: "READY" once the device is open, "CMD <hex>" per request, "PWM <value>", "SCAN", "STOP".
Behaviours: --silent (never answers), --garbage (bytes between nodes),
--stall (one pause of 3 s after the second revolution), --front-file
(each revolution takes the front wall's distance from that file when it
holds a number, so a test can move the wall), --mute-file (while that file
exists no revolution is sent; holding "noise" it sends random bytes
that never form a measurement instead, so a test can silence the scanner
or make it babble mid-scan), --mode-file (each revolution takes its
kind from that file: "rear-half" sends only the nodes from 100 to 260
degrees, "start-flags" sends every node with the start flag, "garbage"
mixes random bytes into the revolution; anything else, or no file, a whole
revolution; each revolution sent is recorded as "SENT <kind>").
"""

import argparse
import math
import random
import time

import serial


def distance(angle_deg, front, rear, left, right):
    a = math.radians(angle_deg)
    dx, dy = math.cos(a), -math.sin(a)
    best = 1e9
    if dx > 1e-9:
        best = min(best, front / dx)
    if dx < -1e-9:
        best = min(best, rear / -dx)
    if dy > 1e-9:
        best = min(best, left / dy)
    if dy < -1e-9:
        best = min(best, right / -dy)
    return best


def node(angle_deg, metres, start):
    q6 = int(round(angle_deg * 64)) % (360 * 64)
    dist = min(int(round(metres * 4000)), 0xFFFF)
    b0 = (15 << 2) | (1 if start else 2)
    return bytes([b0, ((q6 & 0x7F) << 1) | 1, q6 >> 7, dist & 0xFF, dist >> 8])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("device")
    p.add_argument("--record", required=True)
    p.add_argument("--front", type=float, default=2.0)
    p.add_argument("--rear", type=float, default=2.0)
    p.add_argument("--left", type=float, default=1.5)
    p.add_argument("--right", type=float, default=1.5)
    p.add_argument("--silent", action="store_true")
    p.add_argument("--garbage", action="store_true")
    p.add_argument("--stall", action="store_true")
    p.add_argument("--front-file")
    p.add_argument("--mute-file")
    p.add_argument("--mode-file")
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    rng = random.Random(a.seed)

    record = open(a.record, "a", buffering=1)
    port = serial.Serial(a.device, 256000, timeout=0)
    record.write("READY\n")
    rx = bytearray()
    scanning = False
    revolutions = 0
    stalled = False
    next_revolution = time.monotonic()
    while True:
        rx += port.read(4096)
        while len(rx) >= 2:
            if rx[0] != 0xA5:
                del rx[0]
                continue
            cmd = rx[1]
            if cmd >= 0x80:
                if len(rx) < 3 or len(rx) < 4 + rx[2]:
                    break
                size = rx[2]
                frame = bytes(rx[:4 + size])
                del rx[:4 + size]
            else:
                frame = bytes(rx[:2])
                del rx[:2]
            record.write("CMD %s\n" % frame.hex())
            if a.silent:
                continue
            if cmd == 0x52:
                port.write(bytes([0xA5, 0x5A, 3, 0, 0, 0, 0x06, 0, 0, 0]))
            elif cmd == 0x50:
                port.write(bytes([0xA5, 0x5A, 20, 0, 0, 0, 0x04]) + bytes(20))
            elif cmd in (0x20, 0x21):
                port.write(bytes([0xA5, 0x5A, 5, 0, 0, 0x40, 0x81]))
                scanning = True
                record.write("SCAN\n")
            elif cmd == 0x25:
                scanning = False
                record.write("STOP\n")
            elif cmd == 0xF0:
                record.write("PWM %d\n" % (frame[3] | (frame[4] << 8)))
        now = time.monotonic()
        if scanning and now >= next_revolution:
            next_revolution = now + 0.1
            if a.stall and revolutions == 2 and not stalled:
                stalled = True
                time.sleep(3)
            if a.mute_file:
                try:
                    with open(a.mute_file) as f:
                        mute = f.read().strip()
                except OSError:
                    mute = None
                if mute is not None:
                    if mute == "noise":
                        # The two low bits of a byte equal: no node starts there.
                        port.write(bytes(random.choice((0x00, 0x03, 0xFC, 0xFF, 0x54, 0xAB)) for _ in range(1800)))
                    time.sleep(0.005)
                    continue
            if a.front_file:
                try:
                    with open(a.front_file) as f:
                        a.front = float(f.read())
                except (OSError, ValueError):
                    pass
            mode = "whole"
            if a.mode_file:
                try:
                    with open(a.mode_file) as f:
                        mode = f.read().strip() or "whole"
                except OSError:
                    pass
            out = bytearray()
            angles = range(100, 261) if mode == "rear-half" else range(360)
            for n, i in enumerate(angles):
                angle = float(i)
                start = n == 0 or mode == "start-flags"
                out += node(angle, distance(angle, a.front, a.rear, a.left, a.right), start)
                if a.garbage and i % 45 == 7:
                    out += bytes([0x00, 0xFF, 0x03])
                if mode == "garbage" and rng.random() < 0.1:
                    out += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 12)))
            if a.mode_file:
                record.write("SENT %s\n" % mode)
            port.write(bytes(out))
            revolutions += 1
        time.sleep(0.005)


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, serial.SerialException, OSError):
        pass
