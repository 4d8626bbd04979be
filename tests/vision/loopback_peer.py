"""What the camera tests' loopback peers share (standard library only): a
server on 127.0.0.1 that prints "LISTENING" once it accepts connections and
"CONNECTED" / "CLOSED" for each client (flushed), handing each connection
to handle(); and a send with the fault modes split (one byte per send) and
close_after (closes after that many bytes of a connection; a list: one
value per connection in turn, None past the end)."""

import socket
import time


def say(text):
    print(text, flush=True)


class LoopbackPeer:
    def __init__(self, port, split=False, close_after=None):
        self.port = port
        self.split = split
        self.close_after = close_after
        self.connection = 0
        self.sent = 0

    def current(self, value, default):
        """value, or its entry for the current connection when it is a list."""
        if isinstance(value, list):
            return value[self.connection] if self.connection < len(value) else default
        return value

    def serve(self, connections=None):
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", self.port))
        server.listen(4)
        say("LISTENING")
        count = 0
        while connections is None or count < connections:
            conn, _ = server.accept()
            count += 1
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            say("CONNECTED")
            self.sent = 0
            try:
                self.handle(conn)
            except (ConnectionError, OSError):
                pass
            conn.close()
            self.connection += 1
            say("CLOSED")

    def handle(self, conn):
        raise NotImplementedError

    def send(self, conn, data):
        close_after = self.current(self.close_after, None)
        if close_after is not None and self.sent + len(data) >= close_after:
            conn.sendall(data[:max(0, close_after - self.sent)])
            raise ConnectionError("closed on purpose")
        if self.split:
            for i in range(len(data)):
                conn.sendall(data[i:i + 1])
                time.sleep(0.0005)
        else:
            conn.sendall(data)
        self.sent += len(data)
