// signal_if_started_at(), close_queue(), mask_before_queues() and die_with_parent() where the
// system has kqueue and proc_pidinfo.
// There is no way to pin a process here, so the record is read and then the signals sent:
// a process that ends between the two and whose pid is handed out at once could take them.

#include "platform/platform.h"

#include <errno.h>

extern "C" int close_queue(int kq)
{
	return close(kq);
}

extern "C" int mask_before_queues(sigset_t *mask)
{
	return sigprocmask(SIG_BLOCK, nullptr, mask);
}

extern "C" int signal_if_started_at(int pid, uint64_t start_sec, uint64_t start_usec, int group)
{
	struct proc_bsdinfo info = {};
	if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info ||
	    info.pbi_start_tvsec != start_sec || info.pbi_start_tvusec != start_usec) {
		errno = ESRCH;
		return -1;
	}
	if (group)
		kill(-pid, SIGKILL);
	kill(pid, SIGKILL);
	return 0;
}

// The BSDs and macOS have no parent-death signal that this layer relies on (FreeBSD's procctl
// has one, left out until it can be tested there): the command outlives a program that is
// killed, as it does everywhere without it. Only the parent is checked.
extern "C" int die_with_parent(pid_t expected_parent)
{
	if (getppid() != expected_parent) {
		errno = ESRCH;
		return -1;
	}
	return 0;
}
