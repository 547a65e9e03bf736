// group_members() for Linux: the members of a process group that have not ended, from field 5
// (the group) and field 3 (the state) of every /proc/PID/stat. A null signal to
// the group cannot tell: it reaches a zombie too, and a group leader that has ended stays one
// until its parent reaps it.

#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The state and group of pid, from the fields after the command's closing parenthesis.
bool read_state_and_group(const char *pid, char *state, long *group)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%s/stat", pid);
	int fd = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	char text[1024];
	ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	if (n <= 0)
		return false;
	text[n] = '\0';
	// ") S PARENT GROUP ...": the state is one character between single spaces.
	char *after = strrchr(text, ')');
	if (after == nullptr || after[1] != ' ' || after[2] == '\0' || after[3] != ' ')
		return false;
	*state = after[2];
	char *end = nullptr;
	(void)strtol(after + 4, &end, 10);
	char *group_text = end;
	if (group_text == after + 4)
		return false;
	*group = strtol(group_text, &end, 10);
	return end != group_text;
}

} // namespace

// The directory is read with getdents64 into a buffer of our own: opendir would allocate one.
extern "C" int group_members(int group, int *pids, int room)
{
	int dir = openat(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir == -1)
		return kill(-group, 0) == 0 || errno == EPERM ? 1 : 0;
	int saved = errno;
	int found = 0;
	char entries[4096];
	long n;
	while ((n = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
		for (long at = 0; at < n;) {
			const char *entry = entries + at;
			unsigned short length;
			memcpy(&length, entry + 16, sizeof length);
			const char *name = entry + 19;
			at += length;
			char state = 0;
			long member_group = 0;
			if (name[0] < '1' || name[0] > '9' ||
			    !read_state_and_group(name, &state, &member_group) ||
			    member_group != group || state == 'Z' || state == 'X')
				continue;
			if (found < room)
				pids[found] = atoi(name);
			found++;
		}
	}
	close(dir);
	errno = saved;
	return found;
}
