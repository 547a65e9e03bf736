#include "modes/guard/guard.h"

#include "proc/inherited.h"
#include "proc/log.h"
#include "proc/outcome.h"
#include "proc/ready.h"

#include <errno.h>
#include <unistd.h>

namespace pw {

namespace {

// Our own identity (which COMMAND keeps across the exec) and our parent's, the owner's. The
// owner must be genuine (older than us) and we must already lead our group, which the
// guardian will kill by our pid.
int establish(process_identity *guarded, process_identity *owner)
{
	int32_t owner_pid = 0;
	if (read_identity(static_cast<int32_t>(getpid()), guarded, &owner_pid) == -1 ||
	    owner_pid <= 1 || read_identity(owner_pid, owner, nullptr) == -1 ||
	    !not_younger_than(owner, guarded) || getpgrp() != getpid()) {
		errno = ESRCH;
		return -1;
	}
	return 0;
}

// The guardian never returns into main, so it closes its tree itself.
[[noreturn]] void become_guardian(const process_identity *owner, const process_identity *guarded,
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

// Blocks until the guardian has armed or given up. The token's absence at end of file sets no
// errno of its own; the guardian closes its end without a token only when a watched process
// was gone or had changed, or when it could not start watching, so ESRCH is reported then.
int await_guardian(int read_end)
{
	errno = 0;
	int result = read_ready_from(read_end);
	int kept = errno;
	close(read_end);
	errno = result == -1 && kept == 0 ? ESRCH : kept;
	return result;
}

} // namespace

int run_guarded_executable(char **command, process_tree *tree, int64_t grace_ms)
{
	process_identity guarded;
	process_identity owner;
	if (establish(&guarded, &owner) == -1) {
		report_error("cannot establish guarded executable ownership");
		return STATUS_SOFTWARE;
	}
	int pipe_ends[2];
	if (pipe(pipe_ends) == -1) {
		report_error("cannot create guarded executable readiness pipe");
		return STATUS_SOFTWARE;
	}
	pid_t guardian = fork();
	if (guardian < 0) {
		report_error("cannot launch executable ownership guardian");
		close(pipe_ends[0]);
		close(pipe_ends[1]);
		return STATUS_SOFTWARE;
	}
	if (guardian == 0)
		become_guardian(&owner, &guarded, pipe_ends, tree, grace_ms);

	// Our copy of the write end goes first, so end of file means the guardian is done.
	close(pipe_ends[1]);
	if (await_guardian(pipe_ends[0]) == -1) {
		(void)wait_for_child(guardian);
		report_error("executable ownership guardian did not become ready");
		return STATUS_SOFTWARE;
	}
	// COMMAND starts with the dispositions we were started with, not with the ones we set.
	restore_inherited_dispositions();
	log_field fields[] = {log_words("command", command)};
	log_record("exec", fields);
	execvp(command[0], command);
	report_error("cannot execute guarded process");
	return STATUS_CANNOT_EXECUTE;
}

} // namespace pw
