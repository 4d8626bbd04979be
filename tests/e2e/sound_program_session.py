#!/usr/bin/env python3
"""A program's sounds end to end, as a new user tries them: the controller in
simulation on a temporary copy of the bundled demo (the six-axis arm, its
4 ms cycle), a StartUp.xml that sends the sound to ALSA's file device, an
audio.xml with a 440 Hz wave "bell" (0.5 s) and a 1000 Hz loop "hum", and a
program in Data/Programs: Sound "bell", Speak "Ready", StartAudioLoop "hum",
a 1 s Wait, StopAudioLoop "hum". A CRI client loads and starts it; the
program ends without an error after the wave, the speech and the second of
the loop; after SIGTERM the written WAV holds the wave, the speech and about
one second of the loop, in that order.

    sound_program_session.py --binary <zorvan> [--source <repository>]

Every check prints PASS or FAIL; the exit status is 1 when one failed. Python
standard library and numpy (the wave file's analysis).
"""

import math
import os
import shutil
import struct
import sys
import time
import wave

import camera_session as cams
import operator_session as ops

PROGRAM = """<?xml version="1.0" encoding="UTF-8"?>
<Program>
  <Sound Nr="1" SoundName="bell"/>
  <Speak Nr="2" Text="Ready"/>
  <StartAudioLoop Nr="3" LoopName="hum"/>
  <Wait Nr="4" Type="Time" Seconds="1"/>
  <StopAudioLoop Nr="5" LoopName="hum"/>
</Program>
"""
PROGRAM_NAME = "SoundCheck.xml"

AUDIO = """<?xml version="1.0"?>
<Audio Mute="false">
  <WaveFile Name="bell" Filename="bell.wav"/>
  <AudioLoop Name="hum" Filename="hum.wav"/>
</Audio>
"""


def write_tone(path, seconds, frequency, amplitude):
    """A 16-bit mono 48 kHz tone."""
    rate = 48000
    count = int(seconds * rate)
    samples = [int(32767 * amplitude * math.sin(2 * math.pi * frequency * i / rate)) for i in range(count)]
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(struct.pack("<%dh" % count, *samples))


def sound_order(path):
    """The sounding parts of the file's left channel in order, 50 ms windows
    classified by level and main frequency: "w" 440 Hz (the wave), "l"
    1000 Hz (the loop), "s" anything else that sounds (the speech); runs of a
    single window are left out. Also the longest run of the loop in seconds."""
    import numpy
    with wave.open(path) as w:
        rate = w.getframerate()
        data = numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        data = data.reshape(-1, w.getnchannels())[:, 0] / 32767.0
    n = rate // 20
    kinds = []
    for i in range(0, len(data) - n, n):
        x = data[i:i + n]
        if numpy.sqrt(numpy.mean(x * x)) < 0.02:
            kinds.append("-")
            continue
        f = numpy.argmax(numpy.abs(numpy.fft.rfft(x))) * float(rate) / n
        kinds.append("w" if abs(f - 440) < 30 else "l" if abs(f - 1000) < 30 else "s")
    runs = []
    for k in kinds:
        if k == "-":
            continue
        if not runs or runs[-1][0] != k:
            runs.append([k, 0])
        runs[-1][1] += 1
    order = "".join(k for k, count in runs if count >= 2)
    loop = max([count for k, count in runs if k == "l"] or [0]) * 0.05
    # The quiet after the last window of the loop.
    last = max([i for i, k in enumerate(kinds) if k == "l"] or [len(kinds)])
    after = len([k for k in kinds[last + 1:] if k == "-"]) * 0.05
    return order, loop, after, rate


def session(checks, port, run_dir, out):
    client = ops.Client(port, "A")
    try:
        client.wait(lambda p, i: p.startswith("STATUS "), 20)
        with open(os.path.join(run_dir, "Data", "Programs", PROGRAM_NAME), "w") as program:
            program.write(PROGRAM)
        mark = client.mark()
        checks.check("LoadProgram", client.command("LoadProgram " + PROGRAM_NAME) == "CMDACK %d" % client.next_id)
        checks.check("RUNSTATE MAIN names the program",
                     client.wait(lambda p, i: p.startswith("RUNSTATE MAIN %s " % PROGRAM_NAME), 20, mark) is not None)
        mark = client.mark()
        started = time.monotonic()
        checks.check("StartProgram", client.command("StartProgram") == "CMDACK %d" % client.next_id)
        ended = client.wait(lambda p, i: p.startswith("EXECEND ") or p.startswith("EXECERROR "), 60, mark)
        took = time.monotonic() - started
        checks.check("the program ends without an error", ended is not None and ended[2].startswith("EXECEND "),
                     ended[2] if ended else None)
        # 0.5 s of the wave, the spoken word, 1 s of the loop.
        checks.check("the program took the sounds' time", took >= 1.7, "%.2f s" % took)
        # Half a second more of output after the end, so that a loop that
        # did not stop would still sound there: the file device grows as the
        # mixer writes (48 kHz, two 16-bit channels).
        size = os.path.getsize(out) if os.path.exists(out) else 0
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (os.path.getsize(out) if os.path.exists(out) else 0) < size + 96000:
            time.sleep(0.05)
    finally:
        client.close()


def main():
    options, checks, run_dir = ops.scratch_session(__doc__, "zorvan-sound-program-")
    out = os.path.join(run_dir, "out.wav")
    with open(os.path.join(run_dir, "StartUp.xml"), "w") as startup:
        startup.write('<?xml version="1.0"?>\n<StartUp>\n  <Project File="Corvane.prj"/>\n'
                      '  <Simulation Enabled="true"/>\n  <Sound Device="file:\'%s\',wav"/>\n</StartUp>\n' % out)
    with open(os.path.join(run_dir, "Data", "audio.xml"), "w") as audio:
        audio.write(AUDIO)
    os.makedirs(os.path.join(run_dir, "Data", "Audio"), exist_ok=True)
    write_tone(os.path.join(run_dir, "Data", "Audio", "bell.wav"), 0.5, 440.0, 0.5)
    write_tone(os.path.join(run_dir, "Data", "Audio", "hum.wav"), 0.25, 1000.0, 0.5)
    controller = None
    try:
        port = ops.free_port()
        controller = cams.start(options, run_dir, port)
        listens = ops.listening(port)
        checks.check("the controller listens", listens)
        if listens:
            session(checks, port, run_dir, out)
        cams.stop(controller)
        log = controller.log()
        checks.check("the controller logged the wave, the speech and the loop",
                     "INFO:\tPlaying bell.wav with volume 100, pan 0." in log
                     and 'INFO:\tSpeaking "Ready" at frequency 1330, speed 10, declination 0.5, waveform SINUS, '
                     'volume 100, pan 0.' in log and "INFO:\tLooping hum with volume 100, pan 0." in log
                     and "INFO:\tSoLoud: initialized" in log)
        checks.check("the process ended", controller.process.poll() is not None)
        written = os.path.exists(out) and os.path.getsize(out) > 44
        checks.check("the file device wrote the sound", written)
        if written:
            order, loop, after, rate = sound_order(out)
            checks.check("the WAV is 48 kHz", rate == 48000, rate)
            checks.check("the WAV holds the wave, the speech and the loop in that order", order == "wsl", repr(order))
            # The 1 s Wait, give or take what a loaded machine delays the
            # mixer's thread: it renders what it missed at once, with the
            # loop as it stands then.
            checks.check("the loop sounds about one second", 0.7 <= loop <= 1.6, "%.2f s" % loop)
            checks.check("the loop stopped before the end of the output", after >= 0.3, "%.2f s" % after)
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
