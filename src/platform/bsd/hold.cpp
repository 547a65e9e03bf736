// hold_process(), release_hold(), proc_pidinfo_held(), signal_held(), close_queue(),
// mask_before_queues() and die_with_parent() where the system has kqueue and proc_pidinfo. Untested here: this file
// is kept compiling by the build's probes.
//
// There is no way to pin a process, so a hold is the pid itself, and before every signal the
// held process's record is read again and compared, by its unique id where the system has one
// (p_uniqueid is never reused while the system runs) and by start time otherwise. A process
// that ends between that reading and the signal, and whose pid is handed out at once, could
// still take the signal.

#include "platform/platform.h"

#include <errno.h>
#include <string.h>

namespace {

bool still_expected(const struct held_record *expected)
{
	struct proc_bsdinfo info;
	memset(&info, 0, sizeof info);
	if (proc_pidinfo(expected->pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info ||
	    info.pbi_start_tvsec != expected->start_sec ||
	    info.pbi_start_tvusec != expected->start_usec)
		return false;
	if (expected->unique_id == 0)
		return true;
	struct proc_uniqidentifierinfo unique;
	memset(&unique, 0, sizeof unique);
	return proc_pidinfo(expected->pid, PROC_PIDUNIQIDENTIFIERINFO, 0, &unique, sizeof unique) ==
		       sizeof unique &&
	       unique.p_uniqueid == expected->unique_id;
}

} // namespace

extern "C" int close_queue(int kq)
{
	return close(kq);
}

extern "C" int mask_before_queues(sigset_t *mask)
{
	return sigprocmask(SIG_BLOCK, nullptr, mask);
}

extern "C" int hold_process(int pid)
{
	if (pid <= 0 || (kill(pid, 0) == -1 && errno != EPERM)) {
		errno = ESRCH;
		return -1;
	}
	return pid;
}

extern "C" int release_hold(int)
{
	return 0;
}

extern "C" int proc_pidinfo_held(int hold, int pid, int flavor, uint64_t arg, void *buffer,
				 int buffersize)
{
	if (hold != pid) {
		errno = ESRCH;
		return 0;
	}
	return proc_pidinfo(pid, flavor, arg, buffer, buffersize);
}

extern "C" int signal_held(int hold, const struct held_record *expected, int targets, int sig)
{
	if (hold != expected->pid || !still_expected(expected)) {
		errno = ESRCH;
		return -1;
	}
	if (targets & SIGNAL_GROUP)
		kill(-expected->pid, sig);
	if (targets & SIGNAL_PROCESS)
		kill(expected->pid, sig);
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

// A null signal tells only that the group is there, not who is in it: here a group whose last
// member has ended but is not yet reaped still counts, and no member is named.
extern "C" int group_members(int group, int *, int)
{
	return kill(-group, 0) == 0 || errno == EPERM ? 1 : 0;
}
