#!/usr/bin/env python3
"""Fails when the folders of one library include each other in a loop.

    folder_loops.py ROOT PREFIX [--down FOLDER]... [STAMP]

ROOT is the library's source folder (src/daemon) and PREFIX the name its headers are included under
("daemon"). Every `#include "PREFIX/<folder>/..."` in a file below ROOT/<other folder> is an edge between
the two folders; files directly in ROOT belong to no folder and are left out. A loop is a set of folders
each reaching every other; each is printed with one include per edge, and the exit status is 1.

Each FOLDER given with --down is checked one level down the same way, as a root of its own under
"PREFIX/FOLDER", except that the files directly in it form one more node, named FOLDER itself: so a
subfolder that includes a header of its parent while the parent includes the subfolder is a loop too.

On success STAMP, when given, is touched so the build runs this again only when a source changes.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = (".hpp", ".cpp", ".h", ".cc", ".ipp")


def sources(folder):
    """Every source file below `folder`, in a stable order."""
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCES):
                yield os.path.join(dirpath, name)


def edges(root, prefix, top=None):
    """{(from, to): first 'path:line'} for every include between two different folders. With `top`, the
    files directly in `root` form the node `top`, and so do the headers included from there."""
    out = {}
    lead = prefix.rstrip("/") + "/"
    nodes = [(folder, os.path.join(root, folder)) for folder in sorted(os.listdir(root))
             if os.path.isdir(os.path.join(root, folder))]
    files = [(folder, path) for folder, top_dir in nodes for path in sources(top_dir)]
    if top is not None:
        files = [(top, os.path.join(root, name)) for name in sorted(os.listdir(root))
                 if name.endswith(SOURCES) and os.path.isfile(os.path.join(root, name))] + files
    base = os.path.dirname(os.path.normpath(root))
    for _ in range(lead.count("/") - 1):
        base = os.path.dirname(base)
    for folder, path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m or not m.group(1).startswith(lead):
                    continue
                parts = m.group(1)[len(lead):].split("/")
                if len(parts) >= 2:
                    target = parts[0]
                elif top is not None:
                    target = top
                else:
                    continue
                if target == folder:
                    continue
                where = "%s:%d" % (os.path.relpath(path, base), number)
                out.setdefault((folder, target), where)
    return out


def loops(graph):
    """The strongly connected sets of more than one folder (Tarjan), each sorted, in sorted order."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted(found)


def report(found, prefix):
    """Prints each loop of the edges `found`; whether there was one."""
    graph = {}
    for a, b in found:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    bad = loops(graph)
    for component in bad:
        members = set(component)
        print("include loop between %s folders: %s" % (prefix, ", ".join(component)), file=sys.stderr)
        for (a, b), where in sorted(found.items()):
            if a in members and b in members:
                print("  %s -> %s  (%s)" % (a, b, where), file=sys.stderr)
    return bool(bad)


def main(argv):
    args, down = [], []
    rest = iter(argv[1:])
    for arg in rest:
        if arg == "--down":
            down.append(next(rest, ""))
        else:
            args.append(arg)
    if len(args) not in (2, 3) or "" in down:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root, prefix = args[0], args[1]
    bad = report(edges(root, prefix), prefix)
    for folder in down:
        inner = os.path.join(root, folder)
        if os.path.isdir(inner):
            bad = report(edges(inner, prefix + "/" + folder, top=folder), prefix + "/" + folder) or bad
    if bad:
        return 1
    if len(args) == 3:
        with open(args[2], "w", encoding="utf-8"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
