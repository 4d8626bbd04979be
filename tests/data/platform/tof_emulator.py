#!/usr/bin/python3
"""The controller of a time-of-flight sensor ring on a serial port, for the
ring's tests.

Opens the device (one end of a socat pseudo-terminal pair) with pyserial
and sends the lines of --lines (one per line of that file, each followed by
carriage return and line feed) again and again, six lines per round at 15
rounds per second. A line of the file is sent as written, so a test can
give "Error" lines, wrong field counts, sensor numbers 6 and -1 or fields
without digits. --flood sends 10 MB without a separator once, then the
lines; --silent sends nothing.

Record lines: "READY" once the device is open, "ROUND <n>" after each round.
"""

import argparse
import time

import serial


def main():
    p = argparse.ArgumentParser()
    p.add_argument("device")
    p.add_argument("--record", required=True)
    p.add_argument("--lines")
    p.add_argument("--flood", action="store_true")
    p.add_argument("--silent", action="store_true")
    a = p.parse_args()

    record = open(a.record, "a", buffering=1)
    port = serial.Serial(a.device, 115200, timeout=0)
    lines = []
    if a.lines:
        with open(a.lines) as f:
            lines = [l.rstrip("\n").encode() + b"\r\n" for l in f]
    record.write("READY\n")
    if a.flood:
        chunk = b"7" * 65536
        for _ in range(160):
            port.write(chunk)
        port.write(b"\r\n")
        record.write("FLOOD\n")
    rounds = 0
    while True:
        if a.silent or not lines:
            time.sleep(0.05)
            continue
        start = time.monotonic()
        for i in range(6):
            port.write(lines[(rounds * 6 + i) % len(lines)])
        port.flush()
        rounds += 1
        record.write("ROUND %d\n" % rounds)
        time.sleep(max(0.0, 1.0 / 15 - (time.monotonic() - start)))


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, serial.SerialException, OSError):
        pass
