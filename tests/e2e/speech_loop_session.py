#!/usr/bin/env python3
"""A program that speaks without pause, end to end: the controller in
simulation on a temporary copy of the bundled demo (its 4 ms cycle), the
sound sent to ALSA's null device, and a program in Data/Programs whose loop
speaks a text of 100 kB asynchronously, pass after pass. Two CRI clients
(the first active, the second passive) load and start it and follow the log
lines relayed to them until several hundred Speak requests have been logged.
Both clients are still connected and served afterwards, the log files stay
small, and (given --max-rss-mb) the process's memory stays within that many
MiB once the spoken audio has filled its limit.

    speech_loop_session.py --binary <zorvan> [--source <repository>]
                           [--max-rss-mb <MiB>]

Every check prints PASS or FAIL; the exit status is 1 when one failed. Python
standard library only.
"""

import glob
import os
import shutil
import sys

import camera_session as cams
import operator_session as ops

TEXT_BYTES = 100000
TEXT = ("the robot moves the part to the next station " * (TEXT_BYTES // 40 + 1))[:TEXT_BYTES]
PROGRAM = """<?xml version="1.0" encoding="UTF-8"?>
<Program>
  <Loop Nr="1" Mode="Count" Times="100000000"/>
    <Speak Nr="2" Text="%s" IsAsync="true"/>
  <EndLoop Nr="3"/>
</Program>
""" % TEXT
PROGRAM_NAME = "SpeakForEver.xml"

# The Speak requests to wait for: each is one line (spoken or refused).
REQUESTS = 400
# All log files together, in bytes, after those requests (each request
# logging its whole text would be 40 MB).
LOG_LIMIT = 4 * 1024 * 1024
# Texts cut short or refused at the spoken audio's limit before the memory
# is read: by then the limit has been reached more than once.
LIMITS = 3


def is_request(payload):
    """A Speak's line: spoken, or refused (too many waiting, or no memory)."""
    return payload.startswith("LOGMSG ") and (" Speaking \"" in payload or "; this one is not spoken." in payload)


def is_limit(payload):
    """The spoken audio's limit reached: a text cut short or refused."""
    return payload.startswith("LOGMSG ") and "Speech: the spoken audio in memory has reached its limit" in payload


def wait_count(client, predicate, since, wanted, timeout):
    """Waits until wanted frames from index since on satisfy predicate;
    the count reached."""
    found = [0]

    def seen(payload, _):
        if predicate(payload):
            found[0] += 1
        return found[0] >= wanted

    client.wait(seen, timeout, since)
    return found[0]


def memory_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def session(checks, port, run_dir, controller, max_rss_mb):
    active = ops.Client(port, "A")
    passive = None
    try:
        checks.check("client A gets the status", active.wait(lambda p, i: p.startswith("STATUS "), 20) is not None)
        passive = ops.Client(port, "B")
        checks.check("client B gets the status", passive.wait(lambda p, i: p.startswith("STATUS "), 20) is not None)
        with open(os.path.join(run_dir, "Data", "Programs", PROGRAM_NAME), "w") as program:
            program.write(PROGRAM)
        mark = active.mark()
        checks.check("LoadProgram", active.command("LoadProgram " + PROGRAM_NAME, 60) == "CMDACK %d" % active.next_id)
        checks.check("RUNSTATE MAIN names the program",
                     active.wait(lambda p, i: p.startswith("RUNSTATE MAIN %s " % PROGRAM_NAME), 60, mark) is not None)
        start_a, start_b = active.mark(), passive.mark()
        checks.check("StartProgram", active.command("StartProgram") == "CMDACK %d" % active.next_id)
        requests = wait_count(active, is_request, start_a, REQUESTS, 300)
        checks.check("client A saw %d Speak requests logged" % REQUESTS, requests >= REQUESTS, requests)
        checks.check("client B saw them too",
                     wait_count(passive, is_request, start_b, REQUESTS, 60) >= REQUESTS)
        for client in (active, passive):
            mark = client.mark()
            checks.check("client %s is still connected and served" % client.name,
                         client.open and client.wait(lambda p, i: p.startswith("STATUS "), 20, mark) is not None)
        lines = [frame[2] for frame in active.since(start_a) if is_request(frame[2])]
        longest = max([len(line) for line in lines] or [0])
        checks.check("every Speak line is short", longest < 1024, "%d bytes" % longest)
        sizes = sum(os.path.getsize(path) for path in glob.glob(os.path.join(run_dir, "log*.txt")))
        checks.check("the log files stay small", sizes < LOG_LIMIT, "%d bytes" % sizes)
        if max_rss_mb:
            limits = wait_count(active, is_limit, start_a, LIMITS, 300)
            checks.check("the spoken audio reached its limit", limits >= LIMITS, limits)
            peak = memory_kib(controller.process.pid, "VmHWM")
            print("memory: VmHWM %s KiB, VmRSS %s KiB" % (peak, memory_kib(controller.process.pid, "VmRSS")),
                  flush=True)
            checks.check("the process stays within %d MiB" % max_rss_mb,
                         peak is not None and peak <= max_rss_mb * 1024, "%s KiB" % peak)
        checks.check("StopProgram", active.command("StopProgram") == "CMDACK %d" % active.next_id)
    finally:
        active.close()
        if passive is not None:
            passive.close()


def main():
    max_rss_mb = 0
    if "--max-rss-mb" in sys.argv:
        at = sys.argv.index("--max-rss-mb")
        max_rss_mb = int(sys.argv[at + 1])
        del sys.argv[at:at + 2]
    options, checks, run_dir = ops.scratch_session(__doc__, "zorvan-speech-loop-")
    with open(os.path.join(run_dir, "StartUp.xml"), "w") as startup:
        startup.write('<?xml version="1.0"?>\n<StartUp>\n  <Project File="Corvane.prj"/>\n'
                      '  <Simulation Enabled="true"/>\n  <Sound Device="null"/>\n</StartUp>\n')
    with open(os.path.join(run_dir, "Data", "audio.xml"), "w") as audio:
        audio.write('<?xml version="1.0"?>\n<Audio Mute="false"/>\n')
    controller = None
    try:
        port = ops.free_port()
        controller = cams.start(options, run_dir, port)
        listens = ops.listening(port)
        checks.check("the controller listens", listens)
        if listens:
            session(checks, port, run_dir, controller, max_rss_mb)
        cams.stop(controller)
        checks.check("the process ended", controller.process.poll() is not None)
    except Exception as error:
        checks.check("the session ran to its end", False, "%s: %s" % (type(error).__name__, error))
    finally:
        if controller is not None:
            controller.end()
            if checks.failed:
                # Lines cut: a fault here is lines of the whole text.
                print("---- controller log (last 40 lines, each cut to 300 characters)")
                print("\n".join(line[:300] for line in controller.log()[-40:]))
        shutil.rmtree(run_dir, ignore_errors=True)
    return checks.verdict()


if __name__ == "__main__":
    sys.exit(main())
