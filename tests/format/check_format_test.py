#!/usr/bin/python3
"""scripts/check-format.sh on a small checkout: laid out as .clang-format
says it passes; one file laid out otherwise fails it, named.

Usage: check_format_test.py <path of check-format.sh> <path of .clang-format>
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECKER = None
STYLE = None

CLEAN = "int Add(int a, int b) { return a + b; }\n"
MISLAID = "int   Add( int a,int b ){\nreturn a+b;}\n"


class CheckFormat(unittest.TestCase):
    def run_on(self, files):
        with tempfile.TemporaryDirectory() as root:
            shutil.copy(STYLE, os.path.join(root, ".clang-format"))
            for name, text in files.items():
                path = os.path.join(root, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            return subprocess.run([CHECKER, "--root", root], capture_output=True, text=True)

    def test_a_clean_checkout_passes(self):
        done = self.run_on({"core/Add.cpp": CLEAN, "core/Add.h": "#pragma once\nint Add(int a, int b);\n"})
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_a_file_laid_out_otherwise_fails_named(self):
        done = self.run_on({"core/Add.cpp": CLEAN, "robot/Bad.cpp": MISLAID})
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("robot/Bad.cpp", done.stdout)
        self.assertNotIn("core/Add.cpp", done.stdout)


if __name__ == "__main__":
    CHECKER, STYLE = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main()
