#include "modes/supervise/supervise.h"

#include <errno.h>
#include <unistd.h>

namespace pw {

namespace {

int fail_resolution(held_process *a, held_process *b, int error = ESRCH)
{
	release_identity(a);
	if (b != nullptr)
		release_identity(b);
	errno = error;
	return -1;
}

} // namespace

// Each step holds the child while its parent is read: a parent pid that has passed to another
// process shows as a younger process, and a child whose parent has gone shows another parent
// when the child is read again through its hold.
int resolve_owner(int depth, held_process *owner)
{
	held_process current = NOTHING_HELD;
	int32_t candidate = 0;
	if (hold_identity(static_cast<int32_t>(getpid()), &current, &candidate) == -1)
		return fail_resolution(&current, nullptr, errno);

	for (int left = depth; left > 0; left--) {
		// Pid 1 and below never stand for an owner, and are not read.
		if (candidate < 2)
			return fail_resolution(&current, nullptr);
		held_process parent = NOTHING_HELD;
		int32_t next = 0;
		if (hold_identity(candidate, &parent, &next) == -1)
			return fail_resolution(&current, nullptr, errno);
		if (!not_younger_than(&parent.identity, &current.identity))
			return fail_resolution(&current, &parent);
		int32_t again_parent = 0;
		if (reread_identity(&current, &again_parent) == -1 || again_parent != candidate)
			return fail_resolution(&current, &parent);
		release_identity(&current);
		current = parent;
		candidate = next;
	}
	*owner = current;
	return 0;
}

} // namespace pw
