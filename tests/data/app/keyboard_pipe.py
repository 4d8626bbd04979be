#!/usr/bin/python3
"""Drives the controller's console keyboard through a pipe on its standard
input (standard library only).

Usage: keyboard_pipe.py MODE PROGRAM [ARG ...]

Starts PROGRAM with the ARGs in the working folder, its standard input a
pipe, its standard output and error collected, and waits up to 60 s for
"Main loop started".

MODE "exit": writes the line "exit" and waits up to 60 s for the end.
MODE "idle": measures the CPU share of the whole process and of its thread
named "keyboard", first while standard input is open (the reader waits for
a line), then after standard input was closed; each value is the smallest
of three windows of half a second (so that a single burst, such as a periodic
report, does not count), in percent of one core, from the threads'
nanosecond run times. Then ends the process with SIGTERM.

Prints "STARTED 0|1"; in idle mode "OPEN <process> <keyboard>" and
"ENDED <process> <keyboard>"; "STATUS <exit status>" (-1000 when it did not
end); then "OUTPUT" and everything the program wrote.
"""
import os
import signal
import subprocess
import sys
import threading
import time

mode = sys.argv[1]
program = sys.argv[2:]

controller = subprocess.Popen(program, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
output = []
lock = threading.Lock()


def collect():
    for line in controller.stdout:
        with lock:
            output.append(line.decode(errors="replace"))


reader = threading.Thread(target=collect, daemon=True)
reader.start()


def logged(text):
    with lock:
        return any(text in line for line in output)


deadline = time.monotonic() + 60
while not logged("Main loop started") and controller.poll() is None and time.monotonic() < deadline:
    time.sleep(0.05)
started = logged("Main loop started")
print("STARTED %d" % (1 if started else 0), flush=True)


def run_times():
    """Nanoseconds on a CPU per thread id, and the keyboard thread's id."""
    times = {}
    keyboard = None
    folder = "/proc/%d/task" % controller.pid
    for tid in os.listdir(folder):
        try:
            with open("%s/%s/schedstat" % (folder, tid)) as f:
                times[tid] = int(f.read().split()[0])
            with open("%s/%s/comm" % (folder, tid)) as f:
                if f.read().strip() == "keyboard":
                    keyboard = tid
        except OSError:
            pass  # the thread has ended
    return times, keyboard


def share():
    best_process = best_keyboard = None
    for _ in range(3):
        before, keyboard = run_times()
        start = time.monotonic()
        time.sleep(0.5)
        after, _ = run_times()
        seconds = time.monotonic() - start
        used = sum(after[t] - before.get(t, 0) for t in after)
        process = 100.0 * used / 1e9 / seconds
        kb = 100.0 * (after.get(keyboard, 0) - before.get(keyboard, 0)) / 1e9 / seconds if keyboard else -1.0
        best_process = process if best_process is None else min(best_process, process)
        best_keyboard = kb if best_keyboard is None else min(best_keyboard, kb)
    return best_process, best_keyboard


status = -1000
if started and mode == "exit":
    controller.stdin.write(b"exit\n")
    controller.stdin.flush()
    try:
        status = controller.wait(timeout=60)
    except subprocess.TimeoutExpired:
        pass
elif started and mode == "idle":
    time.sleep(0.5)
    print("OPEN %.3f %.3f" % share(), flush=True)
    controller.stdin.close()
    time.sleep(0.5)
    print("ENDED %.3f %.3f" % share(), flush=True)
    controller.send_signal(signal.SIGTERM)
    try:
        status = controller.wait(timeout=60)
    except subprocess.TimeoutExpired:
        pass
if controller.poll() is None:
    controller.kill()
    controller.wait()
reader.join(timeout=5)
print("STATUS %d" % status)
print("OUTPUT")
with lock:
    sys.stdout.write("".join(output))
