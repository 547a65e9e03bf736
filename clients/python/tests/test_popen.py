"""pidwarden.Popen against the real binary: each owner is killed with SIGKILL, and what it
started must be gone."""

from __future__ import annotations

import json
import os
import subprocess

import pytest

import pidwarden
from conftest import alive, gone

# The command leads its group and leaves a helper in it; both pids on its first line.
FAMILY = ["sh", "-c", "sleep 300 & echo $$ $!; wait"]

OWNER = """
import json, os, sys, pidwarden, subprocess
args = json.loads(sys.argv[1])
command = pidwarden.Popen(args["command"], stdout=subprocess.PIPE, **args.get("options", {}))
pid, helper = map(int, command.stdout.readline().split())
print(json.dumps({"popen": command.pid, "command": pid, "helper": helper,
                  "mode": command.mode}), flush=True)
sys.stdin.read()
"""


def test_the_command_keeps_its_pid_and_dies_with_its_owner(owners) -> None:

    owner = owners(OWNER, json.dumps({"command": FAMILY}))
    started = owner.report()
    assert started["mode"] == "guard-parent"
    # In place: the pid that Popen knows is the command's own.
    assert started["popen"] == started["command"]
    assert alive(started["command"]) and alive(started["helper"])
    owner.kill()
    assert gone(started["command"])
    assert gone(started["helper"])


def test_tree_reaches_a_daemon_that_left_the_group(owners) -> None:

    # The command starts a daemon in a session of its own, whose parent then exits: it has
    # left the group and been orphaned, and only the tree still knows it.
    # The command itself stays (a daemon's own main process would).
    detaching = ["sh", "-c", "(setsid sleep 300 & echo $$ $!); exec sleep 300"]
    owner = owners(OWNER, json.dumps({"command": detaching, "options": {"tree": True}}))
    started = owner.report()
    assert started["mode"] == "supervise"
    daemon = started["helper"]
    assert alive(daemon)
    owner.kill()
    assert gone(daemon)


def test_an_ancestor_as_the_owner(owners) -> None:

    # The owner starts a middle process, which starts the command for the owner, its parent.
    middle = """
import json, os, sys, pidwarden, subprocess
command = pidwarden.Popen(%r, stdout=subprocess.PIPE, owner=os.getppid())
pid, helper = map(int, command.stdout.readline().split())
print(json.dumps({"middle": os.getpid(), "command": pid, "helper": helper,
                  "mode": command.mode}), flush=True)
sys.stdin.read()
""" % (FAMILY,)
    code = "import subprocess, sys; subprocess.Popen([sys.executable, '-c', %r]); sys.stdin.read()"
    owner = owners(code % middle)
    started = owner.report()
    assert started["mode"] == "supervise"
    owner.kill()
    assert gone(started["command"])
    assert gone(started["helper"])
    # The middle process was not the owner: it is left alone.
    assert alive(started["middle"])


def test_standard_streams_and_status_pass_through(binary: str) -> None:
    cat = pidwarden.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, binary=binary)
    assert cat.communicate(b"line one\nline two\n", timeout=20) == (b"line one\nline two\n", None)
    assert cat.returncode == 0
    failing = pidwarden.Popen(["sh", "-c", "echo oops >&2; exit 3"], stderr=subprocess.PIPE,
                              text=True, binary=binary)
    assert failing.communicate(timeout=20) == (None, "oops\n")
    assert failing.returncode == 3


def test_found_through_pidwarden_or_path(binary: str, monkeypatch) -> None:
    monkeypatch.setenv("PIDWARDEN", binary)
    assert pidwarden.find_binary() == binary
    monkeypatch.setenv("PIDWARDEN", "")
    monkeypatch.setenv("PATH", os.path.dirname(binary))
    assert pidwarden.find_binary() == os.path.join(os.path.dirname(binary), "pidwarden")
    monkeypatch.setenv("PATH", "/nonexistent")
    with pytest.raises(pidwarden.PidwardenNotFound):
        pidwarden.Popen(["true"])
    monkeypatch.setenv("PIDWARDEN", "/nonexistent/pidwarden")
    with pytest.raises(pidwarden.PidwardenNotFound):
        pidwarden.find_binary()


@pytest.mark.parametrize("args, options, error", [
    (["true"], {"owner": 1}, ValueError),             # never an owner
    (["true"], {"owner": 2147483647}, ValueError),    # not an ancestor
    (["true"], {"shell": True}, ValueError),
    ("true", {}, TypeError),                          # a string, not a sequence of words
    (["true"], {"start_new_session": False}, ValueError),
])
def test_refused_before_anything_starts(binary: str, args, options, error) -> None:
    with pytest.raises(error):
        pidwarden.Popen(args, binary=binary, **options)


def test_without_a_group_of_its_own_guard_parent_refuses(binary: str) -> None:
    """What Popen sets up for the caller: a launcher in its parent's group is refused."""
    plain = subprocess.run([binary, "--guard-parent", "--", "true"], stderr=subprocess.PIPE,
                           timeout=20)
    assert plain.returncode == 70
    assert plain.stderr == (b"pidwarden: cannot establish guarded executable ownership: "
                            b"No such process\n")
    guarded = pidwarden.Popen(["true"], binary=binary)
    assert guarded.wait(20) == 0
