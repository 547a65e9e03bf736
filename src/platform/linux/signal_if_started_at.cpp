// signal_if_started_at() for Linux. A pidfd is opened on the pid before its record is read,
// and both signals go through it: once the test has passed, the signals can only reach the
// process that was tested, even if it ends and its pid passes to another process in between.
// The group signal uses PIDFD_SIGNAL_PROCESS_GROUP, which addresses the group whose id is the
// pinned pid; a kernel that refuses the flag gets kill(-pid) instead.

#include "platform/platform.h"

#include <errno.h>
#include <sys/syscall.h>

namespace {

constexpr unsigned int PIDFD_SIGNAL_PROCESS_GROUP = 1u << 2;

long send_through(int pidfd, unsigned int flags)
{
	return syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, flags);
}

bool started_at(int pid, uint64_t start_sec, uint64_t start_usec)
{
	struct proc_bsdinfo info;
	if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info)
		return false;
	return info.pbi_start_tvsec == start_sec && info.pbi_start_tvusec == start_usec;
}

} // namespace

extern "C" int signal_if_started_at(int pid, uint64_t start_sec, uint64_t start_usec, int group)
{
	long pidfd = syscall(SYS_pidfd_open, pid, 0);
	if (pidfd < 0) {
		errno = ESRCH;
		return -1;
	}
	int fd = static_cast<int>(pidfd);
	if (!started_at(pid, start_sec, start_usec)) {
		close(fd);
		errno = ESRCH;
		return -1;
	}
	if (group && send_through(fd, PIDFD_SIGNAL_PROCESS_GROUP) == -1 && errno == EINVAL)
		kill(-pid, SIGKILL);
	send_through(fd, 0);
	close(fd);
	return 0;
}
