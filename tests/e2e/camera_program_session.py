#!/usr/bin/env python3
"""A camera-guided program end to end, as a new user writes one: the
controller in simulation on a temporary copy of the bundled demo. A first run
reads where the arm stands; the project then gets a smart camera "Cam" (the
ifm O2D emulator of the camera tests on loopback, robot coordinates, pictures
on) whose result is an object 20 mm below that pose, and a program in
Data/Programs triggers the camera, waits 0.2 s, fetches the result and moves
linearly to it when the class is positive, then stores where the arm stands.
A CRI client starts it: the emulator receives the trigger, the client sees
the camera's result and picture lines, the arm reaches the camera's pose
(the stored pose, which the controller computes by forward kinematics from
the joints, within 1e-3 mm); the same program with its Camera command's
camera name misspelt ends with its error event.

    camera_program_session.py --binary <zorvan> [--source <repository>]

Every check prints PASS or FAIL; the exit status is 1 when one failed. Python
standard library and Pillow (for the camera's picture).
"""

import base64
import io
import os
import shutil
import sys
import threading
import time

import camera_session as cams
import operator_session as ops

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vision"))
import smart_camera_emulator  # noqa: E402  (the camera tests' emulator)

PROGRAM = """<?xml version="1.0" encoding="UTF-8"?>
<Program>
  <Store Nr="1" Type="position" Name="P1"/>
  <Store Nr="2" Type="number" Name="C1" Value="0"/>
  <CameraTrigger Nr="3" CameraName="Cam"/>
  <Wait Nr="4" Type="Time" Seconds="0.2"/>
  <Camera Nr="5" CameraName="%(camera)s" VarTargetPos="P1" VarModelClass="C1"/>
  <If Nr="6" Condition="c1 &gt; 0"/>
    <Linear Nr="7" AbortCondition="false" Source="Variable" VariableName="P1" vel="50" acc="100"/>
  <EndIf Nr="8"/>
  <Store Nr="9" Type="position" Name="Reached"/>
</Program>
"""


def pose_of(status):
    tokens = status.split()
    at = tokens.index("POSCARTROBOT")
    return [float(t) for t in tokens[at + 1:at + 7]]


def read_home(options, run_dir):
    port = ops.free_port()
    controller = cams.start(options, run_dir, port)
    try:
        client = ops.Client(port, "A")
        try:
            status = client.wait(lambda p, i: p.startswith("STATUS ") and "POSCARTROBOT" in p, 20)
            return pose_of(status[2]) if status else None
        finally:
            client.close()
    finally:
        cams.stop(controller)


def run_program(checks, client, name, camera):
    path = os.path.join(client.run_dir, "Data", "Programs", name)
    with open(path, "w") as program:
        program.write(PROGRAM % {"camera": camera})
    mark = client.mark()
    checks.check("LoadProgram " + name, client.command("LoadProgram " + name) == "CMDACK %d" % client.next_id)
    loaded = client.wait(lambda p, i: p.startswith("RUNSTATE MAIN %s " % name), 20, mark)
    checks.check("RUNSTATE MAIN names " + name, loaded is not None)
    mark = client.mark()
    checks.check("StartProgram " + name, client.command("StartProgram") == "CMDACK %d" % client.next_id)
    return client.wait(lambda p, i: p.startswith("EXECEND ") or p.startswith("EXECERROR "), 60, mark)


class Camera(smart_camera_emulator.SmartCamera):
    """The emulator, noting the requests it answers."""

    def __init__(self, port, **options):
        super().__init__(port, **options)
        self.triggered = threading.Event()
        self.described = threading.Event()

    def answer(self, conn, ticket, command):
        if ticket == b"1000" and command == b"t":
            self.triggered.set()
        super().answer(conn, ticket, command)
        if ticket == b"1003" and command == b"D?":
            self.described.set()


def picture():
    from PIL import Image
    out = io.BytesIO()
    Image.new("RGB", (32, 16), (200, 40, 90)).save(out, "JPEG")
    return out.getvalue()


def result_message(target):
    # An object list in robot coordinates: model 1, position and angle.
    return b"0000startM1#1O%.3f#%.3f#%.3f#%.3f#stop\r\n" % (target[0], target[1], target[2], target[3])


