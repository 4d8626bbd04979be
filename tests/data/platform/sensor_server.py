#!/usr/bin/python3
"""A network sensor process for the sensor-client tests (standard library).

Listens on 127.0.0.1, an ephemeral port (printed as the first line of
stdout), accepts one connection after another and answers every request
(any bytes received while no answer is pending) with the reply text. It
records what it received in the record file, one line per event:

  CONNECT <n>            a connection was accepted
  RECV <hex bytes>       bytes received
  SENT <n bytes>         a reply was sent
  CLOSE                  the connection ended

Behaviours: --silent (never answers), --close-after N (closes after N
replies), --chunks N (splits each reply into N pieces sent 50 ms apart),
--reply-file (the reply's bytes from a file, for long ones).
"""

import argparse
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reply", default="2DSTART*2DEND*")
    parser.add_argument("--reply-file")
    parser.add_argument("--record", required=True)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--close-after", type=int, default=0)
    parser.add_argument("--chunks", type=int, default=1)
    args = parser.parse_args()

    reply = args.reply.encode()
    if args.reply_file:
        with open(args.reply_file, "rb") as f:
            reply = f.read()

    record = open(args.record, "a", buffering=1)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    print(server.getsockname()[1], flush=True)

    connections = 0
    while True:
        conn, _ = server.accept()
        connections += 1
        record.write("CONNECT %d\n" % connections)
        sent = 0
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                record.write("RECV %s\n" % data.hex())
                if args.silent:
                    continue
                pieces = max(1, args.chunks)
                step = (len(reply) + pieces - 1) // pieces
                for i in range(0, len(reply), step):
                    conn.sendall(reply[i:i + step])
                    if pieces > 1:
                        time.sleep(0.05)
                sent += 1
                record.write("SENT %d\n" % len(reply))
                if args.close_after and sent >= args.close_after:
                    break
        except OSError:
            pass
        conn.close()
        record.write("CLOSE\n")


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
