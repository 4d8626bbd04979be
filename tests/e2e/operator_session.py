#!/usr/bin/env python3
"""An operator's session over CRI, end to end, against the controller in
simulation on a temporary copy of the bundled demo.

    operator_session.py                  starts it the way an operator does:
                                         ZORVAN_RUN_DIR=<copy> scripts/run.sh --port <port>
    operator_session.py --binary <zorvan>
                                         starts that binary in the copy with the
                                         arguments scripts/run.sh passes (the
                                         test suite's way)

Client A (first, active) and client B (second, passive) follow an operator's
day: the start burst and the cyclic status, B's commands ignored, enabling and
referencing, jogging A1, uploading, loading and running a program of three
motions, the override, a persistent variable, a user frame; then SIGTERM, the
ordered shutdown, and the files it leaves. Every check prints PASS or FAIL;
the exit status is 1 when one failed. Python standard library only.
"""

import argparse
import base64
import os
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

PROGRAM = """<?xml version="1.0" encoding="UTF-8"?>
<Program>
  <Header Software="V902-15-003"/>
  <Joint Nr="1" AbortCondition="false" a1="0" a2="-20" a3="30" a4="0" a5="45" a6="0" velPercent="100"/>
  <Joint Nr="2" AbortCondition="false" a1="4" a2="-18" a3="30" a4="0" a5="45" a6="0" velPercent="100"/>
  <Joint Nr="3" AbortCondition="false" a1="0" a2="-20" a3="30" a4="0" a5="45" a6="0" velPercent="100"/>
</Program>
"""
PROGRAM_NAME = "E2EThree.xml"

SHUTDOWN_ORDER = ["SIGTERM received.", "Zorvan: Exiting...", "Software shutdown...",
                  "RobotMaster: Resetting Joints", "Shutdown complete"]


# ---- Checks -------------------------------------------------------------------------------

# Keyword groups this build may not have yet (--missing): their checks are
# reported as SKIP, and what depends on them is set up another way.
GROUPS = {
    "robot-control": "CMD Enable, ReferenceAllJoints, GetReferencingInfo, MotionTypeJoint, "
                     "ProgramReplayMode, Override",
    "file-transfer": "CMD UploadFileInit, UploadFileChunk, UploadFileFinish",
}


class Checks:
    def __init__(self, missing=()):
        self.failed = []
        self.skipped = []
        self.missing = set(missing)

    def has(self, group):
        return group not in self.missing

    def skip(self, name, group):
        print("SKIP  %s  (not built yet: %s)" % (name, GROUPS[group]), flush=True)
        self.skipped.append(name)

    def check(self, name, ok, detail=""):
        print("%s  %s%s" % ("PASS" if ok else "FAIL", name, "" if ok or not detail else "  (%s)" % detail),
              flush=True)
        if not ok:
            self.failed.append(name)
        return ok

    def verdict(self):
        """Prints what was skipped and what failed; returns the exit status.
        Every controller the session started is judged too: the set-point
        monitor logs each step it kept from the drives as an ERROR line
        beginning "Set-point monitor:", a fault of a motion source."""
        for controller in Controller.started:
            lines = controller.monitor_lines()
            self.check("the set-point monitor never acted", not lines, lines[0] if lines else "")
        if self.skipped:
            print("%d check(s) skipped: %s" % (len(self.skipped), ", ".join(self.skipped)))
        if self.failed:
            print("%d check(s) failed: %s" % (len(self.failed), ", ".join(self.failed)))
        else:
            print("all checks that ran passed" if self.skipped else "all checks passed")
        return 1 if self.failed else 0


# ---- The controller -----------------------------------------------------------------------

def run_sh_arguments(source):
    """The controller arguments scripts/run.sh passes before the caller's own."""
    with open(os.path.join(source, "scripts", "run.sh")) as script:
        for line in script:
            match = re.match(r'\s*exec\s+"\$build/app/zorvan"\s+(.*)$', line)
            if match:
                return [word for word in shlex.split(match.group(1)) if word != "$@"]
    raise RuntimeError("scripts/run.sh: no exec line of the controller")


def port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def free_port():
    """A free port whose neighbour 20 above (the position interface) is free too."""
    for _ in range(200):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            probe.bind(("0.0.0.0", 0))
            port = probe.getsockname()[1]
        if port < 65000 and port_free(port + 20):
            return port
    raise RuntimeError("no free port")


