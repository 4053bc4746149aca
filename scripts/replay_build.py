#!/usr/bin/env python3
"""Replays a finished build on fewer cores: how long would this build folder's graph take on CORES cores
with JOBS parallel jobs, given each step's cost from a .ninja_log (of any earlier build of the same steps)?

    python3 scripts/replay_build.py build/build.ninja some.ninja_log [--cores 2] [--jobs 3] [--log-cores 2]

Each step's CPU cost is taken from the log by sharing --log-cores cores evenly between the jobs that ran at
the same time. The replay starts ready steps in the order ninja 1.11 does (their order in build.ninja) and
prints the wall time, the CPU total and the longest path, the floor no number of cores goes below."""
import argparse
import collections
import heapq
import os
import re


def ninja_lines(path):
    lines, buf = [], ''
    with open(path) as f:
        for raw in f:
            raw = raw.rstrip('\n')
            if raw.endswith('$') and not raw.endswith('$$'):
                buf += raw[:-1]
                continue
            lines.append(buf + raw)
            buf = ''
    out = []
    for line in lines:
        m = re.match(r'(include|subninja)\s+(\S+)', line)
        if m:
            out += ninja_lines(os.path.join(os.path.dirname(path), m.group(2)))
        else:
            out.append(line)
    return out


def words(text):
    toks, cur, i = [], '', 0
    while i < len(text):
        if text[i] == '$' and i + 1 < len(text):
            cur += text[i + 1]
            i += 2
            continue
        if text[i] == ' ':
            if cur:
                toks.append(cur)
            cur = ''
        else:
            cur += text[i]
        i += 1
    return toks + ([cur] if cur else [])


def build_edges(path):
    """(outputs, rule, inputs of every kind) per build statement, in file order."""
    edges = []
    for line in ninja_lines(path):
        if not line.startswith('build '):
            continue
        body, i = line[6:], 0
        while body[i] != ':':
            i += 2 if body[i] == '$' else 1
        rest = words(body[i + 1:])
        edges.append(([t for t in words(body[:i]) if t != '|'], rest[0],
                      [t for t in rest[1:] if t not in ('|', '||', '|@')]))
    return edges


def log_costs(path, cores):
    """CPU-seconds per output, from a ninja log whose jobs shared `cores` cores."""
    runs = collections.defaultdict(list)
    with open(path) as f:
        next(f)
        for line in f:
            start, end, _, out, _ = line.split('\t')
            runs[(int(start), int(end))].append(out)
    spans = list(runs)
    times = sorted({t for s in spans for t in s})
    cost = collections.defaultdict(float)
    for a, b in zip(times, times[1:]):
        running = [s for s in spans if s[0] <= a and s[1] >= b]
        for s in running:
            cost[s] += (b - a) / 1000 * min(1.0, cores / len(running))
    return {out: cost[s] for s, outs in runs.items() for out in outs}


def relative(path, roots):
    for root in roots:
        if path.startswith(root):
            return path[len(root):]
    return path


def replay(edges, cost, cores, jobs):
    producer = {o: i for i, (outs, _, _) in enumerate(edges) for o in outs}
    users = [[] for _ in edges]
    waiting = [0] * len(edges)
    for i, (_, _, ins) in enumerate(edges):
        for d in {producer[x] for x in ins if x in producer and producer[x] != i}:
            users[d].append(i)
            waiting[i] += 1
    own = [0.0 if rule == 'phony' else max((cost.get(o, 0.0) for o in outs), default=0.0)
           for outs, rule, _ in edges]
    longest = [0.0] * len(edges)
    for i in reversed(topological(users, waiting)):
        longest[i] = own[i] + max((longest[u] for u in users[i]), default=0.0)
    ready = [i for i in range(len(edges)) if waiting[i] == 0]
    heapq.heapify(ready)
    running, now = {}, 0.0

    def finish(i):
        for u in users[i]:
            waiting[u] -= 1
            if waiting[u] == 0:
                heapq.heappush(ready, u)

    while ready or running:
        while ready and len(running) < jobs:
            i = heapq.heappop(ready)
            if own[i] == 0.0:
                finish(i)
            else:
                running[i] = own[i]
        if not running:
            continue
        rate = min(1.0, cores / len(running))
        step = min(running.values()) / rate
        now += step
        for i in list(running):
            running[i] -= step * rate
            if running[i] <= 1e-9:
                del running[i]
                finish(i)
    return now, sum(own), max(longest, default=0.0)


def topological(users, waiting):
    left = list(waiting)
    order = [i for i in range(len(users)) if left[i] == 0]
    for i in order:
        for u in users[i]:
            left[u] -= 1
            if left[u] == 0:
                order.append(u)
    return order


def main():
    p = argparse.ArgumentParser()
    p.add_argument('build_ninja')
    p.add_argument('ninja_log')
    p.add_argument('--cores', type=int, default=2)
    p.add_argument('--jobs', type=int, default=3, help='ninja -j (its default on 2 cores is 3)')
    p.add_argument('--log-cores', type=int, default=2, help='cores the logged build ran on')
    p.add_argument('--root', action='append', default=[],
                   help="a build folder prefix to strip from the log's absolute paths")
    a = p.parse_args()
    roots = a.root + [os.path.dirname(os.path.abspath(a.build_ninja)) + '/']
    cost = {relative(k, roots): v for k, v in log_costs(a.ninja_log, a.log_cores).items()}
    wall, cpu, longest = replay(build_edges(a.build_ninja), cost, a.cores, a.jobs)
    print(f'{a.cores} cores, {a.jobs} jobs: wall {wall:.0f} s, CPU {cpu:.0f} s, longest path {longest:.0f} s')


if __name__ == '__main__':
    main()
