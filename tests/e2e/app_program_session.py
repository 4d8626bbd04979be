#!/usr/bin/env python3
"""An app end to end: the controller in simulation on a temporary copy of the
bundled demo, with a test app in Data/Apps (zvapp.xml naming the executable
app.py and a function "pick" with an int parameter "count"; ui.xml with a
button, a checkbox and a text field; gRPC stubs generated into its folder).

    app_program_session.py                  as an operator starts it:
                                            ZORVAN_RUN_DIR=<copy> scripts/run.sh --port <port>
    app_program_session.py --binary <zorvan> [--source <repository>]
                                            that binary with run.sh's arguments
                                            (the test suite's way)

CRI client A says Hello as V902-15-0, lists the apps and enables DemoApp: its
Register and UIRegister arrive and the app starts as a child. The app reads
robot states, reports its interface version, switches the motors off and on
(seeing both in its states), writes "picked" = 0 and opens its action stream.
A program whose App element calls pick with count 3 and then copies "picked"
into "copy" runs: the app gets the call with 3, writes 3 and answers done,
and "copy" reads 3. A's button click reaches the app; the app's checkbox
change and its WARNING dialog reach A. Disabling the app sends it one
disconnect request and A the Unregister, and the child ends. The package
jobs answer A (a package outside Data fails, a backup names its archive), and
SIGTERM ends the controller with status 0.

Every check prints PASS or FAIL; the exit status is 1 when one failed. The app
runs on Debian's python3 with its grpc package.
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
import zipfile

import operator_session as ops

APP_NAME = "DemoApp"

DESCRIPTION = """<?xml version="1.0"?>
<App name="DemoApp" vendor="e2e" version="1.0">
  <executable path="app.py"/>
  <function name="pick">
    <parameter name="count" type="int64"/>
  </function>
</App>
"""

UI = """<?xml version="1.0"?>
<ui>
  <button name="btn" text="Pick"/>
  <checkbox name="chk" text="Picked"/>
  <textbox name="txt" value="ready"/>
</ui>
"""

PROGRAM = """<?xml version="1.0" encoding="UTF-8"?>
<Program>
  <Store Nr="1" Type="number" Name="copy" Value="-1"/>
  <App Nr="2" App="DemoApp" Name="pick" Param_count="3"/>
  <MathOperator Nr="3" Function="set" FirstOperand="copy" SecondOperand="picked"/>
