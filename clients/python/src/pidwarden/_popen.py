"""Starting a command under pidwarden: ``Popen``."""

from __future__ import annotations

import subprocess
from typing import Any, Dict, Optional, Sequence

from ._command import StrPath, guarded_command


def lead_own_group(kwargs: Dict[str, Any]) -> None:
    """Guard-parent mode refuses a launcher that does not lead its own process group (it
    exits with 70, "cannot establish guarded executable ownership: No such process"), so the
    launcher gets a session of its own, unless the caller already asked for a group."""
    if kwargs.get("process_group") == 0:
        return
    if kwargs.get("process_group") is not None or kwargs.get("start_new_session") is False:
        raise ValueError("the guarded command must lead a process group of its own: leave "
                         "start_new_session and process_group unset (or process_group=0)")
    kwargs["start_new_session"] = True


class Popen(subprocess.Popen):  # type: ignore[type-arg]
    """A ``subprocess.Popen`` whose command dies with its owner, and its process group too.

    ``Popen(args, owner=None, tree=False, **kwargs)`` takes what ``subprocess.Popen`` takes
    (``stdin``, ``stdout``, ``stderr``, ``cwd``, ``env``, ``text``, ...), and passes it
    through; ``args`` is a sequence (no ``shell=True``: run ``["sh", "-c", script]``).

    ``owner`` is the process whose end kills the command: ``None`` for this process, or the
    pid of one of its ancestors (an editor or a test runner that started this script).
    ``tree=True`` also kills what leaves the command's process group (``setsid`` children,
    daemons that detach).

    Which mode runs, and why:

    - this process as the owner, without ``tree``: ``--guard-parent``. The command replaces
      pidwarden in the same process, so ``pid``, ``returncode``, ``send_signal``, ``kill``
      and ``terminate`` are the command's own, exactly as with ``subprocess.Popen``. The
      command leads a new session (``start_new_session=True`` is set for you), which that
      mode requires; its whole group dies with the owner, and what the command leaves in its
      group dies when it exits.
    - with ``tree=True``: ``--tree --supervise``. Where the machine offers no control group,
      only the supervisor reaches the tree's orphans, as it makes itself their reaper. ``pid``
      is then pidwarden's; ``terminate()`` and ``send_signal()`` reach the command through
      it (``SIGTERM``, then the whole tree 10 s later), ``returncode`` is the command's own.
      ``kill()`` kills pidwarden: on Linux the kernel then kills the command, not the rest of
      its group or tree, so prefer ``terminate()``.
    - an ancestor as the owner: ``--supervise`` with that ancestor's depth, as above.

    A return code of 70 or 127 with a ``pidwarden:`` line on standard error is pidwarden's
    own refusal or failure to execute the command.
    """

    def __init__(self, args: Sequence[StrPath], *, owner: Optional[int] = None,
                 tree: bool = False, binary: Optional[str] = None, **kwargs: Any) -> None:
        if kwargs.get("shell"):
            raise ValueError("shell=True is not supported: pass ['sh', '-c', script]")
        argv, guard_parent = guarded_command(args, owner, tree, binary)
        if guard_parent:
            lead_own_group(kwargs)
        #: ``"guard-parent"`` or ``"supervise"``: which pidwarden mode runs the command.
        self.mode = "guard-parent" if guard_parent else "supervise"
        super().__init__(argv, **kwargs)
