#!/usr/bin/env python3
"""Checks that clang++ accepts the product and fuzz sources of a build.

The fuzz targets build with clang (scripts/fuzz.sh), everything else with
GCC: a construct GCC takes and clang rejects would otherwise surface only at
the next fuzzing run. This runs `clang++ -fsyntax-only` (parsing and semantic
checks, no code) over each compile command of the build's
compile_commands.json that compiles a product or fuzz source (the unity
units in the sanitizer build), with the build's own flags; test and
benchmark programs and generated code are left out. Warnings are not shown:
only what clang refuses fails.

    scripts/clang-syntax.py <build>/compile_commands.json [--jobs N] [clang++]
"""

import argparse
import json
import os
import shlex
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor


def checked(entry, source_dir, build_dir):
    path = os.path.normpath(entry["file"])
    if path.startswith(build_dir + os.sep):
        relative = os.path.relpath(path, build_dir)
        # Unity units of the libraries and the fuzz replay library; not
        # protobuf's generated code.
        return "/Unity/" in path and not relative.startswith(("tests" + os.sep, "bench" + os.sep))
    relative = os.path.relpath(path, source_dir)
    return not relative.startswith(("tests" + os.sep, "bench" + os.sep, ".."))


def syntax_command(entry, compiler):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = [compiler, "-fsyntax-only", "-w"]
    skip = False
    for arg in args[1:]:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-c"):
            skip = arg == "-o"
            continue
        if arg.startswith("-g") or arg.startswith("-fsanitize") or arg.startswith("-fno-sanitize"):
            continue
        out.append(arg)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("database")
    parser.add_argument("compiler", nargs="?", default="clang++")
    parser.add_argument("--jobs", type=int, default=2)
    options = parser.parse_args()

    database = os.path.abspath(options.database)
    build_dir = os.path.dirname(database)
    source_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(database) as file:
        entries = [e for e in json.load(file) if checked(e, source_dir, build_dir)]
    if not entries:
        print(f"no product sources in {database}")
        return 1

    def run(entry):
        result = subprocess.run(syntax_command(entry, options.compiler), cwd=entry["directory"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return entry["file"], result.returncode, result.stdout

    start = time.monotonic()
    failed = 0
    with ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        for file, code, output in pool.map(run, entries):
            if code != 0:
                failed += 1
                print(f"clang++ refuses {file}:\n{output}")
    seconds = time.monotonic() - start
    print(f"{len(entries)} units checked with {options.compiler} in {seconds:.0f} s, {failed} refused")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
