#!/usr/bin/env python3
"""The controller's working folder on a small file system that fills up, as a
new user meets it: the controller in simulation on a copy of the bundled demo,
inside a private mount namespace (as root, or as a normal user through a user
namespace) whose tmpfs of 1 MB holds the copy and the log files. A filler
takes the free space; then:

- "Override 31" and "SaveConfig" answer CMDERROR with the reason, and the
  project file keeps the old override;
- "CONFIG SetKinematicLimits -113 120" (A1's minimum narrowed from -120) is
  refused with CONFIGERROR naming the robot file and the reason, and the live
  limits stay -120 120;
- the log file keeps whole lines only.

The filler is removed; then the refused save lands by itself, the log file
goes on with a line that counts the lines it lost, and the same narrowing is
written and live. SIGTERM ends it with status 0.

    full_disk_session.py --binary <zorvan> [--source <repository>]

Every check prints PASS or FAIL (SKIP when no mount namespace can be made
here); the exit status is 1 when one failed. Python standard library only.
"""

import os
import shutil
import signal
import subprocess
import sys
import time

import operator_session as ops

BOX_BYTES = 1024 * 1024
# The answer to a limits change; the project's save announces itself with
# another CONFIG line at any moment.
LIMITS_REPLY = ("CONFIG KinematicLimits ", "CONFIGERROR ")


def namespace_command():
    """The unshare prefix that gives a private mount namespace here, or None."""
    for prefix in (["unshare", "-m"], ["unshare", "-U", "-r", "-m"]):
        probe = subprocess.run(prefix + ["sh", "-c", "mount -t tmpfs -o size=64k none /mnt"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            return prefix
    return None


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def fill(path):
    """Writes zeros until the file system is full."""
    with open(path, "wb", buffering=0) as filler:
        block = b"\0" * 4096
        try:
            while True:
                filler.write(block)
        except OSError:
            pass
    # The last block's remainder too, byte by byte.
    with open(path, "ab", buffering=0) as filler:
        try:
            while True:
                filler.write(b"\0")
        except OSError:
            pass


def session(checks, client, box):
    project = os.path.join(box, "Data", "Projects", "Corvane.prj")
    robot = os.path.join(box, "Data", "Robots", "Arms", "C6", "C6.xml")
    log = os.path.join(box, "log01.txt")
    checks.check("the demo's robot file is there", os.path.exists(robot), robot)
    project_before = read(project)
    robot_before = read(robot)
    limits_before = client.ask("CONFIG GetKinematicLimits", "CONFIG KinematicLimits ")
    checks.check("A1 is -120 120 at first", limits_before is not None
                 and limits_before.startswith("CONFIG KinematicLimits -120 120 "), limits_before)

    fill(os.path.join(box, "filler"))
    # Lines enough (16 kB) to pass what the log file's last page still holds.
    for i in range(300):
        client.command("Override %d" % (50 + i % 50))
    reply = client.command("Override 31")
    checks.check("Override 31 is acknowledged", reply is not None and reply.startswith("CMDACK"), reply)
    reply = client.command("SaveConfig")
    checks.check("SaveConfig on a full disk answers the reason",
                 reply is not None and reply.startswith("CMDERROR ")
                 and reply.endswith("could not write project file Corvane.prj: cannot write: No space left on device"),
                 reply)
    checks.check("the project file keeps the old text", read(project) == project_before)

    reply = client.ask("CONFIG SetKinematicLimits -113 120", LIMITS_REPLY)
    checks.check("a narrowed limit on a full disk is refused with the file and the reason",
                 reply == "CONFIGERROR KinematicLimits could not write robot file C6.xml: cannot write: No space left "
                          "on device", reply)
    checks.check("the live limit stays", client.ask("CONFIG GetKinematicLimits", "CONFIG KinematicLimits ")
                 == limits_before)
    checks.check("the robot file keeps the old text", read(robot) == robot_before)
    text = read(log)
    checks.check("the log file holds whole lines only", text.endswith("\n"), repr(text[-80:]))

    os.remove(os.path.join(box, "filler"))
    checks.check("the refused save lands by itself once there is space",
                 wait_until(lambda: 'Override="31"' in read(project), 40), read(project)[:400])
    checks.check("the log file counts the lines it lost",
                 wait_until(lambda: "log line(s) lost while the log file could not be written: No space left on "
                                    "device" in read(log), 40), read(log)[-1500:])
    checks.check("the log file still holds whole lines only", read(log).endswith("\n"))
    reply = client.ask("CONFIG SetKinematicLimits -113 120", LIMITS_REPLY)
    checks.check("with space again the narrowing is live",
                 reply is not None and reply.startswith("CONFIG KinematicLimits -113 120 "), reply)
    checks.check("and written", 'A1Min="-113"' in read(robot), read(robot)[:400])


def main():
    options, checks, run_dir = ops.scratch_session(__doc__, "zorvan-full-disk-")
    prefix = namespace_command()
    if prefix is None:
        print("SKIP  a private mount namespace cannot be made here", flush=True)
        shutil.rmtree(run_dir, ignore_errors=True)
        return 0
    box = os.path.join(run_dir, "box")
    os.makedirs(box)
    port = ops.free_port()
    script = ('box="$0"; data="$1"; shift; mount -t tmpfs -o size=%d,mode=0755 none "$box" && '
              'mkdir "$box/Data" && cp -a "$data"/. "$box/Data"/ && cd "$box" && exec "$@"' % BOX_BYTES)
    command = prefix + ["sh", "-c", script, box, os.path.join(run_dir, "Data"), os.path.abspath(options.binary)]
    command += ops.run_sh_arguments(options.source) + ["--port", str(port)]
    controller = None
    client = None
    try:
        controller = ops.Controller(command, run_dir, dict(os.environ))
        # The box as the controller sees it.
        inside = "/proc/%d/root%s" % (controller.process.pid, box)
        listens = wait_until(lambda: ops.listening(port) or controller.process.poll() is not None, 60) \
            and ops.listening(port)
        checks.check("the controller listens", listens)
        if listens:
            client = ops.Client(port, "A")
            client.wait(lambda p, i: p.startswith("STATUS "), 20)
            session(checks, client, inside)
            client.close()
            client = None
        controller.process.send_signal(signal.SIGTERM)
        controller.process.wait(timeout=60)
        checks.check("SIGTERM ends it with status 0", controller.process.returncode == 0, controller.process.returncode)
    except Exception as error:
        checks.check("the session ran to its end", False, "%s: %s" % (type(error).__name__, error))
    finally:
        if client is not None:
            client.close()
        if controller is not None:
            controller.end()
            if checks.failed:
                controller.show_events_tail(80)
        shutil.rmtree(run_dir, ignore_errors=True)
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
