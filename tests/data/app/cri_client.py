#!/usr/bin/python3
"""A CRI client for the process tests (standard library only).

Usage: cri_client.py PORT SECONDS [--until PREFIX COUNT] [COMMAND ...]

Connects to 127.0.0.1:PORT (retrying for up to 30 s), sends ALIVEJOG with
zeros every 100 ms, sends each COMMAND once after the first message
(framed as "CRISTART <n> <COMMAND> CRIEND"), and prints every message it
receives for SECONDS, one per line: the time since the connection in
seconds, a tab, the message between the counter and CRIEND. With --until
it ends as soon as COUNT messages beginning with PREFIX have come (SECONDS
is then only the limit).
"""
import re
import socket
import sys
import time

port = int(sys.argv[1])
seconds = float(sys.argv[2])
commands = sys.argv[3:]
until_prefix, until_count = None, 0
if commands[:1] == ["--until"]:
    until_prefix, until_count = commands[1], int(commands[2])
    commands = commands[3:]
seen = 0

deadline = time.monotonic() + 30
while True:
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=1)
        break
    except OSError:
        if time.monotonic() > deadline:
            print("NOCONNECT", flush=True)
            sys.exit(2)
        time.sleep(0.1)

sock.settimeout(0.05)
start = time.monotonic()
counter = 1
buffer = b""
next_alive = start
sent_commands = False
frame = re.compile(rb"CRISTART (\d+) (.*?) CRIEND", re.S)
while time.monotonic() - start < seconds:
    now = time.monotonic()
    if now >= next_alive:
        sock.sendall(b"CRISTART %d ALIVEJOG 0 0 0 0 0 0 0 0 0 CRIEND" % counter)
        counter += 1
        next_alive = now + 0.1
    try:
        data = sock.recv(65536)
        if not data:
            print("%.3f\tCLOSED" % (time.monotonic() - start), flush=True)
            break
        buffer += data
    except socket.timeout:
        pass
    while True:
        match = frame.search(buffer)
        if not match:
            break
        message = match.group(2).decode("utf-8", "replace")
        print("%.3f\t%s" % (time.monotonic() - start, message), flush=True)
        buffer = buffer[match.end():]
        if until_prefix is not None and message.startswith(until_prefix):
            seen += 1
            if seen >= until_count:
                sock.close()
                sys.exit(0)
        if not sent_commands:
            for command in commands:
                sock.sendall(b"CRISTART %d %s CRIEND" % (counter, command.encode()))
                counter += 1
            sent_commands = True
sock.close()
