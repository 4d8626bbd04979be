#!/usr/bin/env python3
"""A short run of the motion storm against the controller process itself, in
simulation on a temporary copy of the bundled demo, over its own sockets: a
CRI client, a Modbus TCP client and a position-interface client, written from
the protocol texts. A seeded random sequence of what users do: programs of
joint moves and lines (blended, out and back) started, paused, continued and
stopped, the override changed by CRI and by Modbus, Modbus starts and stops,
a jog held and let go, a move-to, a stream from rest at 50 to 250 frames a
second that leaves without a word. Every cycle's set-point is judged from the
controller's own position log (keyboard command "poslog start") against the
robot file's joint limits; every request gets its reply; every program start
has exactly one end event. Python standard library only.

    storm_session.py --binary <zorvan> [--seed N]
"""

import os
import random
import re
import socket
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import operator_session as op  # noqa: E402  (its controller, client and checks)

CYCLE_S = 0.004
HOME = [0, -20, 30, 0, 45, 0]


class Controller(op.Controller):
    """The controller with a pipe on its standard input (the keyboard)."""

    def __init__(self, command, folder, env):
        super().__init__(command, folder, env, stdin=subprocess.PIPE)

    def key(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()


class Modbus:
    """Modbus TCP requests, one at a time: a response (or an exception
    response) to each, else None."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.transaction = 0

    def request(self, pdu):
        self.transaction = (self.transaction + 1) & 0xFFFF
        self.sock.sendall(struct.pack(">HHHB", self.transaction, 0, len(pdu) + 1, 1) + pdu)
        head = self._read(7)
        if head is None:
            return None
        _, _, length, _ = struct.unpack(">HHHB", head)
        return self._read(length - 1)

    def _read(self, count):
        data = b""
        while len(data) < count:
            try:
                chunk = self.sock.recv(count - len(data))
            except OSError:
                return None
            if not chunk:
                return None
            data += chunk
        return data

    def coil(self, address):
        """A rising edge: on, then off."""
        return all(self.request(struct.pack(">BHH", 5, address, value)) is not None for value in (0xFF00, 0))

    def register(self, address, value):
        return self.request(struct.pack(">BHH", 6, address, value)) is not None


class Stream:
    """A position-interface client: one frame, its answer."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def send(self, joints):
        body = "Pos J " + " ".join("%.5f" % a for a in joints)
        self.sock.sendall(("MSGSTART %s MSGEND" % body).encode())
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            for match in re.finditer(rb"MSGSTART (.*?) MSGEND", self.buffer):
                answer = match.group(1).decode()
                if not answer.startswith("Pos "):
                    self.buffer = self.buffer[match.end():]
                    return answer
            self.buffer = self.buffer[self.buffer.rfind(b"MSGSTART"):] if b"MSGSTART" in self.buffer else b""
            try:
                self.buffer += self.sock.recv(65536)
            except OSError:
                return None
        return None

    def close(self):
        self.sock.close()


def limits(run_dir):
    robot = ET.parse(os.path.join(run_dir, "Data", "Robots", "Arms", "C6", "C6.xml")).getroot()
    vel = robot.find("JointVelocities").attrib
    acc = robot.find("JointAccelerations").attrib
    return [float(vel["A%d" % (j + 1)]) for j in range(6)], [float(acc["A%d" % (j + 1)]) for j in range(6)]


def position_rows(path):
    """The rows of the position log as numbers (41 a cycle; the decimal
    comma read as a point)."""
    rows = []
    with open(path) as lines:
        for line in lines:
            fields = line.strip().replace(",", ".").split(";")
            try:
                if len(fields) >= 41:
                    rows.append([float(f) for f in fields])
            except ValueError:
                pass  # the header
    return rows


def judge(rows, vel, acc):
    """The first violations among the logged set-points (A1..A6 at columns
    11, 13, .. 21), cycle by cycle."""
    found = []
    for i in range(1, len(rows)):
        for j in range(6):
            p = [rows[k][11 + 2 * j] for k in range(max(0, i - 2), i + 1)]
            v = abs(p[-1] - p[-2]) / CYCLE_S
            if v > vel[j] * 1.001:
                found.append("row %d A%d velocity %.1f > %.1f" % (i, j + 1, v, vel[j]))
            if len(p) == 3:
                a = abs(p[2] - 2 * p[1] + p[0]) / CYCLE_S ** 2
                if a > acc[j] * 1.02 + 2e-4 / CYCLE_S ** 2:
                    found.append("row %d A%d acceleration %.0f > %.0f" % (i, j + 1, a, acc[j]))
    return found[:5]


def program(rng, name, run_dir):
    """Joint moves near home and one move out and back, blended."""
    lines = []
    for nr in range(1, 2 + rng.randrange(4)):
        target = [h + rng.uniform(-12, 12) for h in HOME]
        smooth = rng.choice([0, 0, 30, 80])
        lines.append('<Joint Nr="%d" AbortCondition="false" %s velPercent="%d" acc="100" smooth="%d"/>' %
                     (nr, " ".join('a%d="%.3f"' % (j + 1, a) for j, a in enumerate(target)),
                      rng.randrange(30, 101), smooth))
    lines.append('<Joint Nr="%d" AbortCondition="false" %s velPercent="100" acc="100" smooth="0"/>' %
                 (len(lines) + 1, " ".join('a%d="%g"' % (j + 1, a) for j, a in enumerate(HOME))))
    with open(os.path.join(run_dir, "Data", "Programs", name), "w") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<Program>\n%s\n</Program>\n' % "\n".join(lines))


def wait_log(controller, text, since, timeout):
    """Whether a log line from index since on holds text, within timeout."""
    deadline = time.monotonic() + timeout
    while True:
        with controller.lock:
            if any(text in line for line in controller.lines[since:]):
                return True
        if time.monotonic() >= deadline or controller.process.poll() is not None:
            return False
        time.sleep(0.05)


def log_mark(controller):
    with controller.lock:
        return len(controller.lines)


def wait_rest(a, timeout=30):
    """Whether the arm comes to rest within timeout: its set-points the same
    in every STATUS line for a quarter of a second."""
    deadline = time.monotonic() + timeout
    last, still_since = None, None
    while time.monotonic() < deadline and a.open:
        status = a.status()
        if status is None:
            continue
        at = status.index("POSJOINTSETPOINT") + 1
        here, now = status[at:at + 9], time.monotonic()
        if here != last:
            last, still_since = here, now
        elif now - still_since >= 0.25:
            return True
    return False


def storm(checks, rng, a, modbus, port, run_dir, controller):
    def cmd(body):
        reply = a.command(body, 30)
        checks.check("reply to CMD %s" % body.split()[0], reply is not None)
        return reply

    def ended(p):
        return p.startswith("EXECEND") or p.startswith("EXECERROR")

    # Where each program start's frames begin: its end events are counted
    # once the storm is over, each up to the next start (a late second end
    # shows there).
    starts = []

    # The random sleeps below are the moments a user acts at; every wait
    # for something the controller does waits for that event itself.
    for step in range(10):
        kind = rng.choice(["program", "program", "modbus", "jog", "moveto", "stream"])
        if kind in ("program", "modbus"):
            name = "Storm%d.xml" % step
            program(rng, name, run_dir)
            loading = a.mark()
            cmd("LoadProgram " + name)
            checks.check("RUNSTATE MAIN names " + name,
                         a.wait(lambda p, i: p.startswith("RUNSTATE MAIN %s " % name), 20, loading) is not None)
            start = a.mark()
            starts.append(start)
            if kind == "modbus":
                checks.check("Modbus override answered", modbus.register(187, rng.choice([2500, 5000, 10000])))
                checks.check("Modbus start answered", modbus.coil(122))
            else:
                cmd("Override %d" % rng.choice([30, 60, 100]))
                cmd("StartProgram")
            time.sleep(rng.uniform(0.2, 1.5))
            what = rng.choice(["override", "pause", "stop", "modbus stop", "run"])
            if what == "override":
                cmd("Override %d" % rng.choice([10, 50, 100]))
            elif what == "pause":
                cmd("PauseProgram")
                time.sleep(rng.uniform(0.2, 1.0))
                cmd("StartProgram")
            elif what == "stop":
                cmd("StopProgram")
            elif what == "modbus stop":
                checks.check("Modbus stop answered", modbus.coil(124))
            checks.check("the program ends", a.wait(lambda p, i: ended(p), 60, start) is not None)
            cmd("Override 100")
        elif kind == "jog":
            cmd("MotionTypeJoint")
            a.jog = [0.0] * 9
            a.jog[rng.randrange(6)] = rng.choice([-100, -50, 50, 100])
            time.sleep(rng.uniform(0.3, 1.2))
            a.jog = [0.0] * 9
            checks.check("the arm comes to rest after the jog", wait_rest(a))
        elif kind == "moveto":
            start = a.mark()
            target = " ".join("%.3f" % (h + rng.uniform(-10, 10)) for h in HOME)
            cmd("Move Joint %s 0 0 0 %d -1" % (target, rng.randrange(20, 101)))
            end = a.wait(lambda p, i: p.startswith("MOVETOEXECEND") or p.startswith("MOVETOEXECERROR"), 30, start)
            checks.check("the move-to ends", end is not None)
        else:
            connecting = log_mark(controller)
            stream = Stream(port + 20)
            checks.check("the position interface accepts the client",
                         wait_log(controller, "Position Interface: Client accepted", connecting, 10))
            cmd("UsePositionInterface true")
            rate = rng.randrange(50, 251)
            joint = rng.randrange(6)
            status = a.status()
            here = [float(status[status.index("POSJOINTSETPOINT") + 1 + j]) for j in range(6)]
            per_frame = rng.choice([-1, 1]) * rng.uniform(0.2, 0.8) * [45, 45, 45, 60, 60, 60][joint] / rate
            answers = []
            for k in range(int(rate * rng.uniform(0.5, 1.5))):
                here[joint] += per_frame
                answers.append(stream.send(here))
                time.sleep(1.0 / rate)
            stream.close()  # it leaves without a word
            checks.check("every stream frame answered", None not in answers)
            checks.check("a stream from rest at %d frames/s followed" % rate,
                         answers.count("OK") >= len(answers) - 1, "%s" % sorted(set(answers)))
            checks.check("the interface lets go when its client leaves", wait_released(a))
            checks.check("the arm comes to rest after the stream", wait_rest(a))
            cmd("UsePositionInterface false")

    a.command("StopProgram", 30)
    checks.check("the arm comes to rest at the end", wait_rest(a))
    for k, start in enumerate(starts):
        frames = a.since(start)[:starts[k + 1] - start] if k + 1 < len(starts) else a.since(start)
        ends = [p for _, _, p in frames if ended(p)]
        checks.check("one end event for the start", len(ends) == 1, "%s" % ends)


def wait_released(a, timeout=10):
    """Whether the position interface is no longer the arm's source within
    timeout (CMD PositionInterface <port> <started> <in use>)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        state = a.ask("CMD GetPositionInterface", "CMD PositionInterface ", 5)
        if state is not None and state.split()[-1] == "false":
            return True
        time.sleep(0.05)
    return False


def main():
    options, checks, run_dir = op.scratch_session(__doc__, "zorvan-storm-")
    seed = int(os.environ.get("ZORVAN_STORM_SEED", "7"))
    port = op.free_port()
    modbus_port = op.free_port()
    project = os.path.join(run_dir, "Data", "Projects", "Corvane.prj")
    with open(project) as text:
        content = text.read()
    content = re.sub(r'<ModbusServer Active="False"([^>]*) Port="\d+"', r'<ModbusServer Active="True"\1 Port="%d"'
                     % modbus_port, content)
    content = content.replace('<PositionInterface Enabled="False"/>', '<PositionInterface Enabled="True"/>')
    with open(project, "w") as text:
        text.write(content)
    command = [os.path.abspath(options.binary)] + op.run_sh_arguments(options.source) + ["--port", str(port)]
    controller = Controller(command, run_dir, dict(os.environ))
    try:
        deadline = time.monotonic() + 60
        while not (op.listening(port) and op.listening(port + 20) and op.listening(modbus_port)) and \
                controller.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        if checks.check("the controller listens for CRI, Modbus and the position interface",
                        op.listening(port) and op.listening(port + 20) and op.listening(modbus_port)):
            a = op.Client(port, "A")
            checks.check("A is active", a.wait(lambda p, i: p == "CMD Active true", 10) is not None)
            modbus = Modbus(modbus_port)
            a.command("Enable", 30)
            controller.key("poslog start")
            log = os.path.join(run_dir, "positionLog.csv")
            deadline = time.monotonic() + 10
            while not os.path.exists(log) and time.monotonic() < deadline:
                time.sleep(0.1)
            checks.check("the position log is written", os.path.exists(log))
            storm(checks, random.Random(seed), a, modbus, port, run_dir, controller)
            stopping = log_mark(controller)
            controller.key("poslog stop")
            # Every row is flushed as it is written; the close comes last.
            checks.check("the position log is closed",
                         wait_log(controller, "CSVLogger: Closing file", stopping, 10))
            rows = position_rows(log)
            vel, acc = limits(run_dir)
            checks.check("the position log holds the run (%d cycles)" % len(rows), len(rows) > 1000)
            violations = judge(rows, vel, acc)
            checks.check("every logged set-point within the joints' limits", not violations, "; ".join(violations))
            # The Modbus override writes ask for the project's save.
            logged = ""
            for name in sorted(os.listdir(run_dir)):
                if re.fullmatch(r"log\d\d\.txt", name):
                    with open(os.path.join(run_dir, name), errors="replace") as lines:
                        logged += lines.read()
            checks.check("what Modbus changes is saved with the project", "Could not save project" not in logged)
    except Exception as error:
        checks.check("the session ran to its end", False, "%s: %s" % (type(error).__name__, error))
    finally:
        controller.end()
        if checks.failed:
            controller.show_events_tail(60)
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
