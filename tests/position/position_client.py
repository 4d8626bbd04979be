# A position-interface client for the tests, on the standard library only.
# The tests run short scenarios with it through /usr/bin/python3 and read
# what it prints.
#
# Frames are "MSGSTART " + body + " MSGEND". Bodies beginning with "Pos "
# are publications of the robot's position; all others are replies. Every
# frame received is checked: a publication must carry "J" and six numbers,
# "E" and three, "C" and six (each read by float), a reply must be one of
# the reply texts (a refusal names the joint too fast: "ERROR VELOCITY A1"
# .. "E3"). Anything else (a cut or mixed frame) goes to `bad`.

import select
import socket
import time

START = b"MSGSTART "
END = b" MSGEND"
REPLIES = ("OK", "ERROR FORMAT", "ERROR UNKNOWN", "ERROR REACH") + tuple(
    "ERROR VELOCITY %s%d" % (group, n) for group, count in (("A", 6), ("E", 3)) for n in range(1, count + 1))


def frame(body):
    return "MSGSTART " + body + " MSGEND"


def publication_values(body):
    """The fifteen values of a publication body, or None when malformed."""
    tokens = body.split(" ")
    if len(tokens) != 19 or tokens[0] != "Pos" or tokens[1] != "J" or tokens[8] != "E" or tokens[12] != "C":
        return None
    try:
        return [float(t) for t in tokens[2:8] + tokens[9:12] + tokens[13:19]]
    except ValueError:
        return None


class Client:
    def __init__(self, port, rcvbuf=None, timeout=2.0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.buffer = b""
        self.replies_received = []
        self.publications_received = []  # (monotonic time, body)
        self.bad = []
        self.eof = False
        self.bytes_received = 0

    # ---- sending ----
    def send(self, text):
        self.sock.setblocking(True)
        self.sock.sendall(text.encode("latin-1"))
        self.sock.setblocking(False)

    def send_bytewise(self, text, pause=0.002):
        for b in text.encode("latin-1"):
            self.sock.setblocking(True)
            self.sock.sendall(bytes([b]))
            self.sock.setblocking(False)
            time.sleep(pause)

    def shutdown_write(self):
        self.sock.shutdown(socket.SHUT_WR)

    def close(self):
        self.sock.close()

    # ---- receiving ----
    def pump(self, timeout):
        """Reads what arrives within timeout (returns earlier on data)."""
        if self.eof:
            return
        ready, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not ready:
            return
        while True:
            try:
                data = self.sock.recv(4096)
            except BlockingIOError:
                break
            except ConnectionResetError:
                self.eof = True
                break
            if not data:
                self.eof = True
                break
            self.bytes_received += len(data)
            self.buffer += data
        self._split(time.monotonic())

    def _split(self, now):
        while self.buffer:
            if not self.buffer.startswith(START[: len(self.buffer)]):
                cut = self.buffer.find(START)
                cut = len(self.buffer) if cut < 0 else cut
                self.bad.append(self.buffer[:cut].decode("latin-1"))
                self.buffer = self.buffer[cut:]
                continue
            end = self.buffer.find(END)
            if end < 0:
                return
            body = self.buffer[len(START):end].decode("latin-1")
            self.buffer = self.buffer[end + len(END):]
            if body.startswith("Pos "):
                if publication_values(body) is None:
                    self.bad.append(body)
                else:
                    self.publications_received.append((now, body))
            elif body in REPLIES:
                self.replies_received.append(body)
            else:
                self.bad.append(body)

    def _wait(self, done, timeout):
        deadline = time.monotonic() + timeout
        while not done() and not self.eof:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.pump(left)
        return done()

    def replies(self, count, timeout=3.0):
        """The next count replies (fewer when they do not come in time)."""
        self._wait(lambda: len(self.replies_received) >= count, timeout)
        taken, self.replies_received = self.replies_received[:count], self.replies_received[count:]
        return taken

    def replies_until(self, marker, timeout=3.0):
        """Every reply up to the one equal to marker, marker excluded; a sync
        frame the server answers with marker closes a scenario."""
        self._wait(lambda: marker in self.replies_received, timeout)
        if marker not in self.replies_received:
            return self.replies_received + ["<no " + marker + ">"]
        at = self.replies_received.index(marker)
        taken = self.replies_received[:at]
        self.replies_received = self.replies_received[at + 1:]
        return taken

    def publications(self, count, timeout=3.0):
        self._wait(lambda: len(self.publications_received) >= count, timeout)
        taken = self.publications_received[:count]
        self.publications_received = self.publications_received[count:]
        return taken

    def closed(self, timeout=3.0):
        """True when the server ends the connection within timeout."""
        return self._wait(lambda: self.eof, timeout)


def connect_when_free(port, attempts=40, pause=0.05):
    """A client the server keeps: refused clients are closed at once, so
    retry until one stays open for a moment."""
    for _ in range(attempts):
        c = Client(port)
        c.pump(0.1)
        if not c.eof:
            return c
        c.close()
        time.sleep(pause)
    raise RuntimeError("server kept refusing")


def stepped_sine_then_jump(c, amp, rest="", freq=0.5, period=0.010):
    """Streams A1 as a sine in step with a test that runs the control cycle
    on its own clock. Each line on standard input is one command, and its
    last word is the A1 that the test's latest cycle commanded, as a
    publication writes it: that publication is awaited first, so every
    command also checks that the cycles reach the client.
    "frame K SHOWN": sends the sine's frame K (A1 at K * period), waits for
    its reply "OK" and prints "sent K VALUE". "jump SHOWN": sends A1 = 90,
    waits for its refusal "ERROR VELOCITY A1" and prints "jumped". "end
    SHOWN": prints "publications N bad M" and closes the connection."""
    import math
    import sys

    def await_shown(shown, timeout=20.0):
        deadline = time.monotonic() + timeout
        while not c.publications_received or c.publications_received[-1][1].split(" ")[2] != shown:
            if c.eof or time.monotonic() > deadline:
                raise RuntimeError("no publication of A1 = %s" % shown)
            c.pump(deadline - time.monotonic())

    def send_and_confirm(body, expected="OK"):
        c.send(frame(body))
        replies = c.replies(1, timeout=20.0)
        if replies != [expected]:
            raise RuntimeError("reply %s to %s" % (replies, body))

    for line in sys.stdin:
        words = line.split()
        await_shown(words[-1])
        if words[0] == "frame":
            k = int(words[1])
            value = amp * math.sin(2 * math.pi * freq * k * period)
            send_and_confirm("Pos J %.6f" % value + rest)
            print("sent %d %.6f" % (k, value), flush=True)
        elif words[0] == "jump":
            send_and_confirm("Pos J 90" + rest, "ERROR VELOCITY A1")
            print("jumped", flush=True)
        elif words[0] == "end":
            print("publications %d bad %d" % (len(c.publications_received), len(c.bad)), flush=True)
            break
    c.close()
