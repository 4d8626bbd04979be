"""An ifm O2D smart camera on loopback for the driver's tests (standard
library only). It takes framed requests "<ticket>L<9-digit length>\\r\\n"
followed by the content "<ticket><command>\\r\\n", prints each as a line
"REQ <ticket><command>" and "RAW <hex of the whole request>" (flushed), and
answers as the camera does:

- "1001V?" (keep-alive): "1001*\\r\\n";
- "1003G?" / "1003D?" (device information):
  "1003IFM ELECTRONIC\\t<model>\\t<serial>\\r\\n";
- "1002I?" / "1002I01?" (picture data): the framed echo
  "1002L<length>\\r\\n", then "1002", the picture length as nine digits and
  the picture bytes (nothing without a picture);
- "1000t" (trigger): the next of its result messages (ticket 0000), in turn.

Fault modes: silent (answers nothing), split (one byte per send),
close_after (closes after that many bytes of a connection), on_connect
(bytes sent as soon as a client connects: garbage, NUL bytes, a declared
length never completed ...). close_after and on_connect may be lists: one
value per connection in turn (None or b"" past the end). It prints "LISTENING" once it accepts connections and
"CONNECTED" / "CLOSED" for each client.
"""

import sys

from loopback_peer import LoopbackPeer, say


class SmartCamera(LoopbackPeer):
    def __init__(self, port, model="O2D500", results=(), picture=None, split=False, close_after=None,
                 silent=False, on_connect=b"", results_on_connect=0):
        super().__init__(port, split, close_after)
        self.model = model
        self.results = list(results)
        self.picture = picture
        self.silent = silent
        self.on_connect = on_connect
        self.results_on_connect = results_on_connect
        self.next_result = 0

    def send_result(self, conn):
        if not self.results:
            return
        message = self.results[self.next_result % len(self.results)]
        self.next_result += 1
        self.send(conn, message)

    def answer(self, conn, ticket, command):
        if self.silent:
            return
        if ticket == b"1001":
            self.send(conn, b"1001*\r\n")
        elif ticket == b"1003":
            self.send(conn, b"1003IFM ELECTRONIC\t" + self.model.encode() + b"\tSN123456\r\n")
        elif ticket == b"1002":
            if self.picture is not None:
                content = b"1002" + b"%09d" % len(self.picture) + self.picture
                self.send(conn, b"1002L%09d\r\n" % len(content) + content)
        elif ticket == b"1000" and command == b"t":
            self.send_result(conn)

    def handle(self, conn):
        on_connect = self.current(self.on_connect, b"")
        if on_connect:
            self.send(conn, on_connect)
        for _ in range(self.results_on_connect):
            self.send_result(conn)
        data = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
            while True:
                if len(data) < 16:
                    break
                header_end = data.find(b"\r\n")
                if header_end != 14 or data[4:5] != b"L":
                    say("BAD " + data.hex())
                    data = b""
                    break
                length = int(data[5:14])
                if len(data) < 16 + length:
                    break
                raw = data[:16 + length]
                content = data[16:16 + length]
                data = data[16 + length:]
                say("RAW " + raw.hex())
                say("REQ " + content.rstrip(b"\r\n").decode("latin-1"))
                self.answer(conn, content[:4], content[4:].rstrip(b"\r\n"))


def main(args):
    # python3 smart_camera_emulator.py <port>: a 500-series camera without results.
    SmartCamera(int(args[0])).serve()


if __name__ == "__main__":
    main(sys.argv[1:])
