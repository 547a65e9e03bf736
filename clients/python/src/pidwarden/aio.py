"""The asyncio forms: ``create_subprocess_exec`` and ``Monitor``, for event-loop programs.

They behave as ``pidwarden.Popen`` and ``pidwarden.Monitor`` do (see there for which mode is
chosen and why), with ``await`` where those block.
"""

from __future__ import annotations

import asyncio
import os
from types import TracebackType
from typing import Any, Optional, Type

from ._command import StrPath, check_own_child, check_pid, guarded_command
from ._monitor import END_LIMIT, MonitorError, describe_end, monitor_command
from ._popen import lead_own_group

__all__ = ["create_subprocess_exec", "Monitor", "open_monitor", "MonitorError"]


async def create_subprocess_exec(program: StrPath, *args: StrPath, owner: Optional[int] = None,
                                 tree: bool = False, binary: Optional[str] = None,
                                 **kwargs: Any) -> asyncio.subprocess.Process:
    """``asyncio.create_subprocess_exec`` with the command guarded by pidwarden: it dies with
    ``owner`` (by default this process). Takes the same keyword arguments (``stdin``,
    ``stdout``, ``stderr``, ...) and returns the same ``Process``."""
    argv, guard_parent = guarded_command([program, *args], owner, tree, binary)
    if guard_parent:
        lead_own_group(kwargs)
    return await asyncio.create_subprocess_exec(*argv, **kwargs)


class Monitor:
    """``pidwarden.Monitor`` for asyncio: ``monitor = await open_monitor()``, then ``await
    monitor.track(pid)``, ``await monitor.untrack(pid)``, ``await monitor.close()``, or
    ``async with await open_monitor() as monitor:``. Requests are answered in order, one at a
    time."""

    def __init__(self, process: asyncio.subprocess.Process, owner: int) -> None:
        self._process = process
        self.owner = owner
        self.tracked: Optional[int] = None
        self._lock = asyncio.Lock()
        self._errors: Optional[str] = None

    @property
    def pid(self) -> int:
        return self._process.pid

    @property
    def returncode(self) -> Optional[int]:
        return self._process.returncode

    async def track(self, pid: int) -> None:
        check_own_child(pid)
        if pid == self.pid:
            raise ValueError("the monitor cannot track itself")
        async with self._lock:
            if self.tracked is not None and self.tracked != pid:
                raise ValueError(f"process {self.tracked} is tracked; untrack it first")
            await self._ask(f"TRACK {pid}")
            self.tracked = pid

    async def untrack(self, pid: int) -> None:
        check_pid(pid)
        async with self._lock:
            await self._ask(f"UNTRACK {pid}")
            if self.tracked == pid:
                self.tracked = None

    async def close(self) -> None:
        async with self._lock:
            if self._errors is not None:
                return
            try:
                await self._ask("CLOSING")
            finally:
                self.tracked = None
            await self._finish()

    async def __aenter__(self) -> "Monitor":
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]],
                        value: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        try:
            await self.close()
        except MonitorError:
            if kind is None:
                raise

    async def _ask(self, line: str) -> None:
        if self._errors is not None:
            raise MonitorError(describe_end(f"the monitor had ended before {line!r}",
                                            self.returncode, self._errors),
                               self.returncode, self._errors, line)
        stdin, stdout = self._process.stdin, self._process.stdout
        assert stdin is not None and stdout is not None
        try:
            stdin.write(f"{line}\n".encode())
            await stdin.drain()
            answer = await stdout.readline()
        except (BrokenPipeError, ConnectionResetError):
            answer = b""
        if answer != f"OK {line}\n".encode():
            errors = await self._finish()
            raise MonitorError(describe_end(f"no answer to {line!r}", self.returncode, errors),
                               self.returncode, errors, line)

    async def _finish(self) -> str:
        if self._errors is not None:
            return self._errors
        self.tracked = None
        process = self._process
        assert process.stdin is not None and process.stderr is not None
        process.stdin.close()
        try:
            await asyncio.wait_for(process.wait(), END_LIMIT)
        except asyncio.TimeoutError:
            process.kill()
            await process.wait()
        self._errors = (await process.stderr.read()).decode(errors="replace")
        return self._errors


async def open_monitor(owner: Optional[int] = None, *, tree: bool = False,
                       binary: Optional[str] = None) -> Monitor:
    """Starts a monitor beside this process and returns it once it is ready; raises
    ``MonitorError`` when it refuses to start."""
    owner = os.getppid() if owner is None else check_pid(owner)
    process = await asyncio.create_subprocess_exec(
        *monitor_command(owner, tree, binary), stdin=asyncio.subprocess.PIPE,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    monitor = Monitor(process, owner)
    assert process.stdout is not None
    if await process.stdout.readline() != b"READY\n":
        errors = await monitor._finish()
        raise MonitorError(describe_end("the monitor did not start", process.returncode, errors),
                           process.returncode, errors)
    return monitor
