#!/usr/bin/env python3
"""Measures how evenly STATUS reaches CRI watchers while the controller is
busy: watchers time-stamp every STATUS frame, a commander changes the
override (each change asks for a project save), variables, lists and saves
the project, two clients connect and leave every 1-3 s, and (with --modbus)
a Modbus client polls and writes. Prints each watcher's longest gap
between two STATUS frames and the longest gaps with their times, so pauses
shared by all watchers stand out.

Runs against a controller already started (scripts/run.sh, with the
project's ModbusServer Active for --modbus); every loop ends after
--seconds. Example:
    scripts/status-gaps.py --port 3920 --seconds 60 --modbus 5020

The times are taken where this client reads, so on a loaded machine its own
stalls show too. The controller's own gaps are on the wire: capture what it
sends meanwhile, e.g.
    tshark -i lo -f "tcp src port 3920" -T fields -e frame.time_epoch \
        -e tcp.dstport -e tcp.payload
and look for the longest time between two segments holding "STATUS"
(535441545553) per client port.
"""

import argparse
import random
import socket
import threading
import time

STOP = threading.Event()


def frame(ident, body):
    return ("CRISTART %d %s CRIEND\n" % (ident, body)).encode()


class Client:
    """One CRI connection: a reader thread that time-stamps STATUS frames
    and counts replies, and send() for requests."""

    def __init__(self, host, port, name):
        self.name = name
        self.sock = socket.create_connection((host, port), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(0.5)
        self.status_times = []
        self.replies = 0
        self.closed = False
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        buffer = b""
        while not STOP.is_set() and not self.closed:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            now = time.monotonic()
            buffer += data
            while True:
                end = buffer.find(b"CRIEND")
                if end < 0:
                    break
                text = buffer[:end]
                buffer = buffer[end + 6:]
                start = text.find(b"CRISTART")
                if start < 0:
                    continue
                parts = text[start:].split(b" ", 3)
                if len(parts) < 3:
                    continue
                head = parts[2]
                if head == b"STATUS":
                    self.status_times.append(now)
                elif head in (b"CMDACK", b"CMDERROR", b"INFO"):
                    self.replies += 1
            if len(buffer) > 1 << 20:
                buffer = b""

    def send(self, ident, body):
        with self.lock:
            try:
                self.sock.sendall(frame(ident, body))
                return True
            except OSError:
                return False

    def close(self):
        self.closed = True
        try:
            self.sock.close()
        except OSError:
            pass


def alive_loop(client, deadline):
    ident = 0
    while not STOP.is_set() and time.monotonic() < deadline and not client.closed:
        client.send(ident % 1000, "ALIVEJOG 0 0 0 0 0 0 0 0 0")
        ident += 1
        time.sleep(0.1)


def commander(host, port, deadline, watchers):
    client = Client(host, port, "commander")
    watchers.append(client)
    threading.Thread(target=alive_loop, args=(client, deadline), daemon=True).start()
    client.send(1, "CMD SetActive true")
    # A persistent number variable whose changes queue variable writes.
    client.send(2, "CMD CreateNewVariable Number")
    ident = 100
    step = 0
    while not STOP.is_set() and time.monotonic() < deadline:
        step += 1
        ident = (ident + 1) % 1000
        # Each override change asks for a project save (debounced).
        client.send(ident, "CMD Override %d" % (40 + step % 2))
        ident = (ident + 1) % 1000
        client.send(ident, "CMD ChangeNumVariable unnamedVariable %d" % step)
        ident = (ident + 1) % 1000
        client.send(ident, "CMD ListFiles Programs")
        if step % 100 == 0:
            ident = (ident + 1) % 1000
            client.send(ident, "CMD SaveConfig")
        time.sleep(0.2)


def churn(host, port, deadline, seed):
    rnd = random.Random(seed)
    count = 0
    while not STOP.is_set() and time.monotonic() < deadline:
        try:
            client = Client(host, port, "churn")
        except OSError:
            time.sleep(0.5)
            continue
        count += 1
        stay = min(rnd.uniform(1.0, 3.0), max(0.0, deadline - time.monotonic()))
        end = time.monotonic() + stay
        while time.monotonic() < end and not STOP.is_set():
            client.send(1, "ALIVEJOG 0 0 0 0 0 0 0 0 0")
            time.sleep(0.1)
        client.close()
    return count


def modbus_loop(host, port, deadline):
    try:
        from pymodbus.client import ModbusTcpClient
    except ImportError:
        print("pymodbus missing: no Modbus load")
        return
    client = ModbusTcpClient(host, port=port)
    if not client.connect():
        print("Modbus: no connection on port", port)
        return
    step = 0
    while not STOP.is_set() and time.monotonic() < deadline:
        step += 1
        try:
            client.read_holding_registers(0, count=20)
            client.read_input_registers(0, count=20)
            client.read_coils(0, count=16)
            if step % 10 == 0:
                # Holding register 187: the override in 0.01 %; a change is
                # saved with the project.
                client.write_register(187, 3000 + 100 * (step % 2))
        except Exception as error:  # a refused request is part of the load
            if step % 100 == 1:
                print("Modbus:", error)
        time.sleep(0.05)
    client.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=3920)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--watchers", type=int, default=2)
    parser.add_argument("--modbus", type=int, default=0, help="Modbus port, 0 for none")
    parser.add_argument("--warmup", type=float, default=2.0)
    args = parser.parse_args()

    start = time.monotonic()
    wall_offset = time.time() - start
    deadline = start + args.seconds
    watchers = []
    for i in range(args.watchers):
        client = Client(args.host, args.port, "watcher%d" % i)
        watchers.append(client)
        threading.Thread(target=alive_loop, args=(client, deadline), daemon=True).start()
    threads = [threading.Thread(target=commander, args=(args.host, args.port, deadline, watchers), daemon=True)]
    for seed in (1, 2):
        threads.append(threading.Thread(target=churn, args=(args.host, args.port, deadline, seed), daemon=True))
    if args.modbus:
        threads.append(threading.Thread(target=modbus_loop, args=(args.host, args.modbus, deadline), daemon=True))
    for thread in threads:
        thread.start()
    try:
        while time.monotonic() < deadline:
            time.sleep(0.2)
    finally:
        STOP.set()
    for thread in threads:
        thread.join(timeout=5)

    gaps = []
    for client in watchers:
        times = [t for t in client.status_times if t >= start + args.warmup]
        if len(times) < 2:
            print("%s: %d STATUS frames" % (client.name, len(times)))
            continue
        local = [(times[i] - times[i - 1], times[i - 1] - start) for i in range(1, len(times))]
        longest = max(local)
        print("%s: %d STATUS, longest gap %.0f ms at +%.2f s, replies %d" %
              (client.name, len(times), longest[0] * 1000, longest[1], client.replies))
        gaps += [(g, at, client.name) for g, at in local]
        client.close()
    gaps.sort(reverse=True)
    print("longest gaps (ms, at s, wall clock, watcher):")
    for g, at, name in gaps[:12]:
        wall = start + at + wall_offset
        print("  %6.0f  +%7.2f  %s.%03d  %s" %
              (g * 1000, at, time.strftime("%H:%M:%S", time.localtime(wall)), int(wall * 1000) % 1000, name))
    if gaps:
        print("LONGEST %.0f ms" % (gaps[0][0] * 1000))


if __name__ == "__main__":
    main()
