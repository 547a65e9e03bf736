#!/usr/bin/env python3
"""A Python owner with a pool of worker processes, each of which starts a helper of its own
(a compiler, a browser, a model server...). However the owner ends, SIGKILL included, every
worker and every helper ends with it.

    PIDWARDEN=build/pidwarden examples/recipes/worker-pool.py [WORKERS]

Its first line names the pids; it then hands out work until its standard input ends.
"""
import os
import subprocess
import sys

import pidwarden  # pip install ./clients/python

# A worker: starts its helper in its own process group, then squares numbers, one a line.
WORKER = """
import subprocess, sys
helper = subprocess.Popen(["sleep", "3600"])
print(helper.pid, flush=True)
for line in sys.stdin:
    print(int(line) ** 2, flush=True)
"""


def start_pool(size):
    # One line each: the worker runs in place of pidwarden (guard-parent mode), leads its own
    # session, and its whole group dies with this process.
    return [pidwarden.Popen([sys.executable, "-c", WORKER], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, bufsize=1)
            for _ in range(size)]


def main():
    pool = start_pool(int(sys.argv[1]) if len(sys.argv) > 1 else 3)
    helpers = [int(worker.stdout.readline()) for worker in pool]
    print(f"owner {os.getpid()} " + " ".join(
        f"worker {w.pid} helper {h}" for w, h in zip(pool, helpers)), flush=True)
    # The owner's work: a stream of tasks, round robin, until standard input ends.
    task = 0
    while not sys.stdin.closed:
        worker = pool[task % len(pool)]
        worker.stdin.write(f"{task}\n")
        assert int(worker.stdout.readline()) == task * task
        task += 1
        if task % 100 == 0 and not sys.stdin.readline():
            break
    for worker in pool:
        worker.stdin.close()
        worker.wait()


if __name__ == "__main__":
    main()
