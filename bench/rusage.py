#!/usr/bin/env python3
"""Runs a command and prints its wall time, user and system CPU seconds and
peak resident size in KiB, from the kernel's own account of the child
(wait4), to the microsecond: GNU time rounds CPU to 10 ms, too coarse for
processes that live a few milliseconds.

    rusage.py OUT -- COMMAND...     one run; OUT gets "wall user sys maxrss_kib"
    rusage.py OUT -n LIST -- CMD... CMD once per line of LIST, "{}" replaced by
                                    the line; OUT gets the totals
    rusage.py OUT -t SECONDS -- COMMAND...
                                    one run, stopped (SIGTERM) after SECONDS
                                    if still running
Standard output of the command goes to /dev/null.
"""
import os
import signal
import sys
import threading
import time


def run(argv, limit=None):
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1)
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    timer = None
    if limit is not None:
        timer = threading.Timer(limit, os.kill, (pid, signal.SIGTERM))
        timer.start()
    _, status, usage = os.wait4(pid, 0)
    if timer is not None:
        timer.cancel()
        if os.waitstatus_to_exitcode(status) == -signal.SIGTERM:
            return usage
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed: {os.waitstatus_to_exitcode(status)}")
    return usage


def main():
    out = sys.argv[1]
    args = sys.argv[2:]
    items = [None]
    limit = None
    if args[0] == "-t":
        limit = float(args[1])
        args = args[2:]
    if args[0] == "-n":
        with open(args[1]) as f:
            items = [line.strip() for line in f if line.strip()]
        args = args[2:]
    assert args[0] == "--"
    command = args[1:]
    wall = user = system = 0.0
    peak = 0
    for item in items:
        argv = command if item is None else [a.replace("{}", item) for a in command]
        start = time.monotonic()
        usage = run(argv, limit)
        wall += time.monotonic() - start
        user += usage.ru_utime
        system += usage.ru_stime
        peak = max(peak, usage.ru_maxrss)
    with open(out, "w") as f:
        f.write(f"{wall:.6f} {user:.6f} {system:.6f} {peak}\n")


main()
