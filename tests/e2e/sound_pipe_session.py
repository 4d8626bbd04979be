#!/usr/bin/env python3
"""A program's sound sent into a pipe whose reader quits, as a user's
StartUp.xml may do (ALSA's file device writing to "|dd ... count=48"): the
controller in simulation on a temporary copy of the bundled demo, a program
with a wave of half a second. The reader quits after 24 kB; the sound output
stops ("Sound output stopped: ..."), the mixer falls silent, and the
controller goes on: the program ends, CRI still answers, SIGTERM takes the
ordered shutdown and the exit status is 0.

    sound_pipe_session.py --binary <zorvan> [--source <repository>]

Every check prints PASS or FAIL; the exit status is 1 when one failed. Python
standard library only.
"""

import os
import shutil
import sys
import time

import camera_session as cams
import operator_session as ops
import sound_program_session as sound

PROGRAM = """<?xml version="1.0" encoding="UTF-8"?>
<Program>
  <Sound Nr="1" SoundName="bell"/>
  <Sound Nr="2" SoundName="bell"/>
</Program>
"""
PROGRAM_NAME = "SoundPipe.xml"


def session(checks, port, run_dir, controller):
    client = ops.Client(port, "A")
    try:
        client.wait(lambda p, i: p.startswith("STATUS "), 20)
        with open(os.path.join(run_dir, "Data", "Programs", PROGRAM_NAME), "w") as program:
            program.write(PROGRAM)
        checks.check("LoadProgram", client.command("LoadProgram " + PROGRAM_NAME) == "CMDACK %d" % client.next_id)
        client.wait(lambda p, i: p.startswith("RUNSTATE MAIN %s " % PROGRAM_NAME), 20)
        mark = client.mark()
        checks.check("StartProgram is answered", client.command("StartProgram") == "CMDACK %d" % client.next_id)
        ended = client.wait(lambda p, i: p.startswith("EXECEND ") or p.startswith("EXECERROR "), 60, mark)
        checks.check("the program ends", ended is not None, controller.log()[-40:])
        deadline = time.monotonic() + 30
        def stopped():
            return any(line.startswith("ERROR:\tSound output stopped: ALSA write failed: ") for line in controller.log())
        while time.monotonic() < deadline and not stopped():
            time.sleep(0.05)
        checks.check("the sound output stopped with its reason", stopped(), controller.log()[-40:])
        checks.check("the controller still answers", client.ask("CMD GetVersion", "INFO Version ") is not None)
        checks.check("the controller runs on", controller.process.poll() is None)
    finally:
        client.close()


def main():
    options, checks, run_dir = ops.scratch_session(__doc__, "zorvan-sound-pipe-")
    with open(os.path.join(run_dir, "StartUp.xml"), "w") as startup:
        startup.write('<?xml version="1.0"?>\n<StartUp>\n  <Project File="Corvane.prj"/>\n'
                      '  <Simulation Enabled="true"/>\n'
                      '  <Sound Device="file:\'|dd of=/dev/null count=48 status=none\',raw"/>\n</StartUp>\n')
    with open(os.path.join(run_dir, "Data", "audio.xml"), "w") as audio:
        audio.write(sound.AUDIO)
    os.makedirs(os.path.join(run_dir, "Data", "Audio"), exist_ok=True)
    sound.write_tone(os.path.join(run_dir, "Data", "Audio", "bell.wav"), 0.5, 440.0, 0.5)
    sound.write_tone(os.path.join(run_dir, "Data", "Audio", "hum.wav"), 0.25, 1000.0, 0.5)
    controller = None
    try:
        port = ops.free_port()
        controller = cams.start(options, run_dir, port)
        listens = ops.listening(port)
        checks.check("the controller listens", listens)
        if listens:
            session(checks, port, run_dir, controller)
        cams.stop(controller)
        checks.check("SIGTERM ends it with status 0", controller.process.poll() == 0, controller.process.poll())
        log = controller.log()
        checks.check("the ordered shutdown ran", "INFO:\tShutdown complete" in log)
    except Exception as error:
        checks.check("the session ran to its end", False, "%s: %s" % (type(error).__name__, error))
    finally:
        if controller is not None:
            controller.end()
            if checks.failed:
                controller.show_events_tail(80)
        shutil.rmtree(run_dir, ignore_errors=True)
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
