#!/usr/bin/env python3
"""Fails when the folders of one library include each other in a loop.

    folder_loops.py ROOT PREFIX [STAMP] [--inside FOLDER...] [--groups FOLDER...]

ROOT is the library's source folder (src/daemon) and PREFIX the name its headers are included under
("daemon"). Every `#include "PREFIX/<folder>/..."` in a file below ROOT/<other folder> is an edge between
the two folders; files directly in ROOT belong to no folder and are left out. A loop is a set of folders
each reaching every other; each is printed with one include per edge, and the exit status is 1.

Each FOLDER given with --inside is checked one level down as well: the files directly in ROOT/FOLDER form
one node (named FOLDER), each of its subfolders another (FOLDER/<sub>, with everything below it), and the
includes between them must not loop either.

Each FOLDER given with --groups is a group of folders rather than one: at the top level each of its
subfolders is a node of its own (FOLDER/<sub>, with everything below it), its own files the node FOLDER,
so a part of the group may sit below a folder that another part sits above. On success STAMP, when given, is touched so the build runs
this again only when a source changes.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = (".hpp", ".cpp", ".h", ".cc", ".ipp")


def includes(top):
    """(path, line number, included path) for every quoted include of a source below top."""
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m:
                        yield path, number, m.group(1)


def node(parts, groups):
    """The top-level node of a path's parts below ROOT (the file name last): its folder, or within a group
    the group's subfolder (the group itself for its own files)."""
    if parts[0] in groups and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def edges(root, prefix, groups=()):
    """{(from, to): first 'path:line'} for every include between two different folders."""
    out = {}
    for folder in sorted(os.listdir(root)):
        top = os.path.join(root, folder)
        if not os.path.isdir(top):
            continue
        for path, number, included in includes(top):
            source = node(os.path.relpath(path, root).split(os.sep), groups)
            parts = included.split("/")
            if len(parts) < 3 or parts[0] != prefix:
                continue
            target = node(parts[1:], groups)
            if target == source:
                continue
            where = "%s:%d" % (os.path.relpath(path, os.path.dirname(root)), number)
            out.setdefault((source, target), where)
    return out


def inner_edges(root, prefix, folder):
    """The same one level down inside ROOT/folder: its own files are the node `folder`, each subfolder
    `folder/<sub>`."""
    out = {}
    top = os.path.join(root, folder)
    for path, number, included in includes(top):
        inner = os.path.relpath(path, top).split(os.sep)
        source = folder if len(inner) == 1 else folder + "/" + inner[0]
        parts = included.split("/")
        if len(parts) < 3 or parts[0] != prefix or parts[1] != folder:
            continue
        target = folder if len(parts) == 3 else folder + "/" + parts[2]
        if target == source:
            continue
        where = "%s:%d" % (os.path.relpath(path, os.path.dirname(root)), number)
        out.setdefault((source, target), where)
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


def report(found, title):
    """Prints every loop of the edges `found` under `title`; whether there was one."""
    graph = {}
    for a, b in found:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    bad = loops(graph)
    for component in bad:
        members = set(component)
        print("include loop between %s: %s" % (title, ", ".join(component)), file=sys.stderr)
        for (a, b), where in sorted(found.items()):
            if a in members and b in members:
                print("  %s -> %s  (%s)" % (a, b, where), file=sys.stderr)
    return bool(bad)


class Arguments(argparse.ArgumentParser):
    def error(self, message):
        raise ValueError(message)


def main(argv):
    parser = Arguments(add_help=False)
    parser.add_argument("root")
    parser.add_argument("prefix")
    parser.add_argument("stamp", nargs="?")
    parser.add_argument("--inside", nargs="+", default=[])
    parser.add_argument("--groups", nargs="+", default=[])
    try:
        args = parser.parse_args(argv[1:])
    except ValueError:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    missing = [f for f in args.inside + args.groups if not os.path.isdir(os.path.join(args.root, f))]
    for folder in missing:
        print("no folder %s/%s to check inside" % (args.prefix, folder), file=sys.stderr)
    if missing:
        return 2
    bad = report(edges(args.root, args.prefix, set(args.groups)), "%s folders" % args.prefix)
    for folder in args.inside:
        bad = report(inner_edges(args.root, args.prefix, folder), "%s/%s folders" % (args.prefix, folder)) or bad
    if bad:
        return 1
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
