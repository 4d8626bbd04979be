#!/usr/bin/env python3
"""The ordered shutdown while an operator jogs, end to end: the controller in
simulation on a temporary copy of the bundled demo, a CRI client jogging A1
at full speed and holding the key to the end. Each way of ending the process
(SIGTERM, SIGINT, SIGHUP, CRI's software shutdown and power-off request, the
console's "exit") brings the arm to rest before the drives are switched off,
and the process ends with status 0. The controller's own position log
(keyboard command "poslog start") shows it: its last cycles stand, in the
set-points and in the positions the drives report, and every logged cycle
is within the robot file's joint limits. Python standard library only.

    shutdown_session.py --binary <zorvan> [--source <repository>]
"""

import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import operator_session as op  # noqa: E402  (its controller, client and checks)
import storm_session as storm  # noqa: E402  (the keyboard's pipe, the limits and their judge)

# (name, how it is asked for, the line that says it was taken, the line the
# sequence ends with)
TRIGGERS = [
    ("SIGTERM", ("signal", signal.SIGTERM), "SIGTERM received.", "Shutdown complete"),
    ("SIGINT", ("signal", signal.SIGINT), "SIGINT received.", "Shutdown complete"),
    ("SIGHUP", ("signal", signal.SIGHUP), "SIGHUP received.", "Shutdown complete"),
    ("CRI software shutdown", ("cri", 99), "CRI-Server: Received software shutdown request", "Shutdown complete"),
    ("CRI power-off", ("cri", 100), "CRI-Server: Received system shutdown request",
     "System shutdown prevented due to simulation mode!"),
    ("console exit", ("key", "exit"), "Software shutdown...", "Shutdown complete"),
]

# Rows at the end of the position log that must stand, and what counts as
# moving there (degrees per cycle).
STANDING_ROWS = 3
STILL = 1e-4


def step(rows, i, column):
    return abs(rows[i][column] - rows[i - 1][column])


def a1_moving(a, timeout=20):
    """Whether A1's set-point rises from one STATUS line to the next for half
    a second (the jog at speed)."""
    deadline = time.monotonic() + timeout
    last, since = None, None
    while time.monotonic() < deadline and a.open:
        status = a.status()
        if status is None:
            continue
        here = op.setpoint_a1(status)
        if last is not None and here > last + 0.01:
            since = since or time.monotonic()
            if time.monotonic() - since >= 0.5:
                return True
        else:
            since = None
        last = here
    return False


def session(checks, options, name, how, taken, ended):
    print("---- %s" % name, flush=True)
    run_dir = tempfile.mkdtemp(prefix="zorvan-shutdown-")
    shutil.copytree(os.path.join(options.source, "Data"), os.path.join(run_dir, "Data"))
    port = op.free_port()
    command = [os.path.abspath(options.binary)] + op.run_sh_arguments(options.source) + ["--port", str(port)]
    controller = storm.Controller(command, run_dir, dict(os.environ))
    failed_before = len(checks.failed)
    a = None
    try:
        deadline = time.monotonic() + 60
        while not op.listening(port) and controller.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        if not checks.check("%s: the controller listens" % name, op.listening(port)):
            return
        a = op.Client(port, "A")
        checks.check("%s: A is active" % name, a.wait(lambda p, i: p == "CMD Active true", 10) is not None)
        checks.check("%s: Enable" % name, a.command("Enable", 30) == "CMDACK %d" % a.next_id)
        checks.check("%s: MotionTypeJoint" % name, a.command("MotionTypeJoint", 30) == "CMDACK %d" % a.next_id)
        controller.key("poslog start")
        log = os.path.join(run_dir, "positionLog.csv")
        deadline = time.monotonic() + 10
        while not os.path.exists(log) and time.monotonic() < deadline:
            time.sleep(0.1)
        checks.check("%s: the position log is written" % name, os.path.exists(log))

        # A1 at full speed, the key held through the end.
        a.jog = [100.0] + [0.0] * 8
        checks.check("%s: the jog moves A1" % name, a1_moving(a))
        kind, what = how
        if kind == "signal":
            controller.process.send_signal(what)
        elif kind == "cri":
            a.send("SYSTEM Shutdown %d" % what)
        else:
            controller.key(what)
        began = time.monotonic()
        try:
            status = controller.process.wait(timeout=30)
        except Exception:
            status = None
        took = time.monotonic() - began
        checks.check("%s: the process ends with status 0" % name, status == 0, "status %s" % status)
        print("      %s: ended %.2f s after the request" % (name, took), flush=True)
        controller.reader.join(timeout=5)

        lines = controller.log()
        order = [taken, "Shutdown: the arm stands", "RobotMaster: Disabling Motors", ended]
        at = [next((n for n, line in enumerate(lines) if line.split("\t", 1)[-1].startswith(text)), -1)
              for text in order]
        checks.check("%s: the arm stands before the drives are switched off, then the end" % name,
                     -1 not in at and at == sorted(at), str(list(zip(order, at))))

        rows = storm.position_rows(log)
        # Columns: A1..A6 set-point at 11, 13, .., reported position at 12, 14, ..
        columns = [11 + 2 * j for j in range(6)] + [12 + 2 * j for j in range(6)]
        cycle = storm.CYCLE_S
        # The jog's speed (the demo's override holds it below A1's limit),
        # and A1's speed in the last 300 cycles: the end came during the jog.
        speed = max((step(rows, i, 11) / cycle for i in range(1, len(rows))), default=0)
        recent = max((step(rows, i, 11) / cycle for i in range(max(1, len(rows) - 300), len(rows))), default=0)
        checks.check("%s: A1 moved at the jog's speed in the last cycles before the end" % name,
                     speed > 5 and recent > 0.9 * speed, "%.1f of %.1f deg/s" % (recent, speed))
        moving = [(len(rows) - k, c) for k in range(1, STANDING_ROWS + 1) if len(rows) - k >= 1
                  for c in columns if step(rows, len(rows) - k, c) > STILL]
        checks.check("%s: the last %d logged cycles stand, set-points and reported positions" %
                     (name, STANDING_ROWS), len(rows) > STANDING_ROWS and not moving,
                     "moving at (row, column) %s" % moving[:4])
        standing = next((k for k in range(1, len(rows)) if any(step(rows, len(rows) - k, c) > STILL
                                                              for c in columns)), len(rows)) - 1
        last_moving = len(rows) - 1 - standing
        braking = next((k for k in range(last_moving, 0, -1) if step(rows, k, 11) / cycle >= 0.99 * recent),
                       last_moving)
        print("      %s: A1 braked from %.1f deg/s to rest in %d cycles; the log's last %d cycles stand" %
              (name, recent, last_moving - braking, standing), flush=True)
        vel, acc = storm.limits(run_dir)
        violations = storm.judge(rows, vel, acc)
        checks.check("%s: every logged set-point within the joints' limits" % name, not violations,
                     "; ".join(violations))
    finally:
        if a is not None:
            a.close()
        controller.end()
        if len(checks.failed) > failed_before:
            controller.show_events_tail(40)
        shutil.rmtree(run_dir, ignore_errors=True)


def main():
    import argparse
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True, help="the controller binary")
    parser.add_argument("--source", default=op.SOURCE, help="the repository (Data/, scripts/run.sh)")
    options = parser.parse_args()
    checks = op.Checks()
    for name, how, taken, ended in TRIGGERS:
        try:
            session(checks, options, name, how, taken, ended)
        except Exception as error:
            checks.check("%s: the session ran to its end" % name, False, "%s: %s" % (type(error).__name__, error))
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
