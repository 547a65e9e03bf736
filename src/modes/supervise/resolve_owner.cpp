#include "modes/supervise/supervise.h"

#include <errno.h>
#include <unistd.h>

namespace pw {

namespace {

int fail_resolution()
{
	errno = ESRCH;
	return -1;
}

} // namespace

int resolve_owner(int depth, process_identity *owner)
{
	process_identity current;
	int32_t candidate = 0;
	if (read_identity(static_cast<int32_t>(getpid()), &current, &candidate) == -1)
		return fail_resolution();

	for (int left = depth; left > 0; left--) {
		// Pid 1 and below never stand for an owner, and are not read.
		if (candidate < 2)
			return fail_resolution();
		process_identity parent;
		int32_t next = 0;
		if (read_identity(candidate, &parent, &next) == -1)
			return fail_resolution();
		// A pid that now names a process younger than its supposed child is not the parent.
		if (!not_younger_than(&parent, &current))
			return fail_resolution();
		// Read the child again: if it is still the same process with the same parent, the
		// parent read above was read while the link between them held.
		process_identity again;
		int32_t again_parent = 0;
		if (read_identity(current.pid, &again, &again_parent) == -1 ||
		    again.start_sec != current.start_sec || again.start_usec != current.start_usec ||
		    again_parent != candidate)
			return fail_resolution();
		current = parent;
		candidate = next;
	}
	*owner = current;
	return 0;
}

} // namespace pw
