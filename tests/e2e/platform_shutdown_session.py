#!/usr/bin/env python3
"""The ordered shutdown while a mission drives the platform, end to end: the
controller in simulation on a temporary copy of the bundled demo with a
mecanum platform of the test data added to its project, a CRI client that
enables the drives and starts a mission driving forward at 400 mm/s, then
SIGTERM while the platform cruises (the wheels the client sees in the STATUS
lines). The mission is stopped and the platform brakes along its ramp
before the drives are switched off: in the controller's own log, 30 cycles
of 4 ms at least from the mission's stop to the drives off, so the wheels
stood by then (the STATUS lines end with the main loop, which runs the
sequence). The process ends with status 0. Python standard library only.

    platform_shutdown_session.py --binary <zorvan> [--source <repository>]
"""

import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import operator_session as op  # noqa: E402  (its controller, client and checks)
import storm_session as storm  # noqa: E402  (the cycle time)

MISSION = """<?xml version="1.0" encoding="UTF-8"?>
<Program>
  <Forward Nr="1" Type="Odometry" Velocity="80" Distance="20"/>
</Program>
"""
PLATFORM_LINE = '    <MobilePlatform Type="Mecanum" File="Rover" Mission="Cruise.xml" Repeat="false"/>\n'
WHEEL_RADIUS_MM = 76.2
# The platform's ramp: the moving average of its forward command.
RAMP_CYCLES = 30

ORDER = ["SIGTERM received.", "IPOPltf:    Stopping Program by SHUTDOWN", "Shutdown: the arm stands",
         "RobotMaster: Resetting Joints", "RobotMaster: Disabling Motors", "Shutdown complete"]


def prepare(run_dir, source):
    """The demo project with the mecanum platform of the test data and a
    mission that drives forward."""
    data = os.path.join(run_dir, "Data")
    os.makedirs(os.path.join(data, "MobilePlatforms", "Rover"))
    with open(os.path.join(source, "tests", "data", "platform", "Mecanum.xml")) as fixture:
        platform = fixture.read()
    with open(os.path.join(data, "MobilePlatforms", "Rover", "Rover.xml"), "w") as out:
        out.write(platform)
    os.makedirs(os.path.join(data, "Missions"), exist_ok=True)
    with open(os.path.join(data, "Missions", "Cruise.xml"), "w") as out:
        out.write(MISSION)
    project = os.path.join(data, "Projects", "Corvane.prj")
    with open(project) as text:
        content = text.read()
    with open(project, "w") as out:
        out.write(content.replace("</ProjectFile>", PLATFORM_LINE + "</ProjectFile>"))


def wheels(tokens):
    """The wheels' reported positions (degrees): slots 12 to 15 of POSJOINTCURRENT."""
    at = tokens.index("POSJOINTCURRENT") + 1
    return [float(value) for value in tokens[at + 12:at + 16]]


def rim_speed(before, after):
    """The fastest wheel's rim speed (mm/s) between two STATUS lines
    (receive time, tokens)."""
    seconds = after[0] - before[0]
    if seconds <= 0:
        return 0.0
    turn = max(abs(b - a) for a, b in zip(wheels(before[1]), wheels(after[1])))
    return turn * 3.141592653589793 / 180.0 * WHEEL_RADIUS_MM / seconds


def status_lines(client, start):
    return [(at, payload.split()) for at, _, payload in client.since(start) if payload.startswith("STATUS ")]


def log_seconds(line):
    """The elapsed time a log line carries (h:mm:ss.mmm), in seconds."""
    match = re.match(r"(?:\d+d )?(\d+):(\d+):(\d+)\.(\d+)\t", line)
    if not match:
        return None
    hours, minutes, seconds, millis = (int(group) for group in match.groups())
    return hours * 3600 + minutes * 60 + seconds + millis / 1000.0


