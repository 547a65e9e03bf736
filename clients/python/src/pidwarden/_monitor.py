"""Watch mode with answers: ``Monitor``."""

from __future__ import annotations

import os
import subprocess
import threading
from types import TracebackType
from typing import List, Optional, Type

from ._command import check_own_child, check_pid, find_binary

#: How long a monitor that has stopped answering gets to exit before it is killed.
END_LIMIT = 10.0


class MonitorError(RuntimeError):
    """The monitor did not start, or has ended: it refused a line or followed an exit.

    ``returncode`` is its exit status (70: a failure or a refused line, 0: an orderly end, such
    as the owner's exit, 128 + N: signal N), ``stderr`` what it wrote there (at most one line),
    ``line`` the control line that went unanswered, if any.
    """

    def __init__(self, message: str, returncode: Optional[int], stderr: str,
                 line: Optional[str] = None) -> None:
        super().__init__(message)
        self.returncode = returncode
        self.stderr = stderr
        self.line = line


def monitor_command(owner: int, tree: bool, binary: Optional[str]) -> List[str]:
    options = ["--tree"] if tree else []
    return [binary or find_binary(), *options, "--ack", "--watch", str(owner), str(os.getpid())]


def describe_end(what: str, returncode: Optional[int], stderr: str) -> str:
    reason = f": {stderr.strip()}" if stderr.strip() else ""
    return f"{what}; pidwarden exited with status {returncode}{reason}"


class Monitor:
    """An ownership monitor (``pidwarden --ack --watch OWNER THIS_PROCESS``) beside this
    process, the controller.

    When ``owner`` (by default this process's parent) exits, the monitor kills the tracked
    process, its process group (its tree with ``tree=True``) and this process. When this
    process exits, it kills the tracked process and its group.

    ``track(pid)`` names a direct child of this process, best one that leads its own group
    (``start_new_session=True``); it returns once the monitor holds it, so the child is guarded
    from then on whatever the owner does. ``untrack(pid)`` kills its group and stops tracking.
    One process is tracked at a time. ``close()`` (also at the end of a ``with`` block) kills
    what is tracked and ends the monitor in order, leaving this process alone.

    The monitor ends at a line it refuses, and then kills this process too; the checks done
    here first (a child of this process, one at a time) leave only races to that. Methods
    raise ``MonitorError`` once the monitor has ended, with its exit status.
    """

    def __init__(self, owner: Optional[int] = None, *, tree: bool = False,
                 binary: Optional[str] = None) -> None:
        self.owner = os.getppid() if owner is None else check_pid(owner)
        self.tracked: Optional[int] = None
        self._lock = threading.Lock()
        self._errors: Optional[str] = None  # standard error, once the monitor is reaped
        self._process = subprocess.Popen(
            monitor_command(self.owner, tree, binary), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, close_fds=True)
        if self._process.stdout.readline() != b"READY\n":  # type: ignore[union-attr]
            raise self._ended("the monitor did not start", None)

    @property
    def pid(self) -> int:
        """The monitor's own pid."""
        return self._process.pid

    @property
    def returncode(self) -> Optional[int]:
        """The monitor's exit status once it has ended, else None."""
        return self._process.poll()

    def track(self, pid: int) -> None:
        """Tracks ``pid``, a direct child of this process; returns once it is guarded."""
        check_own_child(pid)
        if pid == self.pid:
            raise ValueError("the monitor cannot track itself")
        with self._lock:
            if self.tracked is not None and self.tracked != pid:
                raise ValueError(f"process {self.tracked} is tracked; untrack it first")
            self._ask(f"TRACK {pid}")
            self.tracked = pid

    def untrack(self, pid: int) -> None:
        """Kills the process group of ``pid`` if it is tracked, and stops tracking it; returns
        once the kill has been sent. Nothing happens for a pid that is not tracked."""
        check_pid(pid)
        with self._lock:
            self._ask(f"UNTRACK {pid}")
            if self.tracked == pid:
                self.tracked = None

    def close(self) -> None:
        """Kills what is tracked and ends the monitor in order (exit status 0). Calling it
        again, or after the monitor has ended, does nothing."""
        with self._lock:
            if self._errors is not None:
                return
            try:
                self._ask("CLOSING")
            finally:
                self.tracked = None
            self._finish()

    def __enter__(self) -> "Monitor":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        try:
            self.close()
        except MonitorError:
            if kind is None:
                raise

    def _ask(self, line: str) -> None:
        process = self._process
        if self._errors is not None:
            raise MonitorError(describe_end(f"the monitor had ended before {line!r}",
                                            process.returncode, self._errors),
                               process.returncode, self._errors, line)
        try:
            process.stdin.write(f"{line}\n".encode())  # type: ignore[union-attr]
            process.stdin.flush()  # type: ignore[union-attr]
            answer = process.stdout.readline()  # type: ignore[union-attr]
        except BrokenPipeError:
            answer = b""
        if answer != f"OK {line}\n".encode():
            raise self._ended(f"no answer to {line!r}", line)

    def _finish(self) -> str:
        """Closes the channel and reaps the monitor; what it wrote on standard error."""
        if self._errors is not None:
            return self._errors
        process = self._process
        for stream in (process.stdin, process.stdout):
            try:
                stream.close()  # type: ignore[union-attr]
            except OSError:
                pass
        try:
            process.wait(END_LIMIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        self._errors = process.stderr.read().decode(errors="replace")  # type: ignore[union-attr]
        process.stderr.close()  # type: ignore[union-attr]
        return self._errors

    def _ended(self, what: str, line: Optional[str]) -> MonitorError:
        errors = self._finish()
        self.tracked = None
        code = self._process.returncode
        return MonitorError(describe_end(what, code, errors), code, errors, line)
