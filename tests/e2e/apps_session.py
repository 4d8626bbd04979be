#!/usr/bin/env python3
"""An app enabled by the project, end to end: the controller binary in
simulation on a temporary copy of the bundled demo with an app folder in
Data/Apps that the project marks enabled.

    apps_session.py --binary <zorvan>

At start the app is enabled (its log line) and its executable runs, a
Python gRPC client naming it streams robot states from the app server, and
after SIGTERM the saved project still marks it enabled and the apps'
control group of the run is gone (SKIP with the controller's reason where
it can make none: a normal user, no cgroup v2). Stubs are generated from apps/proto with
protoc and grpc_python_plugin. Every check prints PASS or FAIL; the exit
status is 1 when one failed.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from operator_session import SOURCE, Checks, Controller, free_port, listening, run_sh_arguments  # noqa: E402

APP_NAME = "Watcher"


def prepare(source, run_dir):
    shutil.copytree(os.path.join(source, "Data"), os.path.join(run_dir, "Data"))
    folder = os.path.join(run_dir, "Data", "Apps", "watcher")
    os.makedirs(folder)
    with open(os.path.join(folder, "zvapp.xml"), "w") as description:
        description.write('<?xml version="1.0"?>\n<App name="%s" vendor="e2e" version="0.1">\n'
                          '  <executable path="watch.py"/>\n</App>\n' % APP_NAME)
    with open(os.path.join(folder, "watch.py"), "w") as executable:
        executable.write("import time\nprint('watching', flush=True)\ntime.sleep(1000)\n")
    project = os.path.join(run_dir, "Data", "Projects", "Corvane.prj")
    tree = ET.parse(project)
    root = tree.getroot()
    for old in root.findall("Apps"):
        root.remove(old)
    apps = ET.SubElement(root, "Apps")
    ET.SubElement(apps, "App", {"Name": APP_NAME, "Enabled": "true", "Splitscreen": "false"})
    tree.write(project, encoding="UTF-8", xml_declaration=True)


def stubs(source, folder):
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["protoc", "-I", os.path.join(source, "apps", "proto"), "--python_out=" + folder,
                    "--grpc_python_out=" + folder, "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin",
                    "zorvanapp.proto"], check=True)
    sys.path.insert(0, folder)


def session(checks, controller, run_dir, source):
    deadline = time.monotonic() + 30
    port = None
    while time.monotonic() < deadline and port is None:
        for line in controller.log():
            match = re.match(r"INFO:\tgRPC-Server listening on 127\.0\.0\.1:(\d+)$", line)
            if match:
                port = int(match.group(1))
        time.sleep(0.1)
    checks.check("the app server listens on 127.0.0.1", port is not None)
    enabled = 'INFO:\tAppManager: Enabling app "%s", version "0.1"...' % APP_NAME
    checks.check("the project's app is enabled at start", enabled in controller.log())
    if port is None:
        return
    group = control_group(checks, controller)

    stubs(source, os.path.join(run_dir, "stubs"))
    import grpc
    import zorvanapp_pb2 as pb
    import zorvanapp_pb2_grpc as rpc
    channel = grpc.insecure_channel("127.0.0.1:%d" % port)
    grpc.channel_ready_future(channel).result(timeout=10)
    stub = rpc.ZorvanAppStub(channel)
    stream = stub.GetRobotStateStream(pb.RobotStateRequest(app_name=APP_NAME))
    states = [next(stream) for _ in range(3)]
    stream.cancel()
    checks.check("a client naming the app streams robot states",
                 all(len(s.joints) == 9 and len(s.DIns) == 64 for s in states))
    try:
        stub.GetRobotState(pb.RobotStateRequest(app_name="Stranger"))
        refused = "served"
    except grpc.RpcError as error:
        refused = error.code().name
    checks.check("another name is refused", refused in ("CANCELLED", "UNIMPLEMENTED"), refused)
    channel.close()

    # The signal handlers are installed once the start-up has ended.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and "INFO:\tMain loop started" not in controller.log():
        time.sleep(0.1)
    controller.process.send_signal(signal.SIGTERM)
    try:
        status = controller.process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        status = None
    checks.check("SIGTERM ends the process with status 0", status == 0, str(status))
    try:
        root = ET.parse(os.path.join(run_dir, "Data", "Projects", "Corvane.prj")).getroot()
        marks = [(app.get("Name"), app.get("Enabled")) for app in root.iter("App") if app.get("Name")]
    except (OSError, ET.ParseError) as error:
        marks = ["unreadable: %s" % error]
    checks.check("the saved project still marks the app enabled", (APP_NAME, "true") in marks, str(marks))
    if group is not None:
        checks.check("the apps' control group is removed at the ordered shutdown", not os.path.lexists(group),
                     group)


def control_group(checks, controller):
    """The run's control group, once the app's process is in it; None (a
    SKIP with the reason the controller logged) where none was made."""
    held = fallback = None
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and held is None and fallback is None:
        for line in controller.log():
            match = re.match(r'INFO:\tAppManager: App processes are held in control groups in "(.*)"$', line)
            held = match.group(1) if match else held
            match = re.match(r"WARN:\tAppManager: App processes are known by their environment only \((.*)\):", line)
            fallback = match.group(1) if match else fallback
        time.sleep(0.1)
    if held is None:
        print("SKIP  the apps' control group is removed at the ordered shutdown  (no group can be made here: %s)"
              % fallback, flush=True)
        checks.skipped.append("the apps' control group is removed at the ordered shutdown")
        return None
    populated = False
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not populated:
        try:
            with open(os.path.join(held, "cgroup.events")) as events:
                populated = "populated 1" in events.read()
        except OSError:
            pass
        time.sleep(0.1)
    checks.check("the app's executable runs in the run's control group", populated, held)
    return held


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True, help="the controller binary")
    parser.add_argument("--source", default=SOURCE, help="the repository (Data/, scripts/run.sh, apps/proto)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary run folder")
    options = parser.parse_args()

    checks = Checks()
    port = free_port()
    run_dir = tempfile.mkdtemp(prefix="zorvan-apps-e2e-")
    prepare(options.source, run_dir)
    command = [os.path.abspath(options.binary)] + run_sh_arguments(options.source) + ["--port", str(port)]
    print("running %s in %s" % (" ".join(command), run_dir), flush=True)
    controller = Controller(command, run_dir, dict(os.environ))
    try:
        deadline = time.monotonic() + 60
        while not listening(port) and controller.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        if checks.check("the controller listens on port %d" % port, listening(port),
                        "exit status %s" % controller.process.poll()):
            session(checks, controller, run_dir, options.source)
    except Exception as error:  # a broken step is a failure with its reason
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
