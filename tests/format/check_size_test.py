#!/usr/bin/python3
"""scripts/check-size.sh on a small checkout: files up to the length pass;
a longer one fails it, named with its length.

Usage: check_size_test.py <path of check-size.sh>
"""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = None


class CheckSize(unittest.TestCase):
    def run_on(self, files):
        with tempfile.TemporaryDirectory() as root:
            for name, lines in files.items():
                path = os.path.join(root, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write("int x;\n" * lines)
            return subprocess.run([CHECKER, "--root", root, "--most", "10"], capture_output=True, text=True)

    def test_files_up_to_the_length_pass(self):
        done = self.run_on({"core/Add.cpp": 10, "core/Add.h": 1})
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_a_longer_file_fails_named(self):
        done = self.run_on({"core/Add.cpp": 10, "robot/Long.h": 11})
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("robot/Long.h has 11 lines", done.stdout)
        self.assertNotIn("core/Add.cpp", done.stdout)


if __name__ == "__main__":
    CHECKER = sys.argv[1]
    del sys.argv[1]
    unittest.main()
