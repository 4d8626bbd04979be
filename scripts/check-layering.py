#!/usr/bin/python3
"""Holds the libraries to the layer order of the README's Layout table.

Usage: scripts/check-layering.py [--root <checkout>]   (default: this checkout)

Reads the order of the top-level folders from the README's "## Layout"
table (lowest first), every library from the zorvan_library(<name> DEPS ...)
calls of the folders' CMakeLists.txt (a library in a sub-folder sits on its
top-level folder's floor) and every quoted #include of the libraries'
sources. It fails (exit 1, one line per fault) on:
  - a link or an include that points to a library on a higher floor;
  - a cycle among the libraries' links or includes;
  - a folder with a library that the table does not list;
  - robot/RobotMaster.h included outside robot/ by any file but a robot
    binding's source, <Name>RobotBinding.cpp (not its header): every
    subsystem above the robot master, the executable's app/ too, reaches
    it through its own link.
Exit 2 when the README or the CMake files cannot be read as expected.
"""

import argparse
import os
import re
import sys

LIBRARY_CALL = re.compile(r"zorvan_library\(\s*([A-Za-z0-9_]+)(.*?)\)\s*$", re.S | re.M)
KEYWORDS = {"DEPS", "SOURCES", "OWN_UNIT"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# Headers only some folders may include, and the file names allowed elsewhere
# (matched against the file's base name).
GUARDED = {
    "robot/RobotMaster.h": {"folders": {"robot"}, "files": re.compile(r"[A-Za-z0-9_]*RobotBinding\.cpp$"),
                            "allowed": "the robot bindings (<Name>RobotBinding.cpp)"},
}
SKIP_DIRS = {"build", "tests", "bench", "fuzz", "cmake", "scripts", "Data", ".git"}


class Broken(Exception):
    pass


def read_order(root):
    path = os.path.join(root, "README.md")
    try:
        text = open(path, encoding="utf-8").read()
    except OSError as error:
        raise Broken(f"cannot read {path}: {error.strerror}")
    section = re.search(r"^## Layout\s*$(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not section:
        raise Broken(f"{path}: no '## Layout' section")
    order = re.findall(r"^\|\s*`([^`]+)`\s*\|", section.group(1), re.M)
    if not order:
        raise Broken(f"{path}: the Layout section has no table of folders")
    seen = set()
    for folder in order:
        if folder in seen:
            raise Broken(f"{path}: folder '{folder}' listed twice in the Layout table")
        seen.add(folder)
    return order


def read_libraries(root):
    """{library name: (folder relative to root, [dependency names])}"""
    libraries = {}
    for directory, subdirs, files in os.walk(root):
        relative = os.path.relpath(directory, root)
        if relative == ".":
            subdirs[:] = [d for d in subdirs if d not in SKIP_DIRS]
            continue
        if "CMakeLists.txt" not in files:
            continue
        text = open(os.path.join(directory, "CMakeLists.txt"), encoding="utf-8").read()
        text = re.sub(r"#[^\n]*", "", text)
        for match in LIBRARY_CALL.finditer(text):
            name = match.group(1)
            words = match.group(2).split()
            deps, section = [], None
            for word in words:
                if word in KEYWORDS:
                    section = word
                elif section == "DEPS":
                    dep = re.fullmatch(r"zorvan_([A-Za-z0-9_]+)", word)
                    if dep:
                        deps.append(dep.group(1))
            if name in libraries:
                raise Broken(f"library zorvan_{name} defined twice ({libraries[name][0]}, {relative})")
            libraries[name] = (relative.replace(os.sep, "/"), deps)
    if not libraries:
        raise Broken(f"{root}: no zorvan_library() call in any CMakeLists.txt")
    return libraries


def owner_of(path, folders):
    """The library whose folder holds path (the deepest), or None."""
    best = None
    for name, folder in folders.items():
        if path.startswith(folder + "/") and (best is None or len(folder) > len(folders[best])):
            best = name
    return best


def read_includes(root, folders):
    """[(library, file, included path, included library)] of the libraries' sources."""
    found = []
    for name, folder in folders.items():
        for directory, _, files in os.walk(os.path.join(root, folder)):
            for file in sorted(files):
                if not file.endswith((".h", ".hpp", ".cpp", ".cc")):
                    continue
                source = os.path.relpath(os.path.join(directory, file), root).replace(os.sep, "/")
                if owner_of(source, folders) != name:
                    continue  # a sub-folder's own library
                text = open(os.path.join(root, source), encoding="utf-8", errors="replace").read()
                for included in INCLUDE.findall(text):
                    found.append((name, source, included, owner_of(included, folders)))
    return found


def find_cycle(graph):
    """One cycle of graph ({node: set(nodes)}) as a list of nodes, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if state.get(nxt) is None:
                cycle = visit(nxt)
                if cycle:
                    return cycle
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if state.get(node) is None:
            cycle = visit(node)
            if cycle:
                return cycle
    return None


def check(root):
    order = read_order(root)
    libraries = read_libraries(root)
    folders = {name: folder for name, (folder, _) in libraries.items()}
    faults = []

    floor = {}
    for name, folder in sorted(folders.items()):
        top = folder.split("/")[0]
        if top not in order:
            faults.append(f"zorvan_{name} ({folder}): folder '{top}' is not listed in the README's Layout")
        else:
            floor[name] = order.index(top)

    def upward(kind, source, target, where):
        if source in floor and target in floor and floor[target] > floor[source]:
            faults.append(f"upward {kind}: {where} (zorvan_{source}, '{folders[source]}') -> zorvan_{target} "
                          f"('{folders[target]}' is listed above it)")

    links = {}
    for name, (folder, deps) in sorted(libraries.items()):
        links[name] = set()
        for dep in deps:
            if dep not in libraries:
                faults.append(f"zorvan_{name} ({folder}/CMakeLists.txt) links unknown library zorvan_{dep}")
                continue
            links[name].add(dep)
            upward("link", name, dep, f"{folder}/CMakeLists.txt")

    includes = {name: set() for name in libraries}
    for name, source, included, target in read_includes(root, folders):
        for header, rule in GUARDED.items():
            if (included == header and folders[name].split("/")[0] not in rule["folders"]
                    and not rule["files"].match(os.path.basename(source))):
                faults.append(f"{source} includes {header}: only {', '.join(sorted(rule['folders']))}/ "
                              f"and {rule['allowed']} may (reach it through the folder's link)")
        if target is None or target == name:
            continue
        includes[name].add(target)
        upward("include", name, target, f"{source} includes {included}")

    for kind, graph in (("link", links), ("include", includes)):
        cycle = find_cycle(graph)
        if cycle:
            faults.append(f"{kind} cycle: " + " -> ".join(f"zorvan_{n}" for n in cycle))
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="the checkout to check (default: this one)")
    args = parser.parse_args()
    try:
        faults = check(args.root)
    except Broken as error:
        print(f"check-layering: {error}", file=sys.stderr)
        return 2
    for fault in faults:
        print(f"check-layering: {fault}", file=sys.stderr)
    if faults:
        print(f"check-layering: {len(faults)} fault(s) against the README's Layout order", file=sys.stderr)
        return 1
    print("check-layering: every link and include follows the README's Layout order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
