#!/usr/bin/env python3
"""An owner whose helper process, the controller, runs a worker that must outlive neither.

The owner forks the controller. The controller starts `pidwarden --ack --watch OWNER
CONTROLLER`, waits for its READY token, starts a worker in a session of its own, names it in a
TRACK line and waits for the answer. If the owner dies, pidwarden kills the worker's group and the controller; if the
controller dies, it kills the worker's group.

    examples/watch-owner.py            the owner works until its standard input has a
                                       line or ends (press Enter or Ctrl-D), then exits
                                       while the worker runs
    examples/watch-owner.py --orderly  the controller stops the worker and sends CLOSING

PIDWARDEN names the binary when it is not on PATH.
"""
import os
import subprocess
import sys

PIDWARDEN = os.environ.get("PIDWARDEN", "pidwarden")


def write_lines(monitor, *lines):
    monitor.stdin.write("".join(f"{line}\n" for line in lines).encode())
    monitor.stdin.flush()


def track(monitor, pid):
    """Names pid in a TRACK line and returns once the monitor has acted on it.

    With --ack the monitor answers each line once it has taken effect: after "OK TRACK pid"
    the worker is held and guarded, even if the owner dies right now. Anything else (end of
    file) means the monitor has ended, and its exit status says why.
    """
    write_lines(monitor, f"TRACK {pid}")
    if monitor.stdout.readline() != f"OK TRACK {pid}\n".encode():
        sys.exit(f"the monitor ended with {monitor.wait()} instead of tracking {pid}")


def controller(owner, report, orderly):
    monitor = subprocess.Popen([PIDWARDEN, "--ack", "--watch", str(owner), str(os.getpid())],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    if monitor.stdout.readline() != b"READY\n":
        return monitor.wait()  # pidwarden said why on standard error

    # The worker leads a group of its own, so its helper goes with it.
    worker = subprocess.Popen(["sh", "-c", "sleep 600 & echo $!; wait"],
                              stdout=subprocess.PIPE, start_new_session=True)
    helper = int(worker.stdout.readline())
    track(monitor, worker.pid)
    os.write(report, f"monitor {monitor.pid} controller {os.getpid()} "
                     f"worker {worker.pid} helper {helper}\n".encode())
    if not orderly:
        worker.wait()  # until the owner's end takes us all
        return 0

    write_lines(monitor, f"UNTRACK {worker.pid}", "CLOSING")  # kills the worker's group
    os.write(report, f"monitor exited with {monitor.wait()}, "
                     f"worker with {worker.wait()}\n".encode())
    return 0


def main():
    orderly = "--orderly" in sys.argv[1:]
    owner = os.getpid()
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(read_end)
        os._exit(controller(owner, write_end, orderly))
    os.close(write_end)
    report = os.fdopen(read_end)
    line = report.readline().strip()
    if not line:
        _, status = os.waitpid(child, 0)
        sys.exit(f"owner: the controller failed ({os.waitstatus_to_exitcode(status)})")
    print(f"owner {owner}: {line}", flush=True)
    if orderly:
        closed = report.readline().strip()
        _, status = os.waitpid(child, 0)
        print(f"owner: {closed}; controller exited with {os.waitstatus_to_exitcode(status)}")
    else:
        sys.stdin.readline()  # the owner's own work
        print("owner: exiting; pidwarden kills the worker's group and the controller")


if __name__ == "__main__":
    main()
