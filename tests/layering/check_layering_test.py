#!/usr/bin/python3
"""scripts/check-layering.py on small checkouts: a clean one passes, each
fault it exists for fails it with a line naming the fault.

Usage: check_layering_test.py <path of check-layering.py>
"""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = None

README = """# Fixture

## Layout

| folder | subsystem |
| --- | --- |
| `core` | foundation |
| `robot` | the robot master |
| `cri` | the CRI server |
| `app` | the executable |

## Next section

| `later` | not part of the order |
"""

# A clean checkout: app above cri above robot above core, the robot
# bindings of cri and app the only files outside robot/ that name the robot
# master.
CLEAN = {
    "README.md": README,
    "core/CMakeLists.txt": "zorvan_library(core DEPS Threads::Threads)\n",
    "core/Log.h": "#pragma once\n",
    "robot/CMakeLists.txt": "# The robot master.\nzorvan_library(robot DEPS zorvan_core\n  OWN_UNIT RobotMaster.cpp)\n",
    "robot/RobotMaster.h": '#pragma once\n#include "core/Log.h"\n',
    "robot/RobotMaster.cpp": '#include "robot/RobotMaster.h"\n',
    "robot/detail/Cycle.cpp": '#include "robot/RobotMaster.h"\n',
    "cri/CMakeLists.txt": "zorvan_library(cri DEPS zorvan_robot zorvan_core)\n",
    "cri/CRIRobotLink.h": "#pragma once\n#include <string>\n",
    "cri/CRIRobotBinding.cpp": '#include "cri/CRIRobotLink.h"\n#include "robot/RobotMaster.h"\n',
    "cri/CRIServer.cpp": '#include "cri/CRIRobotLink.h"\n#include "core/Log.h"\n',
    "app/CMakeLists.txt": "zorvan_library(app DEPS zorvan_cri zorvan_robot zorvan_core)\n",
    "app/StartUpRobotBinding.h": "#pragma once\nclass RobotMaster;\n",
    "app/StartUpRobotBinding.cpp": '#include "app/StartUpRobotBinding.h"\n#include "robot/RobotMaster.h"\n',
    "app/StartUp.cpp": '#include "app/StartUpRobotBinding.h"\n#include "cri/CRIRobotLink.h"\n',
    # Outside the libraries: tests may build a real robot master.
    "tests/robot/CMakeLists.txt": "zorvan_test(test_robot LIBS zorvan_robot zorvan_cri)\n",
    "tests/robot/RobotTest.cpp": '#include "robot/RobotMaster.h"\n',
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
        done = subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


def changed(replace):
    """CLEAN with the files of replace put in (None: removed)."""
    files = dict(CLEAN)
    for name, text in replace.items():
        if text is None:
            del files[name]
        else:
            files[name] = text
    return files


class CheckLayering(unittest.TestCase):
    def test_a_clean_checkout_passes(self):
        code, output = run(CLEAN)
        self.assertEqual(code, 0, output)
        self.assertIn("follows the README's Layout order", output)

    def test_each_fault_fails_with_its_line(self):
        # (what, changed files, a text the fault's line holds)
        cases = [
            ("a lower library links a higher one",
             changed({"robot/CMakeLists.txt": "zorvan_library(robot DEPS zorvan_cri zorvan_core)\n"}),
             "upward link: robot/CMakeLists.txt (zorvan_robot, 'robot') -> zorvan_cri"),
            ("a lower library includes a higher one's header without linking it",
             changed({"core/Log.h": '#pragma once\n#include "robot/RobotMaster.h"\n'}),
             "upward include: core/Log.h includes robot/RobotMaster.h (zorvan_core, 'core') -> zorvan_robot"),
            ("two libraries of one floor link each other",
             changed({"robot/sub/CMakeLists.txt": "zorvan_library(robotsub DEPS zorvan_robot)\n",
                      "robot/CMakeLists.txt": "zorvan_library(robot DEPS zorvan_robotsub zorvan_core)\n"}),
             "link cycle: zorvan_robot -> zorvan_robotsub -> zorvan_robot"),
            ("a sub-folder's library includes its parent's headers and the parent its",
             changed({"robot/sub/CMakeLists.txt": "zorvan_library(robotsub)\n",
                      "robot/sub/Part.h": '#pragma once\n#include "robot/RobotMaster.h"\n',
                      "robot/RobotMaster.h": '#pragma once\n#include "robot/sub/Part.h"\n'}),
             "include cycle: zorvan_robot -> zorvan_robotsub -> zorvan_robot"),
            ("a front end names the robot master outside its binding",
             changed({"cri/CRIServer.cpp": '#include "robot/RobotMaster.h"\n'}),
             "cri/CRIServer.cpp includes robot/RobotMaster.h"),
            ("the executable's start-up names the robot master outside its binding",
             changed({"app/StartUp.cpp": '#include "app/StartUpRobotBinding.h"\n#include "robot/RobotMaster.h"\n'}),
             "app/StartUp.cpp includes robot/RobotMaster.h"),
            ("a binding's header names the robot master for every file that includes it",
             changed({"app/StartUpRobotBinding.h": '#pragma once\n#include "robot/RobotMaster.h"\n'}),
             "app/StartUpRobotBinding.h includes robot/RobotMaster.h"),
            ("a binding to something other than the robot names the robot master",
             changed({"app/CRIAppBinding.cpp": '#include "robot/RobotMaster.h"\n'}),
             "app/CRIAppBinding.cpp includes robot/RobotMaster.h"),
            ("a library's folder is missing from the Layout table",
             changed({"extra/CMakeLists.txt": "zorvan_library(extra DEPS zorvan_core)\n"}),
             "folder 'extra' is not listed in the README's Layout"),
            ("a library links one that does not exist",
             changed({"cri/CMakeLists.txt": "zorvan_library(cri DEPS zorvan_robto zorvan_core)\n"}),
             "links unknown library zorvan_robto"),
        ]
        for what, files, line in cases:
            with self.subTest(what):
                code, output = run(files)
                self.assertEqual(code, 1, output)
                self.assertIn(line, output)

    def test_the_order_comes_from_the_layout_table(self):
        # The clean links against a table that lists cri below robot: cri's
        # link to robot now points up.
        reordered = README.replace("| `cri` | the CRI server |\n", "").replace(
            "| `core` | foundation |\n", "| `core` | foundation |\n| `cri` | the CRI server |\n")
        code, output = run(changed({"README.md": reordered}))
        self.assertEqual(code, 1, output)
        self.assertIn("upward link: cri/CMakeLists.txt (zorvan_cri, 'cri') -> zorvan_robot", output)

    def test_an_unreadable_layout_is_an_error_of_its_own(self):
        for what, readme in [("no Layout section", "# Fixture\n"),
                             ("no table", "# Fixture\n\n## Layout\n\nNothing yet.\n"),
                             ("a folder twice", README.replace("| `cri` |", "| `robot` |"))]:
            with self.subTest(what):
                code, output = run(changed({"README.md": readme}))
                self.assertEqual(code, 2, output)
        code, output = run(changed({"README.md": None}))
        self.assertEqual(code, 2, output)
        self.assertIn("cannot read", output)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    CHECKER = sys.argv.pop(1)
    unittest.main(verbosity=2)
