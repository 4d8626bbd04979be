"""A bin-picking vision server on loopback for the client's tests (standard
library only). The client sends "REQUEST" (7 bytes, no terminator) on
every pass, also before each read of a reply still arriving; the server
answers a request with its next reply (in turn), and ignores the requests
that came while it waited to answer and those the client sent while it
read the reply. Replies are
"0000startPASS#...stop" or "0000startFAIL#stop", optionally with
"#BMP#<length>#" and a bitmap before "stop" (the test builds them).

After its last reply the server starts again at the first, or with
once=True answers no more.

Fault modes: silent (no answer), delay (seconds before each answer), split
(one byte per send), split_at (each reply in two sends, the second after a
pause), close_after (closes after that many bytes of a connection; a list:
one value per connection in turn). It prints "LISTENING" once it accepts
connections and "CONNECTED" / "CLOSED" for each client (flushed). With echo
it also prints "REQUEST" per request and "REPLY <n>" after each reply sent.
Nothing else is printed per reply: the client asks on every read, so the
server answers thousands of replies in a test, and a test that does not
read the lines would fill the pipe and stop the server in the middle of
its replies.
"""

import socket
import sys
import time

from loopback_peer import LoopbackPeer, say

# The most the client reads at a time (it sends a request before each read).
CLIENT_READ = 8192


class BinPickingServer(LoopbackPeer):
    def __init__(self, port, replies=(), silent=False, delay=0.0, split=False, split_at=None, close_after=None,
                 echo=False, once=False):
        super().__init__(port, split, close_after)
        self.replies = list(replies)
        self.silent = silent
        self.delay = delay
        self.split_at = split_at
        self.echo = echo
        self.once = once
        self.next_reply = 0

    def handle(self, conn):
        pending = b""
        # Requests the client sends while it still reads the last reply: it
        # asks before each read of at most CLIENT_READ bytes, so a long reply
        # brings one request per further read. Answering those would queue
        # reply behind reply until both sides' buffers are full.
        owed = 0
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                return
            pending += chunk
            count = pending.count(b"REQUEST")
            if count == 0:
                continue
            if self.echo:
                for _ in range(count):
                    say("REQUEST")
            pending = pending[pending.rfind(b"REQUEST") + 7:]
            if count <= owed:
                owed -= count
                continue
            owed = 0
            if self.silent or not self.replies or (self.once and self.next_reply >= len(self.replies)):
                continue
            if self.delay:
                time.sleep(self.delay)
                # Requests that came while waiting are answered by this reply.
                conn.setblocking(False)
                try:
                    while conn.recv(65536):
                        pass
                except BlockingIOError:
                    pass
                conn.setblocking(True)
                pending = b""
            reply = self.replies[self.next_reply % len(self.replies)]
            self.next_reply += 1
            if self.split_at is not None:
                self.send(conn, reply[:self.split_at])
                time.sleep(0.05)
                self.send(conn, reply[self.split_at:])
            else:
                self.send(conn, reply)
            if self.echo:
                say("REPLY %d" % (self.next_reply - 1))
            owed = -(-len(reply) // CLIENT_READ) - 1


def main(args):
    # python3 binpicking_server.py <port>: a PASS reply to every request.
    BinPickingServer(int(args[0]), replies=[b"0000startPASS#1.0#2#3#4#5#6.5#7.0stop"]).serve()


if __name__ == "__main__":
    main(sys.argv[1:])
