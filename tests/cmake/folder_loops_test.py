#!/usr/bin/env python3
"""The folder loop check over small trees written for each case, and over the real daemon."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(SOURCE, "cmake", "folder_loops.py")


def check(root, prefix="daemon", stamp=None, inside=(), groups=()):
    args = [sys.executable, SCRIPT, root, prefix] + ([stamp] if stamp else [])
    if inside:
        args += ["--inside"] + list(inside)
    if groups:
        args += ["--groups"] + list(groups)
    ran = subprocess.run(args, capture_output=True, text=True)
    return ran.returncode, ran.stderr


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


class FolderLoops(unittest.TestCase):
    def expect(self, name, files, status, lines, **options):
        """The check over a tree of `files` exits with `status`, its report holds `lines`, and it touches its
        stamp only on success."""
        with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "daemon")
            os.makedirs(root)
            write_tree(root, files)
            stamp = os.path.join(tmp, "stamp")
            got, report = check(root, stamp=stamp, **options)
            self.assertEqual(got, status, report)
            self.assertEqual(os.path.exists(stamp), status == 0)
            for line in lines:
                self.assertIn(line, report)

    CASES = [
        # (name, files, exit status, lines the report must hold)
        ("one way", {"a/x.hpp": '#include "daemon/b/y.hpp"\n', "b/y.hpp": '#include "daemon/c/z.hpp"\n',
                     "c/z.hpp": ""}, 0, []),
        ("two folders", {"a/x.hpp": '#include "daemon/b/y.hpp"\n', "b/deep/y.cpp": '\n  #  include "daemon/a/x.hpp"\n'},
         1, ["include loop between daemon folders: a, b", "a -> b  (daemon/a/x.hpp:1)",
             "b -> a  (daemon/b/deep/y.cpp:2)"]),
        ("three folders", {"a/x.hpp": '#include "daemon/b/y.hpp"\n', "b/y.hpp": '#include "daemon/c/z.hpp"\n',
                           "c/z.cpp": '#include "daemon/a/x.hpp"\n', "d/w.hpp": '#include "daemon/a/x.hpp"\n'},
         1, ["include loop between daemon folders: a, b, c", "c -> a  (daemon/c/z.cpp:1)"]),
        ("own folder, root files and other libraries", {
            "a/x.hpp": '#include "daemon/a/y.hpp"\n#include "daemon/top.hpp"\n#include "core/a/q.hpp"\n',
            "a/y.hpp": '#include <daemon/b/y.hpp>\n', "b/y.hpp": '#include "daemon/a/x.hpp"\n',
            "top.hpp": '#include "daemon/b/y.hpp"\n'}, 0, []),
        ("commented out", {"a/x.hpp": '#include "daemon/b/y.hpp"\n', "b/y.hpp": '// #include "daemon/a/x.hpp"\n'},
         0, []),
    ]

    def test_cases(self):
        for name, files, status, lines in self.CASES:
            self.expect(name, files, status, lines)

    # (name, files, folders checked inside, exit status, lines the report must hold)
    INSIDE = [
        ("own files and a subfolder", {"rpc/methods.cpp": '#include "daemon/rpc/collab/x.hpp"\n',
                                       "rpc/bind.hpp": "", "rpc/collab/x.hpp": '#include "daemon/rpc/bind.hpp"\n'},
         ["rpc"], 1, ["include loop between daemon/rpc folders: rpc, rpc/collab",
                      "rpc -> rpc/collab  (daemon/rpc/methods.cpp:1)", "rpc/collab -> rpc  (daemon/rpc/collab/x.hpp:1)"]),
        ("two subfolders, one through a deeper file", {
            "rpc/a/x.hpp": '#include "daemon/rpc/b/y.hpp"\n',
            "rpc/b/deep/z.cpp": '\n#include "daemon/rpc/a/x.hpp"\n', "rpc/b/y.hpp": ""},
         ["rpc"], 1, ["include loop between daemon/rpc folders: rpc/a, rpc/b", "rpc/b -> rpc/a  (daemon/rpc/b/deep/z.cpp:2)"]),
        ("one way down to a shared subfolder", {
            "rpc/methods.cpp": '#include "daemon/rpc/collab/x.hpp"\n#include "daemon/rpc/bind/bind.hpp"\n',
            "rpc/collab/x.hpp": '#include "daemon/rpc/bind/bind.hpp"\n#include "daemon/rpc/collab/y.hpp"\n',
            "rpc/bind/bind.hpp": '#include "daemon/wire/w.hpp"\n', "wire/w.hpp": ""}, ["rpc"], 0, []),
        ("a loop in a folder not asked for", {"rpc/methods.cpp": '#include "daemon/rpc/collab/x.hpp"\n',
                                               "rpc/collab/x.hpp": '#include "daemon/rpc/methods.hpp"\n', "engine/e.hpp": ""},
         ["engine"], 0, []),
        ("each folder asked for, and the top level", {
            "a/x.hpp": '#include "daemon/b/y.hpp"\n', "b/y.hpp": '#include "daemon/a/x.hpp"\n',
            "rpc/m.cpp": '#include "daemon/rpc/s/x.hpp"\n', "rpc/s/x.hpp": '#include "daemon/rpc/m.hpp"\n',
            "collab/c.hpp": '#include "daemon/collab/t/x.hpp"\n', "collab/t/x.hpp": '#include "daemon/collab/c.hpp"\n'},
         ["rpc", "collab"], 1, ["include loop between daemon folders: a, b", "include loop between daemon/rpc folders: rpc, rpc/s",
                                "include loop between daemon/collab folders: collab, collab/t"]),
        ("a folder that is not there", {"rpc/m.cpp": ""}, ["rpc", "collab"], 2, ["no folder daemon/collab to check inside"]),
    ]

    def test_inside_cases(self):
        for name, files, inside, status, lines in self.INSIDE:
            self.expect(name, files, status, lines, inside=inside)

    # (name, files, group folders, exit status, lines the report must hold)
    GROUPS = [
        ("one part below a folder, another above it", {
            "h/reg/r.hpp": "", "h/top.hpp": '#include "daemon/e/e.hpp"\n',
            "e/e.cpp": '#include "daemon/h/reg/r.hpp"\n'}, ["h"], 0, []),
        ("the same as one folder", {
            "h/reg/r.hpp": "", "h/top.hpp": '#include "daemon/e/e.hpp"\n',
            "e/e.cpp": '#include "daemon/h/reg/r.hpp"\n'}, [], 1,
         ["include loop between daemon folders: e, h"]),
        ("a loop through one part", {
            "h/reg/r.hpp": '#include "daemon/e/e.hpp"\n', "h/jobs/j.hpp": "",
            "e/e.cpp": '#include "daemon/h/reg/deep/r.hpp"\n#include "daemon/h/jobs/j.hpp"\n'}, ["h"], 1,
         ["include loop between daemon folders: e, h/reg", "h/reg -> e  (daemon/h/reg/r.hpp:1)",
          "e -> h/reg  (daemon/e/e.cpp:1)"]),
        ("a loop between two parts, and the group's own files", {
            "h/a/x.hpp": '#include "daemon/h/b/y.hpp"\n', "h/b/y.hpp": '#include "daemon/h/top.hpp"\n',
            "h/top.hpp": '#include "daemon/h/a/x.hpp"\n'}, ["h"], 1,
         ["include loop between daemon folders: h, h/a, h/b"]),
        ("a group that is not there", {"h/x.hpp": ""}, ["g"], 2, ["no folder daemon/g to check inside"]),
    ]

    def test_group_cases(self):
        for name, files, groups, status, lines in self.GROUPS:
            self.expect(name, files, status, lines, groups=groups)

    def test_the_daemon_has_no_loop(self):
        # The folders the build checks inside, as src/CMakeLists.txt lists them.
        with open(os.path.join(SOURCE, "src", "CMakeLists.txt"), encoding="utf-8") as f:
            lists = f.read()
        listed = re.search(r"set\(QZ_DAEMON_FOLDERS_INSIDE([^)]*)\)", lists)
        self.assertIsNotNone(listed, "src/CMakeLists.txt sets no QZ_DAEMON_FOLDERS_INSIDE")
        inside = listed.group(1).split()
        grouped = re.search(r"set\(QZ_DAEMON_FOLDER_GROUPS([^)]*)\)", lists)
        self.assertIsNotNone(grouped, "src/CMakeLists.txt sets no QZ_DAEMON_FOLDER_GROUPS")
        self.assertIn("rpc", inside)
        self.assertIn("collab", inside)
        self.assertIn("engine", inside)
        got, report = check(os.path.join(SOURCE, "src", "daemon"), inside=inside, groups=grouped.group(1).split())
        self.assertEqual(got, 0, report)


if __name__ == "__main__":
    unittest.main()