def session(checks, port, run_dir, target, camera, jpeg):
    client = ops.Client(port, "A")
    client.run_dir = run_dir
    try:
        # The demo starts enabled and referenced (referencing again would
        # move the simulated joints to zero).
        client.wait(lambda p, i: p.startswith("STATUS "), 20)
        # As an operator waits for the camera to be ready: the controller
        # asks for its device information 2 s after start, and a model
        # learnt after a result makes that result invalid.
        checks.check("the camera was asked for its device information", camera.described.wait(30))

        mark = client.mark()
        ended = run_program(checks, client, "CameraPick.xml", "Cam")
        checks.check("the program ends without an error", ended is not None and ended[2].startswith("EXECEND "),
                     ended[2] if ended else None)
        checks.check("the camera received the trigger", camera.triggered.is_set())
        expected = "CAMINFO CameraResult IFMO2D Cam "
        line = client.wait(lambda p, i: p.startswith(expected) and p.split()[-1] == "1", 20, mark)
        last = client.wait(lambda p, i: p.startswith("CAMINFO CameraResult"), 1, mark)
        checks.check("the client sees the camera's result", line is not None and
                     all(abs(float(a) - b) < 0.01 for a, b in zip(line[2].split()[5:8], target[:3])),
                     line[2] if line else (last[2] if last else "no result line"))
        image = client.wait(lambda p, i: p.startswith("CAMINFO CameraImage Cam ") and not p.endswith("NOIMAGE"),
                            20, mark)
        checks.check("the client sees the camera's picture",
                     image is not None and base64.b64decode(image[2].split()[3]) == jpeg,
                     image[2][:80] if image else None)
        reached = client.wait(lambda p, i: p.lower().startswith("varinfo valueposvariable reached "), 10, mark)
        values = [float(v) for v in reached[2].split()[3:9]] if reached else None
        # The stored pose prints with six significant digits (1e-3 mm here).
        checks.check("the arm stands at the camera's pose within 1e-3 mm and 1e-3 degrees",
                     values is not None and all(abs(a - b) <= 1e-3 for a, b in zip(values[:3], target[:3]))
                     and all(abs((a - b + 180.0) % 360.0 - 180.0) <= 1e-3 for a, b in zip(values[3:], target[3:])),
                     "%s, camera %s" % (values, target))

        ended = run_program(checks, client, "CameraTypo.xml", "Cma")
        checks.check("the misspelt camera ends the program with its error event",
                     ended is not None and ended[2].startswith("EXECERROR ")
                     and "CommandCamera: Camera Cma does not exist" in ended[2], ended[2] if ended else None)
    finally:
        client.close()


def main():
    options, checks, run_dir = ops.scratch_session(__doc__, "zorvan-camera-program-")
    controller = None
    try:
        home = read_home(options, run_dir)
        checks.check("the first run reports the arm's pose", home is not None)
        if home is not None:
            # 20 mm below, turned as the camera reports it (a turn about z).
            target = [round(home[0], 3), round(home[1], 3), round(home[2] - 20.0, 3), round(home[3], 3), 0.0, 0.0]
            jpeg = picture()
            camera_port = ops.free_port()
            camera = Camera(camera_port, results=[result_message(target)], picture=jpeg)
            threading.Thread(target=camera.serve, daemon=True).start()
            path = cams.project_file(run_dir)
            with open(path) as f:
                text = f.read()
            element = ('<Cameras><HwCamera Type="IFMO2D" Name="Cam" Active="True" IP="127.0.0.1" Port="%d" '
                       'CoordinateType="RobotCoordinates" UpX="1" LookZ="-1" ZDistance="500" ImageEnabled="True"/>'
                       '</Cameras>' % camera_port)
            with open(path, "w") as f:
                f.write(text.replace("</ProjectFile>", element + "</ProjectFile>"))
            port = ops.free_port()
            controller = cams.start(options, run_dir, port)
            listens = ops.listening(port)
            checks.check("the controller listens", listens)
            if listens:
                session(checks, port, run_dir, target, camera, jpeg)
    except Exception as error:
        checks.check("the session ran to its end", False, "%s: %s" % (type(error).__name__, error))
    finally:
        if controller is not None:
            cams.stop(controller)
            controller.end()
            if checks.failed:
                controller.show_events_tail(80)
        shutil.rmtree(run_dir, ignore_errors=True)
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
