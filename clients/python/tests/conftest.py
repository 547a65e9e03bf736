"""What the client tests share: the real binary, owners that are killed with SIGKILL, and a
bounded wait for processes to be gone.

The test process makes itself a child subreaper, so that whatever an owner started comes back
to it once orphaned, and is reaped here: a process counts as gone only once it has exited and
been reaped (a zombie is not gone).
"""

from __future__ import annotations

import ctypes
import json
import os
import select
import signal
import subprocess
import sys
import time
from typing import Any, Dict, Iterable, List, Optional

import pytest

# The package as installed (make test installs it into a fresh virtual environment), or else
# the source tree's.
try:
    import pidwarden
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                    "src"))
    import pidwarden
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(pidwarden.__file__)))
LIMIT = 20.0
PR_SET_CHILD_SUBREAPER = 36


@pytest.fixture(scope="session", autouse=True)
def subreaper() -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


@pytest.fixture(scope="session")
def binary() -> str:
    path = os.environ.get("PIDWARDEN", "")
    if not path:
        pytest.fail("set PIDWARDEN to the pidwarden binary under test")
    return path


def reap_orphans() -> None:
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def state_of(pid: int) -> Optional[str]:
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            record = stat.read()
    except OSError:
        return None
    return record[record.rindex(b")") + 2:].split()[0].decode()


def gone(pid: int, limit: float = LIMIT) -> bool:
    """Waits until pid has exited and been reaped. The exit is waited for on a pidfd; the
    reaping, by us (we are the subreaper) or by its parent, is checked again until the limit."""
    try:
        pidfd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    deadline = time.monotonic() + limit
    try:
        ready, _, _ = select.select([pidfd], [], [], limit)
        if not ready:
            return False
    finally:
        os.close(pidfd)
    while time.monotonic() < deadline:
        reap_orphans()
        if state_of(pid) is None:
            return True
        time.sleep(0.01)
    return False


def alive(pid: int) -> bool:
    state = state_of(pid)
    return state is not None and state != "Z"


class Owner:
    """A Python process, a child of the test, that runs code (with the package importable)
    and reports on its standard output, one JSON object a line."""

    def __init__(self, code: str, binary: str, args: Iterable[str] = ()) -> None:
        env = dict(os.environ, PIDWARDEN=binary, PYTHONPATH=SOURCE)
        self.process = subprocess.Popen([sys.executable, "-c", code, *args],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        self.pid = self.process.pid
        self.started: List[int] = []

    def report(self) -> Dict[str, Any]:
        assert self.process.stdout is not None
        ready, _, _ = select.select([self.process.stdout], [], [], LIMIT)
        line = self.process.stdout.readline() if ready else b""
        if not line:
            self.process.kill()
            _, errors = self.process.communicate()
            pytest.fail(f"the owner reported nothing; its errors: {errors.decode()}")
        fields = json.loads(line)
        self.started += [v for v in fields.values() if isinstance(v, int) and v > 1]
        return fields

    def say(self, text: str) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()

    def kill(self) -> None:
        self.process.kill()
        self.process.wait(LIMIT)

    def cleanup(self) -> None:
        if self.process.poll() is None:
            self.kill()
        for pid in self.started:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()
        reap_orphans()


@pytest.fixture
def owners(binary: str):
    started: List[Owner] = []

    def start(code: str, *args: str) -> Owner:
        owner = Owner(code, binary, args)
        started.append(owner)
        return owner

    yield start
    for owner in started:
        owner.cleanup()