</Program>
"""
PROGRAM_NAME = "AppPick.xml"

# The app: every step it takes is a line on its standard output, which the
# controller logs as the app's output.
APP = r'''#!/usr/bin/python3
import os
import queue
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import grpc  # noqa: E402
import zorvanapp_pb2 as pb  # noqa: E402
import zorvanapp_pb2_grpc as rpc  # noqa: E402

APP = "DemoApp"


def say(*parts):
    print("E2E", *parts, flush=True)


address = sys.argv[1] if len(sys.argv) > 1 else "localhost:5000"
channel = grpc.insecure_channel(address)
grpc.channel_ready_future(channel).result(timeout=30)
stub = rpc.ZorvanAppStub(channel)
named = pb.RobotStateRequest(app_name=APP)
say("states", len(stub.GetRobotState(named).joints))
stub.SetCapabilities(pb.CapabilitiesRequest(app_name=APP, api_version_major=15, api_version_minor=0,
                                            api_version_patch=2))


def motors_off(state):
    return all(joint.state & pb.ERROR_MOTOR_NOT_ENABLED for joint in state.joints[:6])


def wait_motors(off):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        state = stub.GetRobotState(named)
        if motors_off(state) == off:
            return True
        time.sleep(0.02)
    return False


stub.EnableMotors(pb.EnableMotorsRequest(app_name=APP, enable=False))
say("motors off", wait_motors(True))
stub.EnableMotors(pb.EnableMotorsRequest(app_name=APP, enable=True))
say("motors on", wait_motors(False))
stub.SetProgramVariables(pb.SetProgramVariablesRequest(
    app_name=APP, variables=[pb.ProgramVariable(name="picked", number=0)]))

outbox = queue.Queue()


def actions():
    yield pb.AppAction(app_name=APP)
    while True:
        action = outbox.get()
        if action is None:
            return
        yield action


say("actions open")
disconnects = 0
for event in stub.RecieveActions(actions()):
    if event.HasField("function"):
        call = event.function
        count = [p.int64_value for p in call.parameters if p.name == "count"]
        say("call", call.name, "count", count[0] if count else "none")
        outbox.put(pb.AppAction(set_variables=[pb.ProgramVariable(name="picked", number=count[0])],
                                done_functions=[call.call_id]))
    for update in event.ui_updates:
        kind = update.state.WhichOneof("state")
        say("ui", update.element_name, kind, getattr(update.state, kind) if kind else "")
        if update.element_name == "btn" and update.state.button_state == pb.CLICKED:
            checked = pb.AppUIElement(element_name="chk")
            checked.state.checkbox_state = pb.CHECKED
            outbox.put(pb.AppAction(ui_changes=[checked]))
            dialog = pb.ShowDialogRequest(app_name=APP)
            dialog.message_dialog.type = pb.ShowDialogRequest.WARNING
            dialog.message_dialog.title = "Gripper"
            dialog.message_dialog.message = "Check the \"jaws\""
            stub.ShowDialog(dialog)
    if event.HasField("disconnect_request"):
        disconnects += 1
        say("disconnect", event.disconnect_request.reason)
        outbox.put(None)
say("stream ended after", disconnects, "disconnect request(s)")
while True:
    time.sleep(1)
'''


def stubs(source, folder):
    subprocess.run(["protoc", "-I", os.path.join(source, "apps", "proto"), "--python_out=" + folder,
                    "--grpc_python_out=" + folder, "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin",
                    "zorvanapp.proto"], check=True)


def prepare(source, run_dir):
    shutil.copytree(os.path.join(source, "Data"), os.path.join(run_dir, "Data"))
    folder = os.path.join(run_dir, "Data", "Apps", "demoapp")
    os.makedirs(folder)
    for name, text in (("zvapp.xml", DESCRIPTION), ("ui.xml", UI), ("app.py", APP)):
        with open(os.path.join(folder, name), "w") as out:
            out.write(text)
    os.chmod(os.path.join(folder, "app.py"), 0o755)
    stubs(source, folder)
    with open(os.path.join(run_dir, "Data", "Programs", PROGRAM_NAME), "w") as program:
        program.write(PROGRAM)
    # A package of a second app, as an operator uploads one below Data.
    os.makedirs(os.path.join(run_dir, "Data", "Packages"))
    with zipfile.ZipFile(os.path.join(run_dir, "Data", "Packages", "second.zip"), "w") as package:
        package.writestr("Second/zvapp.xml", '<?xml version="1.0"?>\n<App name="Second" vendor="e2e" version="2.0"/>\n')
    return folder


def app_line(controller, text, timeout):
    """Waits for the app's output line "E2E <text>"; True when it came."""
    deadline = time.monotonic() + timeout
    wanted = 'exec: "app.py"]: E2E ' + text
    while time.monotonic() < deadline:
        if any(line.endswith(wanted) for line in controller.log()):
            return True
        time.sleep(0.05)
    return False


def app_lines(controller):
    return [line.split("]: E2E ", 1)[1] for line in controller.log() if "]: E2E " in line]


def child_pids(pid):
    """Children of every thread of the process (the app monitor starts them)."""
    found = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as children:
                found += [int(p) for p in children.read().split()]
        except OSError:
            pass
    return found


class Client(ops.Client):
    """The operator's client, reading frames that span lines: an app's
    description and UI document are sent as stored, line feeds included."""

    FRAME = re.compile(rb"CRISTART (-?\d+) (.*?) CRIEND\n", re.S)

    def _take_frames(self, buffer, now):
        end = 0
        for match in self.FRAME.finditer(buffer):
            self.frames.append((now, int(match.group(1)), match.group(2).decode("utf-8", "replace")))
            end = match.end()
        return buffer[end:]