def listening(port):
    """Whether a socket listens on the port (read from /proc, without connecting:
    a probe connection would take the active role)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as entries:
                next(entries)
                for entry in entries:
                    fields = entry.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            pass
    return False


class Controller:
    # Every controller of the session, for Checks.verdict.
    started = []

    def __init__(self, command, folder, env, stdin=subprocess.DEVNULL):
        Controller.started.append(self)
        self.lines = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, stdin=stdin)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def log(self):
        """The log lines without their time stamp."""
        with self.lock:
            return [line.split("\t", 1)[1] if "\t" in line else line for line in self.lines]

    def monitor_lines(self):
        """The set-point monitor's ERROR lines: steps a motion source made
        beyond a joint's limit, which the monitor kept from the drives."""
        with self.lock:
            return [line for line in self.lines if "Set-point monitor:" in line]

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def show_tail(self, count, leave_out=lambda line: False):
        """Prints the last count log lines (after a failure)."""
        print("---- controller log (last %d lines)" % count)
        print("\n".join([line for line in self.log() if not leave_out(line)][-count:]))

    # Lines the running cycle logs over and over; a failed program session
    # needs the lines between them.
    CYCLE_NOISE = ("INFO:\tPos:", "INFO:\tTemps", "INFO:\tError Codes", "INFO:\tRobotThread", "INFO:\tRef State")

    def show_events_tail(self, count):
        """Prints the last count log lines that are not the cycle's own."""
        self.show_tail(count, lambda line: "Timer:" in line or line.startswith(self.CYCLE_NOISE))


