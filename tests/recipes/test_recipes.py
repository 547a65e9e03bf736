"""The recipes in examples/recipes/, end to end against the real binary: each owner is started,
names what it started on its first line, and is killed with SIGKILL mid-work; then nothing it
started may be left.

This process is a child subreaper, so whatever the owner leaves behind comes back to it: once
the owner is dead, every live descendant of this process is a leftover. A process counts as
gone once it has exited and been reaped (by us or by its parent): a zombie is not gone.
"""

from __future__ import annotations

import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from typing import Dict, List

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RECIPES = os.path.join(SOURCE, "examples", "recipes")
LIMIT = 30.0
PR_SET_CHILD_SUBREAPER = 36


@pytest.fixture(scope="session", autouse=True)
def subreaper() -> None:
    assert ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


@pytest.fixture(scope="session")
def env() -> Dict[str, str]:
    binary = os.environ.get("PIDWARDEN", "")
    if not binary:
        pytest.fail("set PIDWARDEN to the pidwarden binary under test")
    return dict(os.environ, PIDWARDEN=binary,
                PYTHONPATH=os.path.join(SOURCE, "clients", "python", "src"))


def reap() -> None:
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


def records() -> Dict[int, tuple]:
    """pid: (parent, state) of every process, from /proc."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                record = stat.read()
        except OSError:
            continue
        fields = record[record.rindex(b")") + 2:].split()
        found[int(entry)] = (int(fields[1]), fields[0].decode())
    return found


def descendants(root: int) -> List[int]:
    table = records()
    children: Dict[int, List[int]] = {}
    for pid, (parent, _) in table.items():
        children.setdefault(parent, []).append(pid)
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def alive(pid: int) -> bool:
    record = records().get(pid)
    return record is not None and record[1] != "Z"


def nothing_left(pids: List[int], limit: float = LIMIT) -> List[int]:
    """Waits, reaping, until the given pids and every descendant of this process are gone;
    returns what is still there at the limit."""
    deadline = time.monotonic() + limit
    while True:
        reap()
        table = records()
        left = sorted(set(p for p in pids if p in table) | set(descendants(os.getpid())))
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.02)


def first_line(process: subprocess.Popen) -> Dict[str, List[int]]:
    """The owner's first line, as {word: [numbers]} for every "word NUMBER" in it."""
    assert process.stdout is not None
    ready, _, _ = select.select([process.stdout], [], [], LIMIT)
    line = process.stdout.readline().decode() if ready else ""
    if not line:
        process.kill()
        pytest.fail(f"the owner said nothing: {process.communicate()[1].decode()}")
    pids: Dict[str, List[int]] = {}
    for word, number in re.findall(r"([a-z]+) ([0-9]+)", line):
        pids.setdefault(word, []).append(int(number))
    return pids


def start(argv: List[str], env: Dict[str, str], **options) -> subprocess.Popen:
    return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, **options)


def kill_and_check(owner: subprocess.Popen, started: List[int]) -> None:
    for pid in started:
        assert alive(pid), f"{pid} was not running before the owner was killed"
    owner.kill()
    owner.wait(LIMIT)
    left = nothing_left(started)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    nothing_left([], 5)
    assert left == [], f"the owner left these behind: {left}"


@pytest.mark.skipif(shutil.which("node") is None, reason="Node.js is not installed")
def test_editor_killed_mid_conversation_takes_its_stdio_server_along(env) -> None:
    owner = start(["node", os.path.join(RECIPES, "editor-owner.mjs")], env)
    pids = first_line(owner)
    # Mid-conversation: the editor keeps sending requests while it is killed.
    kill_and_check(owner, pids["server"] + pids["indexer"])


def test_worker_pool_goes_with_its_owner(env) -> None:
    owner = start([sys.executable, os.path.join(RECIPES, "worker-pool.py"), "4"], env)
    pids = first_line(owner)
    assert len(pids["worker"]) == 4 and len(pids["helper"]) == 4
    kill_and_check(owner, pids["worker"] + pids["helper"])


HOLD = textwrap.dedent("""
    import json, sys

    def test_holds_the_session(daemon):
        print("daemon", daemon["pid"], "helper", daemon["helper"], flush=True)
        sys.stdin.readline()
    """)


def test_pytest_session_killed_takes_its_daemon_and_the_helper_it_detached(env, tmp_path) -> None:
    # The recipe's conftest.py as it stands, with a test that holds the session open.
    for name in ("conftest.py", "daemon.py"):
        shutil.copy(os.path.join(RECIPES, "pytest-daemon", name), tmp_path / name)
    (tmp_path / "test_hold.py").write_text(HOLD)
    owner = start([sys.executable, "-m", "pytest", "-s", "-q", "-p", "no:cacheprovider",
                   str(tmp_path)], env, cwd=tmp_path)
    pids = first_line(owner)
    # The helper has left the daemon's group and session, and lost its parent.
    helper = pids["helper"][0]
    assert os.getsid(helper) != os.getsid(pids["daemon"][0])
    kill_and_check(owner, pids["daemon"] + pids["helper"])


def test_pytest_recipe_passes_and_ends_its_daemon_in_order(env) -> None:
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          os.path.join(RECIPES, "pytest-daemon")], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    assert run.returncode == 0, run.stdout.decode()
    assert nothing_left([]) == []


@pytest.mark.skipif(shutil.which("timeout") is None, reason="no timeout(1) here")
def test_ci_step_killed_by_its_timeout_takes_its_service_along(env) -> None:
    # timeout(1) treats SIGALRM as its time running out: the step is ended the way a real
    # timeout ends it (SIGKILL to the step and to timeout's process group) at a moment the
    # test chooses, once the service runs.
    owner = start(["timeout", "-s", "KILL", "600", os.path.join(RECIPES, "ci-step.sh")], env)
    pids = first_line(owner)
    started = pids["service"] + pids["worker"]
    for pid in started:
        assert alive(pid)
    owner.send_signal(signal.SIGALRM)
    owner.wait(LIMIT)
    assert not alive(pids["step"][0])
    left = nothing_left(started)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    nothing_left([], 5)
    assert left == [], f"the step left these behind: {left}"
