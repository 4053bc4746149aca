#!/usr/bin/env python3
"""Fails when a source below a folder includes a header of a library it must not reach.

    forbidden_includes.py FOLDER [STAMP] --forbid LIBRARY...

Every `#include "LIBRARY/..."` in a file below FOLDER, for a LIBRARY given with --forbid, is printed with
its place, and the exit status is 1. Angle-bracket includes are system headers (<sys/types.h>) and are left
alone. On success STAMP, when given, is touched so the build runs this again only when a source changes.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = (".hpp", ".cpp", ".h", ".cc", ".ipp")


class Arguments(argparse.ArgumentParser):
    def error(self, message):
        raise ValueError(message)


def forbidden(folder, libraries):
    """('path:line', included path) for every include of a forbidden library below folder, in path order."""
    out = []
    shown = os.path.dirname(os.path.dirname(os.path.abspath(folder)))
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1).split("/")[0] in libraries:
                        out.append(("%s:%d" % (os.path.relpath(os.path.abspath(path), shown), number), m.group(1)))
    return out


def main(argv):
    parser = Arguments(add_help=False)
    parser.add_argument("folder")
    parser.add_argument("stamp", nargs="?")
    parser.add_argument("--forbid", nargs="+", required=True)
    try:
        args = parser.parse_args(argv[1:])
    except ValueError:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if not os.path.isdir(args.folder):
        print("no folder %s to check" % args.folder, file=sys.stderr)
        return 2
    found = forbidden(args.folder, set(args.forbid))
    if found:
        name = os.path.relpath(os.path.abspath(args.folder), os.path.dirname(os.path.dirname(os.path.abspath(args.folder))))
        libraries = ", ".join(l + "/" for l in sorted(args.forbid))
        print("%s must not include a header of %s:" % (name, libraries), file=sys.stderr)
        for where, included in found:
            print('  %s  #include "%s"' % (where, included), file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
