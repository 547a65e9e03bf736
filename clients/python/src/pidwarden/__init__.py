"""Processes that die with their owner, through the pidwarden program.

- ``pidwarden.Popen([...], owner=None, tree=False, **popen_kwargs)``: a ``subprocess.Popen``
  whose command, and its process group, die when the owner (by default this process) ends.
- ``pidwarden.Monitor(owner=None)``: watch mode; ``track(pid)`` guards a child of this
  process and returns once that has taken effect.
- ``pidwarden.aio``: the same for asyncio.

The program is found through ``PIDWARDEN`` or on ``PATH``.
"""

from ._command import PidwardenNotFound, find_binary
from ._monitor import Monitor, MonitorError
from ._popen import Popen

__all__ = ["Popen", "Monitor", "MonitorError", "PidwardenNotFound", "find_binary"]
__version__ = "0.1.0"