def scratch_session(description, prefix):
    """What a session that starts the controller on a copy of Data/ needs:
    its options (--binary, --source), its checks and the run folder."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True, help="the controller binary")
    parser.add_argument("--source", default=SOURCE, help="the repository (Data/, scripts/run.sh)")
    options = parser.parse_args()
    run_dir = tempfile.mkdtemp(prefix=prefix)
    shutil.copytree(os.path.join(options.source, "Data"), os.path.join(run_dir, "Data"))
    return options, Checks(), run_dir


# ---- A CRI client -------------------------------------------------------------------------

class Client:
    def __init__(self, port, name):
        self.name = name
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(None)
        self.frames = []  # (monotonic time, id, payload)
        self.cond = threading.Condition()
        self.send_lock = threading.Lock()
        self.jog = [0.0] * 9
        self.next_id = 100
        self.open = True
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._alive, daemon=True).start()

    def _read(self):
        buffer = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self.cond:
                    self.open = False
                    self.cond.notify_all()
                return
            now = time.monotonic()
            with self.cond:
                buffer = self._take_frames(buffer + chunk, now)
                self.cond.notify_all()

    def _take_frames(self, buffer, now):
        """Appends the whole frames in buffer to self.frames
        (under self.cond); returns the bytes left for the next read."""
        *lines, rest = buffer.split(b"\n")
        for line in lines:
            text = line.decode("utf-8", "replace")
            match = re.match(r"CRISTART (-?\d+) (.*) CRIEND$", text)
            if match:
                self.frames.append((now, int(match.group(1)), match.group(2)))
        return rest

    def _alive(self):
        """ALIVEJOG with the current jog values every 100 ms: the watchdog's
        food and the jog of the active client."""
        while self.open:
            values = " ".join("%g" % value for value in self.jog)
            try:
                self.send_raw("CRISTART 1 ALIVEJOG %s CRIEND" % values)
            except OSError:
                return
            time.sleep(0.1)

    def send_raw(self, text):
        with self.send_lock:
            self.sock.sendall(text.encode("ascii"))

    def send(self, body):
        self.next_id += 1
        self.send_raw("CRISTART %d %s CRIEND" % (self.next_id, body))
        return self.next_id

    def mark(self):
        with self.cond:
            return len(self.frames)

    def wait(self, predicate, timeout, since=0):
        """The first frame from index since on that satisfies predicate(payload,
        id), or None."""
        deadline = time.monotonic() + timeout
        with self.cond:
            index = since
            while True:
                while index < len(self.frames):
                    frame = self.frames[index]
                    index += 1
                    if predicate(frame[2], frame[1]):
                        return frame
                left = deadline - time.monotonic()
                if left <= 0 or not self.open:
                    return None
                self.cond.wait(left)

    def since(self, start):
        with self.cond:
            return list(self.frames[start:])

    def command(self, body, timeout=10.0):
        """CMD request; the CMDACK or CMDERROR payload, or None."""
        start = self.mark()
        request = self.send("CMD " + body)
        # The reply carries the request id in its text, not in its frame.
        frame = self.wait(lambda p, i: p == "CMDACK %d" % request or p.startswith("CMDERROR %d " % request),
                          timeout, start)
        return frame[2] if frame else None

    def ask(self, body, prefix, timeout=5.0):
        """A request answered by a message beginning with prefix; its payload or None."""
        start = self.mark()
        self.send(body)
        frame = self.wait(lambda p, i: p.startswith(prefix), timeout, start)
        return frame[2] if frame else None

    def status(self, timeout=2.0):
        """Tokens of the next STATUS line."""
        frame = self.wait(lambda p, i: p.startswith("STATUS "), timeout, self.mark())
        return frame[2].split() if frame else None

    def close(self):
        self.open = False
        try:
            self.sock.close()
        except OSError:
            pass


def setpoint_a1(tokens):
    return float(tokens[tokens.index("POSJOINTSETPOINT") + 1])


def override(tokens):
    return float(tokens[tokens.index("OVERRIDE") + 1])


# ---- The session --------------------------------------------------------------------------

def session(checks, port, controller, run_dir):
    a = Client(port, "A")
    burst = a.wait(lambda p, i: p.startswith("STATUS "), 10)
    checks.check("A receives the start burst", burst is not None and
                 a.wait(lambda p, i: p.startswith("MESSAGE Configuration:"), 1) is not None)
    checks.check("A is active", a.wait(lambda p, i: p == "CMD Active true", 2) is not None)
    start = a.mark()
    time.sleep(1.0)
    stamps = [t for t, _, p in a.since(start) if p.startswith("STATUS ")]
    gaps = [later - earlier for earlier, later in zip(stamps, stamps[1:])]
    median = statistics.median(gaps) * 1000 if gaps else 0
    # 25 ms nominal; a loaded machine running the sanitizer build slips some.
    checks.check("STATUS about every 25 ms", 15 <= median <= 50, "median %.1f ms over %d" % (median, len(gaps)))

    b = Client(port, "B")
    checks.check("B is passive", b.wait(lambda p, i: p == "CMD Active false", 5) is not None)
    start_b = b.mark()
    request = b.send("CMD Enable")
    time.sleep(0.5)
    replies = [p for _, _, p in b.since(start_b) if p.split()[:2] in (["CMDACK", str(request)],
                                                                     ["CMDERROR", str(request)])]
    checks.check("B's CMD Enable gets no reply", not replies, str(replies))

    if checks.has("robot-control"):
        checks.check("A: Enable", a.command("Enable") == "CMDACK %d" % a.next_id)
        checks.check("A: ReferenceAllJoints", a.command("ReferenceAllJoints") == "CMDACK %d" % a.next_id)
        referenced = False
        info = None
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not referenced:
            info = a.ask("CMD GetReferencingInfo", "INFO ReferencingInfo ", 2)
            referenced = info is not None and info.split()[4:10] == ["1"] * 6
            if not referenced:
                time.sleep(0.2)
        checks.check("GetReferencingInfo: six joints referenced", referenced, str(info))
        checks.check("A: MotionTypeJoint", a.command("MotionTypeJoint") == "CMDACK %d" % a.next_id)
    else:
        # The demo starts enabled, referenced and in joint mode.
        for name in ("A: Enable", "A: ReferenceAllJoints", "GetReferencingInfo: six joints referenced",
                     "A: MotionTypeJoint"):
            checks.skip(name, "robot-control")
    first = a.status()
    start = a.mark()
    a.jog = [50.0] + [0.0] * 8
    time.sleep(1.0)
    a.jog = [0.0] * 9
    during = [setpoint_a1(p.split()) for _, _, p in a.since(start) if p.startswith("STATUS ")]
    time.sleep(0.5)
    settled = a.status()
    time.sleep(0.3)
    later = a.status()
    rose = first is not None and during and max(during) > setpoint_a1(first) + 0.1 and \
        all(y >= x - 0.005 for x, y in zip(during, during[1:]))
    checks.check("jogging A1 at 50: A1 rises", rose,
                 "from %s to %s" % (first and setpoint_a1(first), during and max(during)))
    checks.check("after the jog A1 stays", settled and later and
                 abs(setpoint_a1(settled) - setpoint_a1(later)) < 0.005 and
                 setpoint_a1(settled) >= max(during or [0]) - 0.005,
                 "%s then %s" % (settled and setpoint_a1(settled), later and setpoint_a1(later)))

    # The same jog from the passive client moves nothing.
    before = a.status()
    b.jog = [50.0] + [0.0] * 8
    time.sleep(0.6)
    b.jog = [0.0] * 9
    time.sleep(0.3)
    after = a.status()
    checks.check("B's ALIVEJOG moves nothing", before and after and
                 abs(setpoint_a1(after) - setpoint_a1(before)) < 0.005,
                 "A1 %s -> %s" % (before and setpoint_a1(before), after and setpoint_a1(after)))

    # The program of three motions, uploaded as one Base64 chunk.
    target = "Programs/" + PROGRAM_NAME
    data = base64.b64encode(PROGRAM.encode("ascii")).decode("ascii")
    path = os.path.join(run_dir, "Data", target)
    if checks.has("file-transfer"):
        uploaded = [a.command("UploadFileInit %s 1 1" % target), a.command("UploadFileChunk 0 " + data),
                    a.command("UploadFileFinish")]
        checks.check("A uploads the program", all(r is not None and r.startswith("CMDACK") for r in uploaded),
                     str(uploaded))
        checks.check("the uploaded file is byte-exact", os.path.exists(path) and
                     open(path, "rb").read() == PROGRAM.encode("ascii"))
    else:
        checks.skip("A uploads the program", "file-transfer")
        checks.skip("the uploaded file is byte-exact", "file-transfer")
        with open(path, "w") as program:
            program.write(PROGRAM)

    start = a.mark()
    checks.check("A: LoadProgram", a.command("LoadProgram " + PROGRAM_NAME) == "CMDACK %d" % a.next_id)
    loaded = a.wait(lambda p, i: p.startswith("RUNSTATE MAIN %s " % PROGRAM_NAME) and p.split()[4] == "3", 10, start)
    checks.check("RUNSTATE MAIN names the program with 3 commands", loaded is not None)
    # The demo starts in mode 0: through 1 and back, so that the change shows.
    for mode in ("1", "0") if checks.has("robot-control") else ():
        start = a.mark()
        checks.check("A: ProgramReplayMode " + mode,
                     a.command("ProgramReplayMode " + mode) == "CMDACK %d" % a.next_id)
        shown = a.wait(lambda p, i: p.startswith("RUNSTATE MAIN ") and p.split()[7] == mode, 5, start)
        checks.check("RUNSTATE MAIN shows replay mode " + mode, shown is not None)
    if not checks.has("robot-control"):
        checks.skip("A: ProgramReplayMode 1 and 0", "robot-control")

    start_a, start_b = a.mark(), b.mark()
    checks.check("A: StartProgram", a.command("StartProgram") == "CMDACK %d" % a.next_id)
    for client, start in ((a, start_a), (b, start_b)):
        ended = client.wait(lambda p, i: p.startswith("EXECEND "), 30, start)
        time.sleep(0.3)
        events = [p.split() for _, _, p in client.since(start) if p.startswith("EXEC")]
        acks = {e[1] for e in events if e[0] == "EXECACK" and e[3] == PROGRAM_NAME}
        ends = [e for e in events if e[0] == "EXECEND"]
        checks.check("%s receives EXECACK for each of the 3 commands" % client.name, ended is not None and
                     len(acks) == 3, str(sorted(acks)))
        checks.check("%s receives one EXECEND" % client.name, len(ends) == 1, str(ends))

    if checks.has("robot-control"):
        checks.check("A: Override 55", a.command("Override 55") == "CMDACK %d" % a.next_id)
        shown = a.wait(lambda p, i: p.startswith("STATUS ") and override(p.split()) == 55.0, 3, a.mark())
        checks.check("STATUS shows override 55", shown is not None)
    else:
        checks.skip("A: Override 55", "robot-control")

    checks.check("A: CreateNewVariable Number", a.command("CreateNewVariable Number") == "CMDACK %d" % a.next_id)
    checks.check("A: ChangeNumVariable unnamedvariable 7",
                 a.command("ChangeNumVariable unnamedvariable 7") == "CMDACK %d" % a.next_id)
    value = a.ask("VAR GetNrVariable unnamedvariable", "VAR")
    checks.check("the variable reads 7", value == "VARINFO ValueNrVariable unnamedvariable 7", str(value))

    # A user frame from the three taught points: the new list goes to the
    # active client only.
    for variable, x, y in (("#userframe-a", 300, 0), ("#userframe-b", 400, 0), ("#userframe-c", 300, 100)):
        a.send("VAR SetVariablePosCart %s %d %d 400 180 0 180 0 0 0" % (variable, x, y))
    start_b = b.mark()
    start = a.mark()
    defined = a.command("DefineUserFrame E2EFrame")
    listed = a.wait(lambda p, i: p.startswith("USERFRAMES ") and " e2eframe " in p, 2, start)
    checks.check("A: DefineUserFrame answers CMDACK with the new list", defined == "CMDACK %d" % a.next_id and
                 listed is not None, str(defined))
    time.sleep(0.3)
    checks.check("B gets no frame list it did not ask for",
                 not any(p.startswith("USERFRAMES") for _, _, p in b.since(start_b)))
    frames = b.ask("CMD RequestUserFrames", "USERFRAMES ")
    checks.check("B: RequestUserFrames lists the frame", frames is not None and " e2eframe " in frames)

    # The ordered shutdown.
    controller.process.send_signal(signal.SIGTERM)
    began = time.monotonic()
    try:
        status = controller.process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        status = None
    checks.check("SIGTERM ends the process within 5 s with status 0", status == 0,
                 "status %s after %.1f s" % (status, time.monotonic() - began))
    controller.reader.join(timeout=5)
    a.close()
    b.close()
    log = controller.log()
    positions = [next((n for n, line in enumerate(log) if line == "INFO:\t" + text), -1) for text in SHUTDOWN_ORDER]
    checks.check("shutdown log in order", -1 not in positions and positions == sorted(positions),
                 str(list(zip(SHUTDOWN_ORDER, positions))))

    try:
        stored = ET.parse(os.path.join(run_dir, "variableStorage.xml")).getroot().find("UserVariables")
        stored_value = stored.get("unnamedvariable") if stored is not None else None
    except (OSError, ET.ParseError) as error:
        stored_value = "unreadable: %s" % error
    checks.check("variableStorage.xml holds the variable as 7", stored_value is not None and
                 re.fullmatch(r"7(\.0*)?", stored_value) is not None, str(stored_value))
    if not checks.has("robot-control"):
        checks.skip("the project file holds Override 55", "robot-control")
        return
    try:
        program = ET.parse(os.path.join(run_dir, "Data", "Projects", "Corvane.prj")).getroot().find("Program")
        saved = program.get("Override") if program is not None else None
    except (OSError, ET.ParseError) as error:
        saved = "unreadable: %s" % error
    checks.check("the project file holds Override 55", saved is not None and
                 re.fullmatch(r"55(\.0*)?", saved) is not None, str(saved))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", help="the controller binary; default: start scripts/run.sh")
    parser.add_argument("--source", default=SOURCE, help="the repository (Data/, scripts/run.sh)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary run folder")
    parser.add_argument("--missing", default="", help="keyword groups not built yet, comma-separated: " +
                        ", ".join(GROUPS))
    options = parser.parse_args()
    missing = [group for group in options.missing.split(",") if group]
    unknown = [group for group in missing if group not in GROUPS]
    if unknown:
        parser.error("unknown group(s): " + ", ".join(unknown))

    checks = Checks(missing)
    port = free_port()
    run_dir = tempfile.mkdtemp(prefix="zorvan-e2e-")
    env = dict(os.environ)
    if options.binary:
        shutil.copytree(os.path.join(options.source, "Data"), os.path.join(run_dir, "Data"))
        command = [os.path.abspath(options.binary)] + run_sh_arguments(options.source) + ["--port", str(port)]
        start_limit = 60
    else:
        env["ZORVAN_RUN_DIR"] = run_dir
        command = [os.path.join(options.source, "scripts", "run.sh"), "--port", str(port)]
        start_limit = 1800  # run.sh sets up and builds first
    print("running %s in %s" % (" ".join(command), run_dir), flush=True)
    controller = Controller(command, run_dir, env)
    try:
        deadline = time.monotonic() + start_limit
        while not listening(port) and controller.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        if checks.check("the controller listens on port %d" % port, listening(port),
                        "exit status %s" % controller.process.poll()):
            session(checks, port, controller, run_dir)
    except Exception as error:  # a broken step is a failure with its reason, not a stack of follow-ups
        checks.check("the session ran to its end", False, "%s: %s" % (type(error).__name__, error))
    finally:
        controller.end()
        if checks.failed:
            controller.show_tail(60)
        if not options.keep:
            shutil.rmtree(run_dir, ignore_errors=True)
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
