"""pidwarden.Monitor and pidwarden.aio against the real binary. The controller is a child of an
owner that the test starts, so that the owner can be killed with SIGKILL."""

from __future__ import annotations

import asyncio
import os
import signal

import pytest

import pidwarden
import pidwarden.aio
from conftest import alive, gone

# An owner whose child, the controller, runs CONTROLLER_CODE; both report on the owner's
# standard output.
OWNER = """
import subprocess, sys
subprocess.Popen([sys.executable, "-c", sys.argv[1]])
sys.stdin.read()
"""

PRELUDE = """
import json, os, signal, subprocess, sys, pidwarden

def family():
    child = subprocess.Popen(["sh", "-c", "sleep 300 & echo $!; wait"],
                             stdout=subprocess.PIPE, start_new_session=True)
    return child, int(child.stdout.readline())

def report(**fields):
    print(json.dumps(fields), flush=True)
"""


def test_a_tracked_group_and_the_controller_die_with_the_owner(owners) -> None:
    owner = owners(OWNER, PRELUDE + """
monitor = pidwarden.Monitor()
child, helper = family()
monitor.track(child.pid)
report(controller=os.getpid(), monitor=monitor.pid, child=child.pid, helper=helper,
       tracked=monitor.tracked)
sys.stdin.read()
""")
    started = owner.report()
    assert started["tracked"] == started["child"]
    owner.kill()
    for name in ("child", "helper", "controller", "monitor"):
        assert gone(started[name]), name


def test_untrack_and_close_return_once_done(owners) -> None:
    owner = owners(OWNER, PRELUDE + """
with pidwarden.Monitor() as monitor:
    first, first_helper = family()
    monitor.track(first.pid)
    monitor.untrack(first.pid)
    # The kill has been sent: the group ends without anything else happening here.
    first_status = first.wait(20)
    second, second_helper = family()
    monitor.track(second.pid)
status = second.wait(20)
report(first=first_status, second=status, monitor=monitor.returncode, tracked=monitor.tracked,
       helpers=[first_helper, second_helper], controller=os.getpid())
sys.stdin.read()
""")
    done = owner.report()
    assert done["first"] == -signal.SIGKILL
    assert done["second"] == -signal.SIGKILL
    assert done["monitor"] == 0
    assert done["tracked"] is None
    for helper in done["helpers"]:
        assert gone(helper)
    # CLOSING leaves the controller alone.
    assert alive(done["controller"])


def test_an_ended_monitor_raises_with_its_status(owners) -> None:
    owner = owners(OWNER, PRELUDE + """
monitor = pidwarden.Monitor()
os.kill(monitor.pid, signal.SIGTERM)
child, helper = family()
try:
    monitor.track(child.pid)
    report(raised=False)
except pidwarden.MonitorError as error:
    report(raised=True, returncode=error.returncode, line=error.line, text=str(error),
           child=child.pid, helper=helper)
sys.stdin.read()
""")
    outcome = owner.report()
    assert outcome["raised"]
    assert outcome["returncode"] == 128 + signal.SIGTERM
    assert outcome["line"] == f"TRACK {outcome['child']}"
    assert "status 143" in outcome["text"]


def test_a_refused_start_raises_and_kills_nothing(binary: str) -> None:
    # The owner is not this process's parent: the monitor refuses before it guards anything.
    with pytest.raises(pidwarden.MonitorError) as refused:
        pidwarden.Monitor(owner=os.getpid(), binary=binary)
    assert refused.value.returncode == 70
    assert refused.value.stderr == ("pidwarden: owner/controller relationship is no longer "
                                    "valid: No such process\n")


def test_lines_the_monitor_would_refuse_are_refused_here(binary: str) -> None:
    # A refused line would end the monitor and kill its controller, this test: the client
    # refuses it first, and the monitor goes on.
    with pidwarden.Monitor(binary=binary) as monitor:
        with pytest.raises(ValueError):
            monitor.track(os.getppid())         # not a child
        with pytest.raises(ValueError):
            monitor.track(monitor.pid)          # the monitor itself
        with pytest.raises(ValueError):
            monitor.untrack(1)
        with pytest.raises(ProcessLookupError):
            monitor.track(2147483647)
        monitor.untrack(2)                      # nothing tracked: answered, nothing happens
        assert monitor.returncode is None
    assert monitor.returncode == 0


def test_asyncio_monitor_and_subprocess(owners) -> None:
    owner = owners(OWNER, PRELUDE + """
import asyncio, pidwarden.aio

async def main():
    server = await pidwarden.aio.create_subprocess_exec(
        "sh", "-c", "sleep 300 & echo $$ $!; wait", stdout=asyncio.subprocess.PIPE)
    pid, server_helper = map(int, (await server.stdout.readline()).split())
    monitor = await pidwarden.aio.open_monitor()
    child, helper = family()
    await monitor.track(child.pid)
    report(server=server.pid, in_place=pid == server.pid, server_helper=server_helper,
           child=child.pid, helper=helper, controller=os.getpid(), monitor=monitor.pid)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

asyncio.run(main())
""")
    started = owner.report()
    assert started["in_place"]
    owner.kill()
    # The owner's exit takes the tracked group and the controller; the controller's end takes
    # the server it guarded.
    for name in ("child", "helper", "controller", "monitor", "server", "server_helper"):
        assert gone(started[name]), name


def test_asyncio_ended_monitor_raises(binary: str) -> None:
    async def main() -> None:
        with pytest.raises(pidwarden.MonitorError) as refused:
            await pidwarden.aio.open_monitor(owner=os.getpid(), binary=binary)
        assert refused.value.returncode == 70
        async with await pidwarden.aio.open_monitor(binary=binary) as monitor:
            await monitor.untrack(2)
        assert monitor.returncode == 0
        with pytest.raises(pidwarden.MonitorError):
            await monitor.untrack(2)

    asyncio.run(main())
