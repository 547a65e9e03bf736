"""Finding the binary and building its command lines."""

from __future__ import annotations

import os
import shutil
from typing import List, Mapping, Optional, Sequence, Tuple, Union

StrPath = Union[str, "os.PathLike[str]"]

#: The deepest owner that ``--supervise`` accepts.
MAX_DEPTH = 64


class PidwardenNotFound(FileNotFoundError):
    """The ``pidwarden`` program is neither named by ``PIDWARDEN`` nor on ``PATH``."""


def find_binary(env: Optional[Mapping[str, str]] = None) -> str:
    """Returns the path of the ``pidwarden`` program.

    ``PIDWARDEN`` in the environment wins when set and not empty; otherwise the program is
    looked up along ``PATH``.
    """
    env = os.environ if env is None else env
    named = env.get("PIDWARDEN", "")
    if named:
        if not (os.path.isfile(named) and os.access(named, os.X_OK)):
            raise PidwardenNotFound(f"PIDWARDEN names {named!r}, which is not an executable file")
        return named
    found = shutil.which("pidwarden", path=env.get("PATH", os.defpath))
    if found is None:
        raise PidwardenNotFound(
            "pidwarden is not on PATH; install it, or set PIDWARDEN to its path")
    return found


def parent_of(pid: int) -> int:
    """The parent pid of a live process, from ``/proc``."""
    with open(f"/proc/{pid}/stat", "rb") as stat:
        record = stat.read()
    # The command name is in parentheses and may hold anything, parentheses included.
    fields = record[record.rindex(b")") + 2:].split()
    return int(fields[1])


def owner_depth(owner: int) -> int:
    """How many generations above a pidwarden started by this process ``owner`` is.

    1 is this process itself, 2 its parent, and so on. Raises ValueError when ``owner`` is not
    this process or one of its ancestors within reach.
    """
    check_pid(owner)  # pid 1 is never an owner
    pid = os.getpid()
    for depth in range(1, MAX_DEPTH + 1):
        if pid == owner:
            return depth
        if pid <= 1:
            break
        try:
            pid = parent_of(pid)
        except (OSError, ValueError, IndexError):
            break
    raise ValueError(
        f"owner {owner} is neither this process nor one of its ancestors "
        f"(up to {MAX_DEPTH - 1} generations); to guard processes for any other owner, "
        "run a Monitor in a direct child of that owner")


def guarded_command(args: Sequence[StrPath], owner: Optional[int], tree: bool,
                    binary: Optional[str] = None) -> Tuple[List[str], bool]:
    """The command line that runs ``args`` under pidwarden, and whether it is guard-parent
    mode (whose launcher must lead a process group of its own).

    - this process is the owner and ``tree`` is off: ``--guard-parent``. The command runs in
      pidwarden's place, so the pid, the exit status and the signals you send are the
      command's own, as with a plain subprocess.
    - ``tree`` is on: ``--tree --supervise``. Where no control group can be had, only the
      supervisor can reach what the tree orphans (a daemon that detaches), as it makes itself
      their reaper; the pid is then pidwarden's, which passes signals on to the command.
    - ``owner`` is an ancestor: ``--supervise`` with its depth; guard-parent mode can tie the
      command to the direct parent only.
    """
    if isinstance(args, (str, bytes)) or not args:
        raise TypeError("args must be a non-empty sequence of program arguments, not a string")
    binary = binary or find_binary()
    depth = 1 if owner is None else owner_depth(owner)
    options = ["--tree"] if tree else []
    words = [os.fspath(a) for a in args]
    if depth == 1 and not tree:
        return [binary, *options, "--guard-parent", "--", *words], True
    return [binary, *options, "--supervise", str(depth), "--", *words], False


def check_pid(pid: int) -> int:
    """A pid as the control channel takes it."""
    if isinstance(pid, bool) or not isinstance(pid, int):
        raise TypeError(f"a pid is an int, not {type(pid).__name__}")
    if not 2 <= pid <= 2147483647:
        raise ValueError(f"pid {pid} is out of range (2 to 2147483647)")
    return pid


def check_own_child(pid: int) -> None:
    """A refused TRACK ends the monitor and kills its controller, this process: refuse here
    what the monitor would refuse."""
    check_pid(pid)
    try:
        parent = parent_of(pid)
    except (OSError, ValueError, IndexError):
        raise ProcessLookupError(f"process {pid} does not exist") from None
    if parent != os.getpid():
        raise ValueError(f"process {pid} is not a direct child of this process "
                         f"(its parent is {parent}); only a child can be tracked")
