#include "modes/guard/guard.h"

#include "proc/inherited.h"
#include "proc/log.h"
#include "proc/outcome.h"
#include "proc/ready.h"

#include <errno.h>
#include <sched.h>
#include <unistd.h>

namespace pw {

namespace {

// Holds on ourselves (COMMAND keeps our pid and our hold across the exec) and on our parent,
// the owner, which the guardian takes over: it watches through them and reads nothing twice.
// The owner must be genuine (older than us) and we must already lead our group, which the
// guardian will kill by our pid.
int establish(held_process *guarded, held_process *owner)
{
	int32_t owner_pid = 0;
	if (hold_identity(static_cast<int32_t>(getpid()), guarded, &owner_pid) == -1 ||
	    owner_pid <= 1 || hold_identity(owner_pid, owner, nullptr) == -1 ||
	    !not_younger_than(&owner->identity, &guarded->identity) || getpgrp() != getpid()) {
		release_identity(owner);
		release_identity(guarded);
		errno = ESRCH;
		return -1;
	}
	return 0;
}

// The guardian never returns into main, so it closes its tree itself.
[[noreturn]] void become_guardian(held_process *owner, held_process *guarded,
				  const int pipe_ends[2], process_tree *tree, int64_t grace_ms)
{
	close(pipe_ends[0]);
	if (setpgid(0, 0) == -1)
		_exit(STATUS_SOFTWARE);
	int status = tree_status(tree, run_exec_guardian(owner, guarded, pipe_ends[1], tree, grace_ms));
	if (tree != nullptr)
		(void)close_process_tree(tree);
	log_field fields[] = {log_number("status", status)};
	log_record("exit", fields);
	_exit(status);
}

// What the guardian works from, set before it starts. It may share our memory until we execute
// COMMAND, and keeps it after: our frames are then reused or gone, this stays as it was.
struct guardian_start {
	held_process owner;
	held_process guarded;
	int pipe_ends[2];
	process_tree tree;
	bool has_tree;
	int64_t grace_ms;
};
guardian_start start;

int guardian_main(void *how)
{
	guardian_start *s = static_cast<guardian_start *>(how);
	become_guardian(&s->owner, &s->guarded, s->pipe_ends, s->has_tree ? &s->tree : nullptr,
			s->grace_ms);
}

// Blocks until the guardian has armed or given up. While it may share our memory, errno
// included, nothing here sets errno: only the guardian writes to the pipe, so the read fails
// no other way than with an end of file without the token, which the guardian leaves only when
// a watched process was gone or had changed, or when it could not start watching. ESRCH is
// reported once it has ended.
int await_guardian(int read_end, pid_t guardian)
{
	int result = read_ready_from(read_end);
	close(read_end);
	if (result == -1) {
		(void)wait_for_child(guardian);
		errno = ESRCH;
	}
	return result;
}

} // namespace

int run_guarded_executable(char **command, process_tree *tree, int64_t grace_ms)
{
	held_process guarded = NOTHING_HELD;
	held_process owner = NOTHING_HELD;
	if (establish(&guarded, &owner) == -1) {
		report_error("cannot establish guarded executable ownership");
		return STATUS_SOFTWARE;
	}
	int pipe_ends[2];
	if (pipe(pipe_ends) == -1) {
		report_error("cannot create guarded executable readiness pipe");
		return STATUS_SOFTWARE;
	}
	start = {owner, guarded, {pipe_ends[0], pipe_ends[1]},
		 tree != nullptr ? *tree : process_tree{}, tree != nullptr, grace_ms};
	// Taken now: the guardian records the dispositions it changes for itself in memory it may
	// share with us, and COMMAND must not get those back as if they were ours.
	inherited_dispositions ours;
	save_inherited_dispositions(&ours);
	// The guardian needs none of our memory copied: we execute COMMAND once it has armed.
	pid_t guardian = start_sharing_memory(guardian_main, &start);
	if (guardian < 0) {
		report_error("cannot launch executable ownership guardian");
		close(pipe_ends[0]);
		close(pipe_ends[1]);
		return STATUS_SOFTWARE;
	}
	// Our copy of the write end goes first, so end of file means the guardian is done.
	close(pipe_ends[1]);
	if (await_guardian(pipe_ends[0], guardian) == -1) {
		report_error("executable ownership guardian did not become ready");
		return STATUS_SOFTWARE;
	}
	// The token's write woke us, most often on the guardian's own processor and ahead of it,
	// a few calls before it sleeps. Left waiting there, it would have the kernel move COMMAND
	// to an idle processor at the exec, and wake that one first. Given the processor back,
	// it goes to sleep, and COMMAND starts where we are.
	sched_yield();
	// COMMAND starts with the dispositions we were started with, not with the ones we set.
	restore_inherited_dispositions(&ours);
	log_field fields[] = {log_words("command", command)};
	log_record("exec", fields);
	execvp(command[0], command);
	report_error("cannot execute guarded process");
	return STATUS_CANNOT_EXECUTE;
}

} // namespace pw
