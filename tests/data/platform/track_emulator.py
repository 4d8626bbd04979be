#!/usr/bin/python3
"""A magnetic track sensor on a serial port, for the track sensor's tests.

Opens the device (one end of a socat pseudo-terminal pair) with pyserial.
Each query ("?M", "?MGT", "?MGD", each ended by a carriage return) is
echoed and answered: "M=a:b", "MGT=t1:t2:0", "MGD=d", each ended by a
carriage return. The values come from --script: one step per line,
"a b t1 t2 d", each step held for --step seconds, the last one kept.
--split sends each echo and reply in two writes 30 ms apart; --vanish N
ends the emulator after N queries; --hold FILE keeps the first step until
FILE exists and counts the steps' time from then; --gate PREFIX moves on
to step k only once the file PREFIX<k> exists, instead of on time (a test
lets the script go on once it has seen a step, however slowly a loaded
machine runs it).

Record lines: "READY" once the device is open, "STEP <k>" when step k
starts (from 0), "Q <query> <monotonic seconds>" per query.
"""

import argparse
import os
import time

import serial


def main():
    p = argparse.ArgumentParser()
    p.add_argument("device")
    p.add_argument("--record", required=True)
    p.add_argument("--script", required=True)
    p.add_argument("--step", type=float, default=0.5)
    p.add_argument("--split", action="store_true")
    p.add_argument("--vanish", type=int, default=0)
    p.add_argument("--hold", default="")
    p.add_argument("--gate", default="")
    a = p.parse_args()

    with open(a.script) as f:
        steps = [[int(v) for v in l.split()] for l in f if l.strip()]
    record = open(a.record, "a", buffering=1)
    port = serial.Serial(a.device, 115200, timeout=0)
    record.write("READY\n")
    started = time.monotonic()
    step = -1
    rx = bytearray()
    queries = 0
    holding = bool(a.hold)
    while True:
        if holding:
            if os.path.exists(a.hold):
                holding = False
            started = time.monotonic()
        if a.gate:
            k = max(step, 0)
            if k + 1 < len(steps) and os.path.exists("%s%d" % (a.gate, k + 1)):
                k += 1
        else:
            k = min(int((time.monotonic() - started) / a.step), len(steps) - 1)
        if k != step:
            step = k
            record.write("STEP %d\n" % step)
        m1, m2, t1, t2, d = steps[step]
        rx += port.read(256)
        while b"\r" in rx:
            end = rx.index(b"\r")
            query = bytes(rx[:end]).decode(errors="replace")
            del rx[:end + 1]
            record.write("Q %s %.3f\n" % (query, time.monotonic()))
            queries += 1
            if query == "?M":
                reply = "M=%d:%d" % (m1, m2)
            elif query == "?MGT":
                reply = "MGT=%d:%d:0" % (t1, t2)
            elif query == "?MGD":
                reply = "MGD=%d" % d
            else:
                continue
            out = (query + "\r" + reply + "\r").encode()
            if a.split:
                half = len(out) // 2
                port.write(out[:half])
                port.flush()
                time.sleep(0.03)
                port.write(out[half:])
            else:
                port.write(out)
            if a.vanish and queries >= a.vanish:
                return
        time.sleep(0.002)


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, serial.SerialException, OSError):
        pass
