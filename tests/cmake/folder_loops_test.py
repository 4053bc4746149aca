#!/usr/bin/env python3
"""The folder loop check over small trees written for each case, and over the real daemon."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(SOURCE, "cmake", "folder_loops.py")


def check(root, prefix="daemon", stamp=None, down=()):
    args = [sys.executable, SCRIPT, root, prefix] + [a for d in down for a in ("--down", d)] + ([stamp] if stamp else [])
    ran = subprocess.run(args, capture_output=True, text=True)
    return ran.returncode, ran.stderr


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


class FolderLoops(unittest.TestCase):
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
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = os.path.join(tmp, "daemon")
                os.makedirs(root)
                write_tree(root, files)
                stamp = os.path.join(tmp, "stamp")
                got, report = check(root, stamp=stamp)
                self.assertEqual(got, status, report)
                self.assertEqual(os.path.exists(stamp), status == 0)
                for line in lines:
                    self.assertIn(line, report)

    # One level down inside "e": its own files form the node "e", each subfolder another.
    DOWN = [
        ("one way below", {"e/top.hpp": '#include "daemon/e/s/y.hpp"\n', "e/s/y.hpp": '#include "daemon/e/t/z.hpp"\n',
                           "e/t/z.hpp": '#include "daemon/f/w.hpp"\n', "f/w.hpp": ""}, 0, []),
        ("a subfolder includes its parent's header", {
            "e/top.hpp": '#include "daemon/e/s/y.hpp"\n', "e/s/deep/y.cpp": '#include "daemon/e/top.hpp"\n'},
         1, ["include loop between daemon/e folders: e, s", "e -> s  (daemon/e/top.hpp:1)",
             "s -> e  (daemon/e/s/deep/y.cpp:1)"]),
        ("two subfolders", {"e/s/y.hpp": '#include "daemon/e/t/z.hpp"\n', "e/t/z.cpp": '#include "daemon/e/s/y.hpp"\n'},
         1, ["include loop between daemon/e folders: s, t"]),
        ("a folder not named is not looked into", {
            "g/s/y.hpp": '#include "daemon/g/t/z.hpp"\n', "g/t/z.cpp": '#include "daemon/g/s/y.hpp"\n'}, 0, []),
    ]

    def test_one_level_down(self):
        for name, files, status, lines in self.DOWN:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = os.path.join(tmp, "daemon")
                os.makedirs(root)
                write_tree(root, files)
                got, report = check(root, down=("e",))
                self.assertEqual(got, status, report)
                for line in lines:
                    self.assertIn(line, report)

    def test_the_daemon_has_no_loop(self):
        got, report = check(os.path.join(SOURCE, "src", "daemon"), down=("engine",))
        self.assertEqual(got, 0, report)


if __name__ == "__main__":
    unittest.main()
