// die_with_parent() for Linux: a parent-death SIGKILL. The kernel sends it when the thread
// that forked the caller ends; the program forks from its one thread, so that is when the
// program itself ends. Asked for after the fork, it misses a parent that ended before, which
// the reading of the parent pid after it catches.

#include "platform/platform.h"

#include <errno.h>
#include <sys/prctl.h>

extern "C" int die_with_parent(pid_t expected_parent)
{
	if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == -1)
		return -1;
	if (getppid() != expected_parent) {
		errno = ESRCH;
		return -1;
	}
	return 0;
}
