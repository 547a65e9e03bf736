"""A session fixture that starts a daemon for the tests, and makes sure it ends with the test
session, even when the test runner is killed with SIGKILL (a CI timeout, an impatient
developer): the daemon detaches a helper of its own, so tree=True is what reaches it."""
import os
import subprocess
import sys

import pytest

import pidwarden  # pip install ./clients/python

DAEMON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "daemon.py")


@pytest.fixture(scope="session")
def daemon():
    process = pidwarden.Popen([sys.executable, DAEMON], tree=True, stdout=subprocess.PIPE,
                              text=True)
    port, pid, helper = map(int, process.stdout.readline().split())
    yield {"port": port, "pid": pid, "helper": helper}
    # An orderly end: the daemon gets SIGTERM, its tree goes with it.
    process.terminate()
    process.wait(30)