def app_children(controller):
    """The controller's children running app.py."""
    found = []
    for child in child_pids(controller.process.pid):
        try:
            with open("/proc/%d/cmdline" % child, "rb") as cmdline:
                if b"app.py" in cmdline.read():
                    found.append(child)
        except OSError:
            pass
    return found


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def session(checks, controller, port, run_dir, folder):
    client = Client(port, "A")
    try:
        client.wait(lambda p, i: p.startswith("STATUS "), 30)
        client.send('INFO Hello "E2E" V902-15-0 2026-12-14')
        listed = client.ask("APP List", "APP List", 10)
        expected = 'APP List APP "%s" 0 0 0 PROC ""%s"" 0 APIVER 0.0.0 1' % (
            APP_NAME, os.path.join(os.path.realpath(folder), "app.py"))
        checks.check("APP List names the app, disabled, with one executable", listed == expected,
                     "%s != %s" % (listed, expected))

        mark = client.mark()
        client.send("APP %s Enable" % APP_NAME)
        registered = client.wait(lambda p, i: p.startswith("APP %s Register " % APP_NAME), 20, mark)
        checks.check("Enable: Register with the description arrives",
                     registered is not None and '<function name="pick">' in registered[2])
        ui = client.wait(lambda p, i: p.startswith("APP %s UIRegister " % APP_NAME), 20, mark)
        checks.check("Enable: UIRegister with the UI document arrives",
                     ui is not None and '<checkbox name="chk"' in ui[2])
        checks.check("the app runs as a child of the controller",
                     wait_until(lambda: len(app_children(controller)) == 1, 30), str(app_children(controller)))

        checks.check("the app reads robot states", app_line(controller, "states 9", 60), str(app_lines(controller)))
        checks.check("the app sees the motors off in its states", app_line(controller, "motors off True", 60),
                     str(app_lines(controller)))
        checks.check("the app sees the motors on again", app_line(controller, "motors on True", 60),
                     str(app_lines(controller)))
        checks.check("the app opens its action stream", app_line(controller, "actions open", 30))
        checks.check("the stream is accepted",
                     wait_until(lambda: "INFO:\tAppManager: App 'DemoApp' connected to actions api"
                                in controller.log(), 30))
        listed = client.ask("APP List", "APP List", 10)
        checks.check("APP List shows the app enabled and running with version 15.0.2",
                     listed is not None and listed.startswith('APP List APP "DemoApp" 1 1 0 PROC ')
                     and listed.endswith(" 1 APIVER 15.0.2 1"), listed)

        mark = client.mark()
        checks.check("LoadProgram", client.command("LoadProgram " + PROGRAM_NAME) == "CMDACK %d" % client.next_id)
        client.wait(lambda p, i: p.startswith("RUNSTATE MAIN %s " % PROGRAM_NAME), 20, mark)
        mark = client.mark()
        checks.check("StartProgram", client.command("StartProgram") == "CMDACK %d" % client.next_id)
        ended = client.wait(lambda p, i: p.startswith("EXECEND ") or p.startswith("EXECERROR "), 60, mark)
        checks.check("the program ends without an error", ended is not None and ended[2].startswith("EXECEND "),
                     ended[2] if ended else None)
        checks.check("the app received pick with count 3", app_line(controller, "call pick count 3", 10),
                     str(app_lines(controller)))
        copy = client.ask("VAR GetNrVariable copy", "VARINFO ValueNrVariable copy ", 10)
        checks.check('"copy" reads 3 after the call', copy is not None and float(copy.split()[-1]) == 3.0, copy)

        mark = client.mark()
        client.send("APP %s UIEvent btn click true" % APP_NAME)
        checks.check("the click reaches the app as a button update",
                     app_line(controller, "ui btn button_state 1", 20), str(app_lines(controller)))
        update = client.wait(lambda p, i: p == "APP %s UIUpdate chk boolean true" % APP_NAME, 20, mark)
        checks.check("the app's checkbox change reaches A", update is not None)
        dialog = client.wait(lambda p, i: p.startswith("INFO ShowDialog "), 20, mark)
        expected = 'INFO ShowDialog WARNING "DemoApp" "Gripper" "Check the \\"jaws\\""'
        checks.check("the app's WARNING dialog reaches A", dialog is not None and dialog[2] == expected,
                     dialog[2] if dialog else None)

        mark = client.mark()
        client.send('APP Install ../outside.zip')
        failed = client.wait(lambda p, i: p.startswith("APP Install "), 30, mark)
        checks.check("a package outside Data fails", failed is not None and failed[2].startswith("APP Install failed "),
                     failed[2] if failed else None)
        mark = client.mark()
        client.send("APP Update Packages/missing.zip")
        failed = client.wait(lambda p, i: p.startswith("APP Update "), 30, mark)
        checks.check("an update from a missing package fails with its reason",
                     failed is not None and failed[2].startswith("APP Update failed ") and len(failed[2]) > 18,
                     failed[2] if failed else None)
        mark = client.mark()
        client.send("APP Install Packages/second.zip")
        installed = client.wait(lambda p, i: p.startswith("APP Install "), 60, mark)
        checks.check("a package below Data installs", installed is not None and installed[2] == "APP Install success",
                     installed[2] if installed else None)
        listed = client.ask("APP List", "APP List", 10)
        checks.check("the installed app is listed", listed is not None and ' APP "Second" 0 0 0 APIVER ' in listed,
                     listed)
        mark = client.mark()
        client.send("APP %s Backup" % APP_NAME)
        backup = client.wait(lambda p, i: p.startswith("APP %s Backup" % APP_NAME), 60, mark)
        archive = backup[2].split(" ", 3)[3] if backup and len(backup[2].split(" ", 3)) == 4 else ""
        checks.check("the backup names its archive below Data",
                     re.match(r"^Apps/Temp/[^/ ]+/%s\.zip$" % APP_NAME, archive) is not None
                     and os.path.isfile(os.path.join(run_dir, "Data", archive)), backup[2] if backup else None)

        mark = client.mark()
        client.send("APP %s Disable" % APP_NAME)
        gone = client.wait(lambda p, i: p == "APP %s Unregister" % APP_NAME, 30, mark)
        checks.check("Disable: A gets Unregister", gone is not None)
        checks.check("Disable: the app gets one disconnect request \"app disabled\"",
                     app_line(controller, "disconnect app disabled", 30), str(app_lines(controller)))
        checks.check("Disable: the child ends", wait_until(lambda: not app_children(controller), 30),
                     str(app_children(controller)))
        checks.check("the app saw exactly one disconnect request",
                     app_lines(controller).count("disconnect app disabled") == 1, str(app_lines(controller)))
    finally:
        client.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", help="the controller binary; default: start scripts/run.sh")
    parser.add_argument("--source", default=ops.SOURCE, help="the repository (Data/, scripts/run.sh, apps/proto)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary run folder")
    options = parser.parse_args()

    checks = ops.Checks()
    port = ops.free_port()
    run_dir = tempfile.mkdtemp(prefix="zorvan-app-program-e2e-")
    folder = prepare(options.source, run_dir)
    env = dict(os.environ)
    # The app runs on Debian's python3, which has the grpc package.
    env["PATH"] = "/usr/bin:" + env.get("PATH", "")
    start_limit = 60
    if options.binary:
        command = [os.path.abspath(options.binary)] + ops.run_sh_arguments(options.source) + ["--port", str(port)]
    else:
        # As an operator starts it: run.sh sets up and builds first.
        env["ZORVAN_RUN_DIR"] = run_dir
        command = [os.path.join(options.source, "scripts", "run.sh"), "--port", str(port)]
        start_limit = 1800
    print("running %s in %s" % (" ".join(command), run_dir), flush=True)
    controller = ops.Controller(command, run_dir, env)
    try:
        deadline = time.monotonic() + start_limit
        while not ops.listening(port) and controller.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        if checks.check("the controller listens on port %d" % port, ops.listening(port),
                        "exit status %s" % controller.process.poll()):
            session(checks, controller, port, run_dir, folder)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and "INFO:\tMain loop started" not in controller.log():
                time.sleep(0.1)
            controller.process.send_signal(signal.SIGTERM)
            try:
                status = controller.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                status = None
            checks.check("SIGTERM ends the process with status 0", status == 0, str(status))
    except Exception as error:  # a broken step is a failure with its reason
        checks.check("the session ran to its end", False, "%s: %s" % (type(error).__name__, error))
    finally:
        controller.end()
        if checks.failed:
            controller.show_tail(80)
        if not options.keep:
            shutil.rmtree(run_dir, ignore_errors=True)
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
