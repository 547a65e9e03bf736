#include "modes/guard/guard.h"

#include "cli/cli.h"
#include "proc/events.h"
#include "proc/inherited.h"
#include "proc/ready.h"

#include <errno.h>
#include <unistd.h>

namespace pw {

namespace {

constexpr int BATCH = 4;
constexpr int INHERITED_DESCRIPTORS = 5;

// Registered first, read again after: a process that ended or whose pid passed to another
// before its registration fails here, and one that ends after it is waiting in the queue.
int arm(int queue, const process_identity *owner, const process_identity *guarded)
{
	if (register_process(queue, owner, TAG_OWNER_EXIT) != 0 ||
	    register_process(queue, guarded, TAG_SUBJECT_EXIT) != 0 ||
	    take_ending_signals(queue, TAG_SIGNAL, nullptr, 0) != 0)
		return -1;
	process_identity owner_again;
	process_identity guarded_again;
	int32_t guarded_parent = 0;
	if (read_identity(owner->pid, &owner_again, nullptr) == -1 ||
	    read_identity(guarded->pid, &guarded_again, &guarded_parent) == -1)
		return -1;
	if (!same_identity(&owner_again, owner) || !same_identity(&guarded_again, guarded) ||
	    guarded_parent != owner->pid)
		return -1;
	return 0;
}

int watch(int queue)
{
	struct kevent events[BATCH];
	for (;;) {
		int n = kevent(queue, nullptr, 0, events, BATCH, nullptr);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return STATUS_SOFTWARE;
		for (int i = 0; i < n; i++) {
			uintptr_t tag = event_tag(&events[i]);
			if (tag == TAG_OWNER_EXIT || tag == TAG_SUBJECT_EXIT)
				return STATUS_ORDERLY;
			// A signal that would have ended us by default ends us only after the kill.
			if (tag == TAG_SIGNAL)
				return status_for_signal(static_cast<int>(events[i].ident));
		}
	}
}

} // namespace

void close_inherited_descriptors(int ready_fd)
{
	for (int fd = 0; fd < INHERITED_DESCRIPTORS; fd++)
		if (fd != ready_fd)
			close(fd);
}

int run_exec_guardian(const process_identity *owner, const process_identity *guarded,
		      int ready_fd)
{
	// The guardian writes nowhere but the pipe, and must hold nothing of the launcher's
	// output: a reader of COMMAND's output sees its end as soon as COMMAND's group is gone.
	close_inherited_descriptors(ready_fd);
	leave_working_directory();
	event_queue queue;
	if (queue.fd < 0) {
		close(ready_fd);
		return STATUS_SOFTWARE;
	}
	if (arm(queue.fd, owner, guarded) == -1 || write_ready_to(ready_fd) == -1) {
		close(ready_fd);
		return STATUS_SOFTWARE;
	}
	close(ready_fd);
	int status = watch(queue.fd);
	kill_guarded_group(guarded);
	return status;
}

} // namespace pw
