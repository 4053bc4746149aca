#!/usr/bin/env python3
"""The forbidden-include check over small trees written for each case, and over the real method table."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(SOURCE, "cmake", "forbidden_includes.py")


def check(folder, forbid, stamp=None):
    args = [sys.executable, SCRIPT, folder] + ([stamp] if stamp else []) + ["--forbid"] + list(forbid)
    ran = subprocess.run(args, capture_output=True, text=True)
    return ran.returncode, ran.stderr


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


class ForbiddenIncludes(unittest.TestCase):
    FORBID = ["core", "sys", "adapters"]
    CASES = [
        # (name, files below daemon/rpc, exit status, lines the report must hold, texts it must not hold)
        ("allowed libraries only", {"a.cpp": '#include "daemon/engine/engine.hpp"\n#include "support/text.hpp"\n'
                                             '#include "protocol/ids.hpp"\n'}, 0, [], []),
        ("system headers in angle brackets", {"a.cpp": "#include <sys/types.h>\n#include <core/x.hpp>\n"}, 0, [], []),
        ("one of each, deep and spaced", {
            "git.cpp": '#include "daemon/rpc/bind/bind.hpp"\n#include "sys/command.hpp"\n',
            "collab/deep/agents.hpp": '\n  #  include "adapters/harness.hpp"\n',
            "work.hpp": '#include "core/git/commit.hpp"\n'},
         1, ["daemon/rpc must not include a header of adapters/, core/, sys/:",
             'daemon/rpc/collab/deep/agents.hpp:2  #include "adapters/harness.hpp"',
             'daemon/rpc/git.cpp:2  #include "sys/command.hpp"', 'daemon/rpc/work.hpp:1  #include "core/git/commit.hpp"'],
         ["bind.hpp"]),
        ("a library's name inside another path", {"a.cpp": '#include "daemon/core/x.hpp"\n#include "score/sys.hpp"\n'},
         0, [], []),
        ("commented out, and files that are not sources", {
            "a.cpp": '// #include "core/db/db.hpp"\n', "notes.md": '#include "core/db/db.hpp"\n'}, 0, [], []),
    ]

    def test_cases(self):
        for name, files, status, lines, absent in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                folder = os.path.join(tmp, "daemon", "rpc")
                os.makedirs(folder)
                write_tree(folder, files)
                stamp = os.path.join(tmp, "stamp")
                got, report = check(folder, self.FORBID, stamp=stamp)
                self.assertEqual(got, status, report)
                self.assertEqual(os.path.exists(stamp), status == 0)
                for line in lines:
                    self.assertIn(line, report)
                for text in absent:
                    self.assertNotIn(text, report)

    def test_a_missing_folder_or_list_is_a_usage_error(self):
        with tempfile.TemporaryDirectory() as tmp:
            got, report = check(os.path.join(tmp, "nope"), self.FORBID)
            self.assertEqual(got, 2, report)
            self.assertIn("no folder", report)
            ran = subprocess.run([sys.executable, SCRIPT, tmp], capture_output=True, text=True)
            self.assertEqual(ran.returncode, 2, ran.stderr)

    def test_the_method_table_reaches_no_forbidden_library(self):
        # The libraries the build forbids there, as src/CMakeLists.txt lists them.
        with open(os.path.join(SOURCE, "src", "CMakeLists.txt"), encoding="utf-8") as f:
            listed = re.search(r"set\(QZ_RPC_FORBIDDEN_INCLUDES([^)]*)\)", f.read())
        self.assertIsNotNone(listed, "src/CMakeLists.txt sets no QZ_RPC_FORBIDDEN_INCLUDES")
        forbid = listed.group(1).split()
        self.assertEqual(sorted(forbid), sorted(self.FORBID))
        got, report = check(os.path.join(SOURCE, "src", "daemon", "rpc"), forbid)
        self.assertEqual(got, 0, report)


if __name__ == "__main__":
    unittest.main()
