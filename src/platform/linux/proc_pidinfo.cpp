// proc_pidinfo() for Linux, the one flavour the core uses: PROC_PIDTBSDINFO into a 136-byte
// proc_bsdinfo, of which pbi_pid, pbi_ppid, pbi_start_tvsec and pbi_start_tvusec are filled
// and the rest zeroed. Returns the record's size on success and 0 with errno on failure (no
// such process, unreadable record); any other flavour, argument or size fails with EINVAL.
//
// The source is /proc/PID/stat. The start time is field 22, in clock ticks since boot, given
// here as seconds and microseconds since boot: a change of the wall clock never alters an
// identity. Its resolution is one tick (10 ms at the usual 100 Hz); pids are handed out
// cyclically, so a pid comes back to a new process only after the whole pid space has been
// walked, long after the tick in which its previous holder started.

#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int STAT_SIZE = 1024;
constexpr int PARENT_FIELD = 4;
constexpr int START_TIME_FIELD = 22;

// Read on every arming and before every identity-tested kill, so it makes as few calls as it
// can: openat, since some C libraries follow open's O_CLOEXEC with an fcntl for kernels that
// ignored the flag, and no read after the one that ends the record's line, which would only
// see the end of the file.
int read_stat(int pid, char *text, int size)
{
	char path[32];
	snprintf(path, sizeof path, "/proc/%d/stat", pid);
	int fd = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return -1;
	int length = 0;
	for (;;) {
		ssize_t n = read(fd, text + length, static_cast<size_t>(size - 1 - length));
		if (n > 0) {
			length += static_cast<int>(n);
			if (length < size - 1 && text[length - 1] != '\n')
				continue;
		} else if (n == -1 && errno == EINTR) {
			continue;
		} else if (n == -1) {
			length = -1;
		}
		break;
	}
	close(fd);
	if (length <= 0)
		return -1;
	text[length] = '\0';
	return length;
}

// The command name (field 2) may hold spaces, parentheses and newlines, so the fields that
// follow are found from the last ')'; field 3 comes right after it.
int parse_stat(char *text, uint32_t *parent, unsigned long long *start_ticks)
{
	char *close_paren = strrchr(text, ')');
	if (close_paren == nullptr)
		return -1;
	char *cursor = close_paren + 1;
	bool have_parent = false;
	for (int field = 3; field <= START_TIME_FIELD; field++) {
		while (*cursor == ' ')
			cursor++;
		if (*cursor == '\0')
			return -1;
		char *end = cursor;
		if (field == PARENT_FIELD) {
			unsigned long value = strtoul(cursor, &end, 10);
			*parent = static_cast<uint32_t>(value);
			have_parent = end != cursor;
		} else if (field == START_TIME_FIELD) {
			*start_ticks = strtoull(cursor, &end, 10);
			if (end == cursor)
				return -1;
		}
		while (*end != ' ' && *end != '\0')
			end++;
		cursor = end;
	}
	return have_parent ? 0 : -1;
}

} // namespace

extern "C" int proc_pidinfo(int pid, int flavor, uint64_t arg, void *buffer, int buffersize)
{
	if (flavor != PROC_PIDTBSDINFO || arg != 0 || buffer == nullptr ||
	    buffersize != static_cast<int>(sizeof(struct proc_bsdinfo))) {
		errno = EINVAL;
		return 0;
	}
	if (pid <= 0) {
		errno = ESRCH;
		return 0;
	}
	static long ticks_per_second;
	if (ticks_per_second <= 0)
		ticks_per_second = sysconf(_SC_CLK_TCK);
	if (ticks_per_second <= 0)
		return 0;

	char text[STAT_SIZE];
	uint32_t parent = 0;
	unsigned long long ticks = 0;
	if (read_stat(pid, text, sizeof text) == -1 || parse_stat(text, &parent, &ticks) == -1) {
		errno = ESRCH;
		return 0;
	}
	unsigned long long hz = static_cast<unsigned long long>(ticks_per_second);
	struct proc_bsdinfo *info = static_cast<struct proc_bsdinfo *>(buffer);
	memset(info, 0, sizeof *info);
	info->pbi_pid = static_cast<uint32_t>(pid);
	info->pbi_ppid = parent;
	info->pbi_start_tvsec = ticks / hz;
	info->pbi_start_tvusec = (ticks % hz) * 1000000ull / hz;
	return static_cast<int>(sizeof *info);
}
