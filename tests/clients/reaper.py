#!/usr/bin/env python3
"""reaper.py COMMAND [ARGS...]: runs COMMAND as a child subreaper would, so that the processes
its tests orphan (an owner killed with SIGKILL leaves them) come back here and are reaped, and
"gone" can mean gone: no zombie left for an init that does not reap. Exits with COMMAND's
status once COMMAND has ended; whatever it left behind is then killed and reaped."""

import ctypes
import os
import signal
import sys

PR_SET_CHILD_SUBREAPER = 36


def main() -> int:
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("reaper: cannot become a child subreaper")
    command = os.fork()
    if command == 0:
        try:
            os.execvp(sys.argv[1], sys.argv[1:])
        finally:
            os._exit(127)
    status = None
    while status is None:
        pid, raw = os.wait()
        if pid == command:
            status = os.waitstatus_to_exitcode(raw)
    # Left behind by the tests: a failure the tests themselves report; ended here all the same.
    left = [int(p) for p in open(f"/proc/self/task/{os.getpid()}/children").read().split()]
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    while True:
        try:
            os.wait()
        except ChildProcessError:
            break
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
