#!/usr/bin/env python3
"""Cameras end to end, as a new user tries them: the controller in simulation
on a temporary copy of the bundled demo whose project has two simulated
cameras; a CRI client asks for the cameras, watches the result lines, removes
one camera, finds the project file saved without it, restarts the controller
on that file, and clears the cameras.

    camera_session.py --binary <zorvan> [--source <repository>]

Every check prints PASS or FAIL; the exit status is 1 when one failed. Python
standard library only (the client and the controller helpers are the
operator session's).
"""

import os
import shutil
import signal
import sys
import time
import xml.etree.ElementTree as ET

import operator_session as ops

CAMERAS = """
    <Cameras>
        <HwCamera Type="Sim" Name="Left" X="10" Y="-2.5" Z="300" A="270" B="-200" C="600" ImageEnabled="False"/>
        <HwCamera Type="Sim" Name="Right" X="1.5" Y="2" Z="3" A="4" B="5" C="6" ImageEnabled="True"/>
    </Cameras>
"""


def project_file(run_dir):
    return os.path.join(run_dir, "Data", "Projects", "Corvane.prj")


def add_cameras(run_dir):
    path = project_file(run_dir)
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("</ProjectFile>", CAMERAS + "</ProjectFile>"))


def saved_cameras(run_dir):
    """(name, attributes) of the project file's cameras, or None when unreadable."""
    try:
        root = ET.parse(project_file(run_dir)).getroot()
    except (ET.ParseError, OSError):
        return None
    cameras = root.find("Cameras")
    return [] if cameras is None else [(c.get("Name"), dict(c.attrib)) for c in cameras]


def camera_lines(client, since, count, timeout=10.0):
    """The latest "CONFIG Camera <count> ..." burst from frame index since on:
    its count lines, once that many have come. The camera registry also
    publishes its configuration on its own when a camera's state changes,
    so a reply may follow (or precede) such a burst."""
    prefix = "CONFIG Camera %d" % count
    deadline = time.monotonic() + timeout
    lines = []
    while True:
        lines = [f[2] for f in client.since(since) if f[2].startswith(prefix)]
        if len(lines) >= count or time.monotonic() > deadline:
            break
        client.wait(lambda p, i: p.startswith(prefix), 0.2, client.mark())
    return lines[-count:]


def start(options, run_dir, port):
    command = [os.path.abspath(options.binary)] + ops.run_sh_arguments(options.source) + ["--port", str(port)]
    controller = ops.Controller(command, run_dir, dict(os.environ))
    deadline = time.monotonic() + 60
    while not ops.listening(port) and controller.process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    return controller


def stop(controller):
    controller.process.send_signal(signal.SIGTERM)
    try:
        controller.process.wait(timeout=30)
    except Exception:
        controller.end()


def first_run(checks, port, run_dir):
    client = ops.Client(port, "A")
    try:
        start_mark = client.mark()
        client.send("CONFIG GetCameras")
        lines = camera_lines(client, start_mark, 2)
        checks.check("GetCameras lists both simulated cameras",
                     sorted(lines) == ["CONFIG Camera 2 Sim Left", "CONFIG Camera 2 Sim Right"], lines)

        # Result lines: at once, then again about every 5 s.
        result = "CAMINFO CameraResult Sim Left CONNECTED 10 -2.5 300 -90 160 240 1"
        first = client.wait(lambda p, i: p == result, 10, start_mark)
        checks.check("a result line with the camera's pose", first is not None)
        if first is not None:
            after = client.wait(lambda p, i: p == result, 12, client.mark())
            gap = after[0] - first[0] if after else None
            checks.check("the result line again after about 5 s", gap is not None and 4.5 <= gap <= 11, gap)
        images = [f[2] for f in client.since(start_mark) if f[2].startswith("CAMINFO CameraImage")]
        checks.check("a simulated camera sends no image lines", images == [], images[:1])

        # Removing a camera: the new configuration, then the saved project.
        mark = client.mark()
        client.send("CONFIG SetCamera None left")
        lines = camera_lines(client, mark, 1)
        checks.check("after the removal the configuration has one camera", lines == ["CONFIG Camera 1 Sim Right"], lines)
        deadline = time.monotonic() + 20
        cameras = saved_cameras(run_dir)
        while time.monotonic() < deadline and (cameras is None or len(cameras) != 1):
            time.sleep(0.2)
            cameras = saved_cameras(run_dir)
        checks.check("the project file is saved without the removed camera",
                     cameras is not None and [name for name, _ in cameras] == ["Right"], cameras)
        if cameras:
            attributes = cameras[0][1]
            checks.check("the remaining camera keeps its attributes",
                         attributes.get("X") == "1.5" and attributes.get("C") == "6"
                         and attributes.get("ImageEnabled") == "True", attributes)
    finally:
        client.close()


def second_run(checks, port):
    client = ops.Client(port, "A")
    try:
        mark = client.mark()
        client.send("CONFIG GetCameras")
        lines = camera_lines(client, mark, 1)
        checks.check("read again, the project has the remaining camera", lines == ["CONFIG Camera 1 Sim Right"], lines)
        result = client.wait(lambda p, i: p.startswith("CAMINFO CameraResult Sim Right "), 10, mark)
        checks.check("with its pose", result is not None and result[2].endswith(" 1.5 2 3 4 5 6 1"),
                     result[2] if result else None)
        mark = client.mark()
        client.send("CONFIG ClearCameras")
        cleared = client.wait(lambda p, i: p == "CONFIG Camera 0", 10, mark)
        checks.check("ClearCameras leaves no camera", cleared is not None)
        nul = [f[2] for f in client.since(0) if "\0" in f[2]]
        checks.check("no frame carries a NUL", nul == [], nul[:1])
    finally:
        client.close()


def main():
    options, checks, run_dir = ops.scratch_session(__doc__, "zorvan-cameras-")
    add_cameras(run_dir)
    controller = None
    try:
        port = ops.free_port()
        controller = start(options, run_dir, port)
        listens = ops.listening(port)
        checks.check("the controller listens", listens)
        if listens:
            first_run(checks, port, run_dir)
        stop(controller)
        port = ops.free_port()
        controller = start(options, run_dir, port)
        listens = ops.listening(port)
        checks.check("the controller listens again", listens)
        if listens:
            second_run(checks, port)
    except Exception as error:
        checks.check("the session ran to its end", False, "%s: %s" % (type(error).__name__, error))
    finally:
        if controller is not None:
            controller.end()
            if checks.failed:
                controller.show_tail(60)
        shutil.rmtree(run_dir, ignore_errors=True)
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
