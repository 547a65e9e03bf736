#include "proc/identity.h"

#include "platform/platform.h"

#include <errno.h>
#include <sched.h>
#include <string.h>

namespace pw {

int read_identity(int32_t pid, process_identity *identity, int32_t *parent)
{
	struct proc_bsdinfo info;
	memset(&info, 0, sizeof info);
	if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) {
		errno = ESRCH;
		return -1;
	}
	identity->pid = pid;
	identity->start_sec = info.pbi_start_tvsec;
	identity->start_usec = info.pbi_start_tvusec;
	if (parent != nullptr)
		*parent = static_cast<int32_t>(info.pbi_ppid);
	return 0;
}

bool same_identity(const process_identity *a, const process_identity *b)
{
	return a->pid == b->pid && a->start_sec == b->start_sec && a->start_usec == b->start_usec;
}

bool not_younger_than(const process_identity *a, const process_identity *b)
{
	if (a->start_sec != b->start_sec)
		return a->start_sec < b->start_sec;
	return a->start_usec <= b->start_usec;
}

// A killed process is dead only once it has run its own exit. After a kill we give up the
// processor, so that on a busy machine it gets to run before the rest of our own end (more
// reads, closing, exiting) does: measured, that is most of what a watch monitor or a guardian
// added to the parent-death signal's reaction time on two processors.
void kill_identity(const process_identity *identity, int group)
{
	if (identity == nullptr || identity->pid < 2)
		return;
	if (signal_if_started_at(identity->pid, identity->start_sec, identity->start_usec, group) == 0)
		sched_yield();
}

void kill_guarded_group(const process_identity *identity)
{
	if (identity == nullptr || identity->pid < 2)
		return;
	kill(-identity->pid, SIGKILL);
	sched_yield();
	(void)signal_if_started_at(identity->pid, identity->start_sec, identity->start_usec, 0);
}

void kill_unreaped_child_group(int32_t pid)
{
	if (pid < 2)
		return;
	kill(-pid, SIGKILL);
	kill(pid, SIGKILL);
}

} // namespace pw
