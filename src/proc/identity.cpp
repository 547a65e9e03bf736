#include "proc/identity.h"

#include "platform/platform.h"
#include "proc/log.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

namespace pw {

namespace {

// Every reason the kernel gives counts as the process's absence, but for a lack of
// descriptors, which says nothing about the process.
int fail_unread()
{
	if (errno != EMFILE && errno != ENFILE)
		errno = ESRCH;
	return -1;
}

// Both records come through the one hold, so they describe one process.
int read_held(int hold, int32_t pid, process_identity *identity, int32_t *parent)
{
	struct proc_bsdinfo info;
	struct proc_uniqidentifierinfo unique;
	memset(&info, 0, sizeof info);
	memset(&unique, 0, sizeof unique);
	if (proc_pidinfo_held(hold, pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info ||
	    proc_pidinfo_held(hold, pid, PROC_PIDUNIQIDENTIFIERINFO, 0, &unique, sizeof unique) !=
		    sizeof unique)
		return fail_unread();
	identity->pid = pid;
	identity->start_sec = info.pbi_start_tvsec;
	identity->start_usec = info.pbi_start_tvusec;
	identity->unique_id = unique.p_uniqueid;
	if (parent != nullptr)
		*parent = static_cast<int32_t>(info.pbi_ppid);
	return 0;
}

// One target through the hold, with its record in the log.
bool send_one(const held_process *held, int target, int sig)
{
	const process_identity *id = &held->identity;
	struct held_record expected = {id->pid, id->start_sec, id->start_usec, id->unique_id};
	bool sent = signal_held(held->hold, &expected, target, sig) == 0;
	log_signal(target == SIGNAL_GROUP ? "group" : "process", id->pid, sig, HOLD_MECHANISM,
		   sent ? 0 : errno);
	return sent;
}

// True when every signal asked for was sent.
bool send_through(const held_process *held, int targets, int sig)
{
	if (held == nullptr || held->hold < 0 || held->identity.pid < 2)
		return false;
	if (held->exited)
		targets &= ~SIGNAL_PROCESS;
	if (targets == 0)
		return false;
	bool sent = true;
	if (targets & SIGNAL_GROUP)
		sent = send_one(held, SIGNAL_GROUP, sig) && sent;
	if (targets & SIGNAL_PROCESS)
		sent = send_one(held, SIGNAL_PROCESS, sig) && sent;
	return sent;
}

} // namespace

int hold_identity(int32_t pid, held_process *held, int32_t *parent)
{
	if (pid <= 0) {
		errno = ESRCH;
		return -1;
	}
	int hold = hold_process(pid);
	if (hold == -1)
		return -1;
	process_identity identity;
	if (read_held(hold, pid, &identity, parent) == -1) {
		int error = errno;
		release_hold(hold);
		errno = error;
		return -1;
	}
	held->identity = identity;
	held->hold = hold;
	held->exited = false;
	return 0;
}

int reread_identity(const held_process *held, int32_t *parent)
{
	process_identity again;
	if (held->hold < 0 || read_held(held->hold, held->identity.pid, &again, parent) == -1)
		return -1;
	if (!same_identity(&again, &held->identity)) {
		errno = ESRCH;
		return -1;
	}
	return 0;
}

void release_identity(held_process *held)
{
	if (held->hold >= 0)
		release_hold(held->hold);
	held->hold = -1;
}

int read_identity(int32_t pid, process_identity *identity, int32_t *parent)
{
	held_process held;
	if (hold_identity(pid, &held, parent) == -1)
		return -1;
	*identity = held.identity;
	release_identity(&held);
	return 0;
}

bool same_identity(const process_identity *a, const process_identity *b)
{
	if (a->unique_id != 0 && b->unique_id != 0 && a->unique_id != b->unique_id)
		return false;
	return a->pid == b->pid && a->start_sec == b->start_sec && a->start_usec == b->start_usec;
}

bool not_younger_than(const process_identity *a, const process_identity *b)
{
	if (a->unique_id != 0 && b->unique_id != 0)
		return a->unique_id <= b->unique_id;
	if (a->start_sec != b->start_sec)
		return a->start_sec < b->start_sec;
	return a->start_usec <= b->start_usec;
}

// A killed process is dead only once it has run its own exit. After a kill that ends a run we
// give up the processor, so that on a busy machine it gets to run before the rest of our own
// end (more kills, closing, exiting) does. A kill in the middle of serving the control channel
// does not: the lines after it must take effect before anything else can happen.
void kill_identity(const held_process *held, int group)
{
	if (send_through(held, group ? SIGNAL_GROUP | SIGNAL_PROCESS : SIGNAL_PROCESS, SIGKILL))
		sched_yield();
}

// A gentle signal reaches a process once: a second SIGTERM is, to many programs, the order to
// stop at once. So the process is signalled on its own only where the group signal cannot have
// reached it, having left the group. Its group is read by number, which only ever spares a
// signal the group already carried.
void signal_identity(const held_process *held, int group, int sig)
{
	if (!group) {
		(void)send_through(held, SIGNAL_PROCESS, sig);
		return;
	}
	(void)send_through(held, SIGNAL_GROUP, sig);
	if (held != nullptr && !held->exited && getpgid(held->identity.pid) != held->identity.pid)
		(void)send_through(held, SIGNAL_PROCESS, sig);
}

bool group_alive(int32_t group)
{
	return group >= 2 && group_members(group, nullptr, 0) > 0;
}

void kill_guarded_group(const held_process *held)
{
	kill_identity(held, 1);
}

void kill_held_group(const held_process *held)
{
	(void)send_through(held, SIGNAL_GROUP, SIGKILL);
}

// The lowest priority a process may take for itself, then the processor given up once: tasks
// already waiting for it go first, and one woken later preempts us. The idle scheduling class
// would do the same, but on a machine busy with other work it leaves a finished process a
// fifth of the share nice 19 does, and its exit would wait that much longer.
void give_way()
{
	(void)setpriority(PRIO_PROCESS, 0, 19);
	sched_yield();
}

// Our own child, woken by the kill, is placed on our processor: it runs its exit only once we
// give the processor up, which waiting to reap it would do only after more of our own work.
void kill_unreaped_child_group(int32_t pid)
{
	if (pid < 2)
		return;
	signal_unreaped_child_group(pid, SIGKILL);
	sched_yield();
}

// For SIGKILL both, always; a gentle signal goes to the process alone only where it has left
// its group (see signal_identity).
void signal_unreaped_child_group(int32_t pid, int sig)
{
	if (pid < 2)
		return;
	int result = kill(-pid, sig);
	log_signal("group", pid, sig, "pid", result == 0 ? 0 : errno);
	if (sig != SIGKILL && result == 0 && getpgid(pid) == pid)
		return;
	result = kill(pid, sig);
	log_signal("process", pid, sig, "pid", result == 0 ? 0 : errno);
}

void log_signal(const char *target, int32_t pid, int sig, const char *via, int error)
{
	const char *name = signal_name(sig);
	log_field fields[] = {log_text("target", target), log_number("pid", pid),
			      name != nullptr ? log_text("signal", name) : log_number("signal", sig),
			      log_text("via", via), log_number("errno", error),
			      log_text("error", error != 0 ? strerror(error) : nullptr)};
	log_record("signal", fields, error != 0 ? 6 : 5);
}

} // namespace pw
