#!/usr/bin/env python3
# Runs after the daemon tests of one build: no process started for a self-update test (a daemon, an updater,
# what they started) may outlive the test process that started it. Each carries
# QZ_TEST_WORLD="{build folder}|{test pid}:{its start}|{folder}"; one whose test process is gone is ended with
# its process group and reported, and the check fails. Processes of tests still running are left alone.
import os, signal, sys

build = sys.argv[1]
prefix = ("QZ_TEST_WORLD=" + build + "|").encode()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def start_time(pid):
    stat = read(f"/proc/{pid}/stat").decode(errors="replace")
    fields = stat[stat.rfind(")") + 1:].split()
    return fields[19] if len(fields) > 19 else ""


left = []
for name in os.listdir("/proc"):
    if not name.isdigit() or int(name) == os.getpid():
        continue
    for entry in read(f"/proc/{name}/environ").split(b"\0"):
        if not entry.startswith(prefix):
            continue
        owner = entry[len(prefix):].split(b"|")[0].decode(errors="replace")
        owner_pid, _, owner_start = owner.partition(":")
        if not owner_pid.isdigit() or start_time(int(owner_pid)) != owner_start:
            left.append((int(name), entry.decode(errors="replace")))
        break

for pid, entry in left:
    command = read(f"/proc/{pid}/cmdline").replace(b"\0", b" ").decode(errors="replace").strip()
    print(f"left running: pid {pid}: {command} ({entry})")
    try:
        group = os.getpgid(pid)
        if group > 1 and group != os.getpgrp():
            os.killpg(group, signal.SIGKILL)
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
sys.exit(1 if left else 0)
