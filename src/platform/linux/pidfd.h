// The pidfd calls the Linux layer makes, in one place: opening one on a pid, signalling
// through one, and the unique id that pidfs (Linux 6.9) gives each process as the inode
// number of its pidfds. Before pidfs every pidfd shares one anonymous inode, so the file
// system is told by its magic number, not guessed from the kernel's version.
#pragma once

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace pidfd {

constexpr unsigned int SIGNAL_PROCESS_GROUP = 1u << 2;
constexpr unsigned long PIDFS_MAGIC = 0x50494446;

// A pidfd (close-on-exec, as every pidfd is) on the process pid names now, or -1 with ESRCH
// for a pid that names no process, a thread that is not a process among them.
inline int open_on(int pid)
{
	if (pid <= 0) {
		errno = ESRCH;
		return -1;
	}
	long fd = syscall(SYS_pidfd_open, pid, 0);
	if (fd < 0) {
		if (errno == EINVAL || errno == ENOENT)
			errno = ESRCH;
		return -1;
	}
	return static_cast<int>(fd);
}

inline int send(int fd, int signal_number, unsigned int flags)
{
	return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, signal_number, nullptr, flags));
}

// 0 when the held process has not been reaped, so its pid still names it. A process of
// another user cannot be signalled but is there all the same.
inline int confirm_held(int fd)
{
	if (send(fd, 0, 0) == 0 || errno == EPERM)
		return 0;
	errno = ESRCH;
	return -1;
}

// The pidfs inode number, or 0 where pidfds have none of their own. Every pidfd lives on the
// one file system, so it is asked for once it has been seen to be pidfs.
inline uint64_t unique_id(int fd)
{
	static bool on_pidfs;
	struct statfs fs;
	struct stat st;
	if (!on_pidfs) {
		if (fstatfs(fd, &fs) != 0 || static_cast<unsigned long>(fs.f_type) != PIDFS_MAGIC)
			return 0;
		on_pidfs = true;
	}
	if (fstat(fd, &st) != 0)
		return 0;
	return static_cast<uint64_t>(st.st_ino);
}

} // namespace pidfd
