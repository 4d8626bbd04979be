#!/usr/bin/env python3
"""A camera-guided program end to end, as a new user writes one: the
controller in simulation on a temporary copy of the bundled demo. A first run
reads where the arm stands; the project then gets a simulated camera "Cam"
reporting a pose 20 mm below that, and a program in Data/Programs triggers
the camera, waits, fetches the result and moves linearly to it when the class
is positive. A CRI client starts it and the arm reaches the camera's pose; the
same program with its Camera command's camera name misspelt ends with its
error event.

    camera_program_session.py --binary <zorvan> [--source <repository>]

Every check prints PASS or FAIL; the exit status is 1 when one failed. Python
standard library only (helpers of the operator and camera sessions).
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

import camera_session as cams
import operator_session as ops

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


def session(checks, port, run_dir, target):
    client = ops.Client(port, "A")
    client.run_dir = run_dir
    try:
        # The demo starts enabled and referenced (referencing again would
        # move the simulated joints to zero).
        client.wait(lambda p, i: p.startswith("STATUS "), 20)

        ended = run_program(checks, client, "CameraPick.xml", "Cam")
        checks.check("the program ends without an error", ended is not None and ended[2].startswith("EXECEND "),
                     ended[2] if ended else None)
        time.sleep(0.5)
        status = client.status()
        reached = pose_of(" ".join(status)) if status else None
        # The status line carries the position with 0.1 mm.
        checks.check("the arm stands at the camera's pose",
                     reached is not None and all(abs(a - b) <= 0.11 for a, b in zip(reached[:3], target[:3])),
                     "%s, camera %s" % (reached, target))

        ended = run_program(checks, client, "CameraTypo.xml", "Cma")
        checks.check("the misspelt camera ends the program with its error event",
                     ended is not None and ended[2].startswith("EXECERROR ")
                     and "CommandCamera: Camera Cma does not exist" in ended[2], ended[2] if ended else None)
    finally:
        client.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True, help="the controller binary")
    parser.add_argument("--source", default=ops.SOURCE, help="the repository (Data/, scripts/run.sh)")
    options = parser.parse_args()

    checks = ops.Checks()
    run_dir = tempfile.mkdtemp(prefix="zorvan-camera-program-")
    shutil.copytree(os.path.join(options.source, "Data"), os.path.join(run_dir, "Data"))
    controller = None
    try:
        home = read_home(options, run_dir)
        checks.check("the first run reports the arm's pose", home is not None)
        if home is not None:
            target = [home[0], home[1], home[2] - 20.0] + home[3:6]
            path = cams.project_file(run_dir)
            with open(path) as f:
                text = f.read()
            camera = ('<Cameras><HwCamera Type="Sim" Name="Cam" X="%.3f" Y="%.3f" Z="%.3f" A="%.3f" B="%.3f" '
                      'C="%.3f" ImageEnabled="False"/></Cameras>' % tuple(target))
            with open(path, "w") as f:
                f.write(text.replace("</ProjectFile>", camera + "</ProjectFile>"))
            port = ops.free_port()
            controller = cams.start(options, run_dir, port)
            listens = ops.listening(port)
            checks.check("the controller listens", listens)
            if listens:
                session(checks, port, run_dir, target)
    except Exception as error:
        checks.check("the session ran to its end", False, "%s: %s" % (type(error).__name__, error))
    finally:
        if controller is not None:
            cams.stop(controller)
            controller.end()
            if checks.failed:
                print("---- controller log (last 60 lines)")
                noise = ("INFO:\tPos:", "INFO:\tTemps", "INFO:\tError Codes", "INFO:\tRobotThread",
                         "INFO:\tRef State")
                lines = [line for line in controller.log() if "Timer:" not in line and not line.startswith(noise)]
                print("\n".join(lines[-80:]))
        shutil.rmtree(run_dir, ignore_errors=True)
    print("%d check(s) failed: %s" % (len(checks.failed), ", ".join(checks.failed)) if checks.failed
          else "all checks passed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