def session(checks, options, run_dir):
    prepare(run_dir, options.source)
    port = op.free_port()
    command = [os.path.abspath(options.binary)] + op.run_sh_arguments(options.source) + ["--port", str(port)]
    controller = storm.Controller(command, run_dir, dict(os.environ))
    a = None
    try:
        deadline = time.monotonic() + 60
        while not op.listening(port) and controller.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        if not checks.check("the controller listens", op.listening(port)):
            return
        a = op.Client(port, "A")
        checks.check("A is active", a.wait(lambda p, i: p == "CMD Active true", 10) is not None)
        checks.check("Enable", a.command("Enable", 30) == "CMDACK %d" % a.next_id)
        # A client may be heard before the main loop has connected the drives;
        # a mission started then is held by them until started again.
        ready = a.wait(lambda p, i: p.startswith("STATUS ") and " ERROR NoError " in p, 30, a.mark())
        checks.check("the drives are enabled", ready is not None)
        # The demo's override is 40 %; the mission's speed follows it.
        checks.check("Override 100", a.command("Override 100", 30) == "CMDACK %d" % a.next_id)
        start = a.mark()
        request = a.send("NAVIGATION StartMission")
        started = a.wait(lambda p, i: p == "CMDACK %d" % request or p.startswith("CMDERROR %d " % request), 30, start)
        checks.check("the mission starts", started is not None and started[2] == "CMDACK %d" % request,
                     started[2] if started else "no answer")

        # Cruising: the rim speed over half a second near 400 mm/s.
        cruising = None
        deadline = time.monotonic() + 30
        while cruising is None and time.monotonic() < deadline and a.open:
            mark = a.mark()
            time.sleep(0.5)
            lines = status_lines(a, mark)
            if len(lines) >= 2 and 360 <= rim_speed(lines[0], lines[-1]) <= 440:
                cruising = rim_speed(lines[0], lines[-1])
        if not checks.check("the platform cruises at 400 mm/s", cruising is not None):
            return
        print("      cruising at %.0f mm/s" % cruising, flush=True)

        controller.process.send_signal(signal.SIGTERM)
        try:
            status = controller.process.wait(timeout=30)
        except Exception:
            status = None
        checks.check("the process ends with status 0", status == 0, "status %s" % status)
        controller.reader.join(timeout=5)

        with controller.lock:
            raw = list(controller.lines)
        # Each line after the one before (the start-up resets too).
        found, after = [], 0
        for text in ORDER:
            at = next((n for n in range(after, len(raw)) if raw[n].split("\t", 2)[-1].startswith(text)), -1)
            found.append(at)
            after = max(at, after)
        checks.check("the mission stops, the arm and the platform stand, the reset, the drives off, the end",
                     -1 not in found and found == sorted(found), str(list(zip(ORDER, found))))
        if -1 not in found:
            # The status lines stop with the main loop, which runs the
            # sequence: the log's times say how far the ramp had come.
            stopped, off = log_seconds(raw[found[1]]), log_seconds(raw[found[4]])
            ramp = RAMP_CYCLES * storm.CYCLE_S
            took = (off - stopped) if stopped is not None and off is not None else -1.0
            left = cruising * max(0.0, 1.0 - took / ramp)
            print("      the drives went off %.0f ms after the mission stopped, the wheels by the ramp at %.0f mm/s" %
                  (took * 1000, left), flush=True)
            checks.check("the drives go off no sooner than the platform's ramp after the mission stopped",
                         took >= ramp - 0.001, "%.0f ms, the ramp %.0f ms" % (took * 1000, ramp * 1000))
    finally:
        if a is not None:
            a.close()
        controller.end()
        if checks.failed:
            controller.show_events_tail(60)


def main():
    options, checks, run_dir = op.scratch_session(__doc__, "zorvan-platform-shutdown-")
    try:
        session(checks, options, run_dir)
    except Exception as error:
        checks.check("the session ran to its end", False, "%s: %s" % (type(error).__name__, error))
    finally:
        import shutil
        shutil.rmtree(run_dir, ignore_errors=True)
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
