# A CRI client for the tests, on the standard library only. The tests run
# short scenarios with it through /usr/bin/python3 and read what it prints.
#
# Client frames are "CRISTART <id> <body> CRIEND"; the server's frames are
# "CRISTART <id> <payload> CRIEND" and a line feed.

import select
import socket
import time


def frame(request_id, body):
    return ("CRISTART %d %s CRIEND" % (request_id, body)).encode("ascii")


class Client:
    def __init__(self, port, rcvbuf=None, timeout=5.0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def send_bytewise(self, data, pause):
        """Every byte in a segment of its own, pause seconds apart."""
        for i in range(len(data)):
            self.sock.sendall(data[i:i + 1])
            time.sleep(pause)

    def read_frame(self, timeout=5.0):
        """(id, payload) of the next server frame, None on a time-out or
        the end of the stream."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return None
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        text = line.decode("ascii")
        if not text.startswith("CRISTART ") or not text.endswith(" CRIEND"):
            raise ValueError("malformed frame: %r" % text)
        inner = text[len("CRISTART "):-len(" CRIEND")]
        request_id, _, payload = inner.partition(" ")
        return int(request_id), payload

    def wait_closed(self, timeout=10.0):
        """True once the server has closed the connection."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], 0.05)
            if ready:
                try:
                    if not self.sock.recv(65536):
                        return True
                except ConnectionResetError:
                    return True
        return False

    def close(self):
        self.sock.close()
