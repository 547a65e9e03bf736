// hold_process(), release_hold(), proc_pidinfo() and proc_pidinfo_held() for Linux: how a
// process is held (a pidfd) and how its records are read, the two flavours the core uses:
//
//   PROC_PIDTBSDINFO            a 136-byte proc_bsdinfo, of which pbi_pid, pbi_ppid,
//                               pbi_start_tvsec and pbi_start_tvusec are filled, the rest zeroed.
//   PROC_PIDUNIQIDENTIFIERINFO  a 56-byte proc_uniqidentifierinfo with p_uniqueid alone filled:
//                               the pidfs inode number of the process's pidfd (Linux 6.9), which
//                               is never reused while the system runs, or 0 before pidfs.
//
// Returns the record's size on success and 0 with errno on failure (no such process,
// unreadable record); any other flavour, argument or size fails with EINVAL.
//
// The start time is field 22 of /proc/PID/stat, in clock ticks since boot, given here as
// seconds and microseconds since boot: a change of the wall clock never alters an identity.
// Its resolution is one tick (10 ms at the usual 100 Hz), so it cannot tell apart two
// processes that held one pid within one tick; the unique id can.
//
// A held read takes the record by number and then shows that the held process still owns the
// number: PIDFD_GET_INFO (Linux 6.13) answers for the held process alone and fails once it has
// been reaped, and gives its parent too; before it, a null signal through the pidfd tells the
// same. Either way the record read before belongs to the held process. A start time never
// changes, so a hold read again on pidfs takes it from its first reading and asks the kernel
// only for the parent: the hold's descriptor and inode name the process that reading was of.

#include "platform/linux/pidfd.h"
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>

namespace {

constexpr int STAT_SIZE = 1024;
constexpr int PARENT_FIELD = 4;
constexpr int START_TIME_FIELD = 22;

// "/proc/PID/stat" for a pid above 0, into room for 32 characters. Written out by hand: the
// C library's printf would bring its tables into memory on the way to every arming.
void format_stat_path(int pid, char *path)
{
	char digits[12];
	int count = 0;
	for (unsigned value = static_cast<unsigned>(pid); value != 0; value /= 10)
		digits[count++] = static_cast<char>('0' + value % 10);
	char *end = stpcpy(path, "/proc/");
	while (count > 0)
		*end++ = digits[--count];
	strcpy(end, "/stat");
}

// The unsigned decimal number at text, as strtoull reads the kernel's, which never signs or
// pads one. end is left past its last digit, or at text when there is none or it overflows.
unsigned long long parse_decimal(const char *text, const char **end)
{
	unsigned long long value = 0;
	const char *cursor = text;
	for (; *cursor >= '0' && *cursor <= '9'; cursor++) {
		unsigned digit = static_cast<unsigned>(*cursor - '0');
		if (value > (ULLONG_MAX - digit) / 10) {
			*end = text;
			return 0;
		}
		value = value * 10 + digit;
	}
	*end = cursor;
	return value;
}

// Read on every arming and before every identity-tested kill, so it makes as few calls as it
// can: openat, since some C libraries follow open's O_CLOEXEC with an fcntl for kernels that
// ignored the flag, and no read after the one that ends the record's line, which would only
// see the end of the file.
int read_stat(int pid, char *text, int size)
{
	char path[32];
	format_stat_path(pid, path);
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
int parse_stat(const char *text, uint32_t *parent, unsigned long long *start_ticks)
{
	const char *close_paren = strrchr(text, ')');
	if (close_paren == nullptr)
		return -1;
	const char *cursor = close_paren + 1;
	bool have_parent = false;
	for (int field = 3; field <= START_TIME_FIELD; field++) {
		while (*cursor == ' ')
			cursor++;
		if (*cursor == '\0')
			return -1;
		const char *end = cursor;
		if (field == PARENT_FIELD) {
			*parent = static_cast<uint32_t>(parse_decimal(cursor, &end));
			have_parent = end != cursor;
		} else if (field == START_TIME_FIELD) {
			*start_ticks = parse_decimal(cursor, &end);
			if (end == cursor)
				return -1;
		}
		while (*end != ' ' && *end != '\0')
			end++;
		cursor = end;
	}
	return have_parent ? 0 : -1;
}

// What PIDFD_GET_INFO fills, as far as the parent: the record is 64 bytes in its first form.
struct pidfd_info {
	uint64_t mask;
	uint64_t cgroupid;
	uint32_t pid;
	uint32_t tgid;
	uint32_t ppid;
	uint32_t ids[8];
	int32_t exit_code;
};
static_assert(sizeof(pidfd_info) == 64, "PIDFD_GET_INFO takes its first, 64-byte form");
constexpr uint64_t PIDFD_INFO_PID = 1;
constexpr unsigned long PIDFD_GET_INFO = _IOWR(0xFF, 11, pidfd_info);

// The parent of the held process, read from the pidfd itself. 0 with the parent, or -1 with
// ESRCH once the process is reaped, or with ENOTTY (or EINVAL) from a kernel without the call.
int held_parent(int hold, uint32_t *parent)
{
	pidfd_info info;
	memset(&info, 0, sizeof info);
	info.mask = PIDFD_INFO_PID;
	// Straight to the kernel: C libraries disagree on the type of ioctl's request.
	if (syscall(SYS_ioctl, hold, PIDFD_GET_INFO, &info) == -1)
		return -1;
	*parent = info.ppid;
	return 0;
}

// The start times of the holds read last, by descriptor and pidfs inode: a descriptor closed
// and opened again on another process comes with another inode, so nothing is forgotten on
// release. A few suffice: a mode reads again only the handful of processes it holds for its
// whole run.
struct start_memo {
	int hold;
	int pid;
	uint64_t inode;
	unsigned long long ticks;
};
constexpr int MEMO_SIZE = 4;
start_memo memos[MEMO_SIZE] = {{-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}};
int next_memo;

// Without pidfs there is no inode to tell two processes on one descriptor apart: no memo.
start_memo *find_memo(int hold, int pid, uint64_t inode)
{
	if (inode == 0)
		return nullptr;
	for (start_memo &m : memos)
		if (m.hold == hold && m.pid == pid && m.inode == inode)
			return &m;
	return nullptr;
}

void remember_start(int hold, int pid, uint64_t inode, unsigned long long ticks)
{
	if (inode == 0 || find_memo(hold, pid, inode) != nullptr)
		return;
	memos[next_memo] = {hold, pid, inode, ticks};
	next_memo = (next_memo + 1) % MEMO_SIZE;
}

bool valid_request(int flavor, uint64_t arg, const void *buffer, int buffersize)
{
	if (arg != 0 || buffer == nullptr)
		return false;
	if (flavor == PROC_PIDTBSDINFO)
		return buffersize == static_cast<int>(sizeof(struct proc_bsdinfo));
	if (flavor == PROC_PIDUNIQIDENTIFIERINFO)
		return buffersize == static_cast<int>(sizeof(struct proc_uniqidentifierinfo));
	return false;
}

int fill_record(int pid, uint32_t parent, unsigned long long ticks, void *buffer)
{
	static long ticks_per_second;
	if (ticks_per_second <= 0)
		ticks_per_second = sysconf(_SC_CLK_TCK);
	if (ticks_per_second <= 0)
		return 0;
	unsigned long long hz = static_cast<unsigned long long>(ticks_per_second);
	struct proc_bsdinfo *info = static_cast<struct proc_bsdinfo *>(buffer);
	memset(info, 0, sizeof *info);
	info->pbi_pid = static_cast<uint32_t>(pid);
	info->pbi_ppid = parent;
	info->pbi_start_tvsec = ticks / hz;
	info->pbi_start_tvusec = (ticks % hz) * 1000000ull / hz;
	return static_cast<int>(sizeof *info);
}

// The record from /proc, with the start time in ticks for the memo.
int fill_bsdinfo(int pid, void *buffer, unsigned long long *start_ticks)
{
	char text[STAT_SIZE];
	uint32_t parent = 0;
	unsigned long long ticks = 0;
	if (read_stat(pid, text, sizeof text) == -1 || parse_stat(text, &parent, &ticks) == -1) {
		// Out of descriptors is no answer about the process; anything else is its absence.
		if (errno != EMFILE && errno != ENFILE)
			errno = ESRCH;
		return 0;
	}
	*start_ticks = ticks;
	return fill_record(pid, parent, ticks, buffer);
}

int fill_unique_id(int hold, void *buffer)
{
	struct proc_uniqidentifierinfo *info = static_cast<struct proc_uniqidentifierinfo *>(buffer);
	memset(info, 0, sizeof *info);
	info->p_uniqueid = pidfd::unique_id(hold);
	return static_cast<int>(sizeof *info);
}

} // namespace

extern "C" int hold_process(int pid)
{
	return pidfd::open_on(pid);
}

extern "C" int release_hold(int hold)
{
	return close(hold);
}

extern "C" int proc_pidinfo(int pid, int flavor, uint64_t arg, void *buffer, int buffersize)
{
	if (!valid_request(flavor, arg, buffer, buffersize)) {
		errno = EINVAL;
		return 0;
	}
	if (pid <= 0) {
		errno = ESRCH;
		return 0;
	}
	unsigned long long ticks = 0;
	if (flavor == PROC_PIDTBSDINFO)
		return fill_bsdinfo(pid, buffer, &ticks);
	int hold = pidfd::open_on(pid);
	if (hold == -1)
		return 0;
	int result = fill_unique_id(hold, buffer);
	close(hold);
	return result;
}

extern "C" int proc_pidinfo_held(int hold, int pid, int flavor, uint64_t arg, void *buffer,
				 int buffersize)
{
	if (hold < 0 || !valid_request(flavor, arg, buffer, buffersize)) {
		errno = EINVAL;
		return 0;
	}
	if (pid <= 0) {
		errno = ESRCH;
		return 0;
	}
	if (flavor == PROC_PIDUNIQIDENTIFIERINFO)
		return fill_unique_id(hold, buffer);
	uint64_t inode = pidfd::unique_id(hold);
	uint32_t parent = 0;
	const start_memo *memo = find_memo(hold, pid, inode);
	if (memo != nullptr && held_parent(hold, &parent) == 0)
		return fill_record(pid, parent, memo->ticks, buffer);
	unsigned long long ticks = 0;
	int size = fill_bsdinfo(pid, buffer, &ticks);
	if (size == 0)
		return 0;
	struct proc_bsdinfo *info = static_cast<struct proc_bsdinfo *>(buffer);
	if (held_parent(hold, &parent) == 0) {
		info->pbi_ppid = parent;
		remember_start(hold, pid, inode, ticks);
		return size;
	}
	if (errno != ESRCH && pidfd::confirm_held(hold) == 0)
		return size;
	errno = ESRCH;
	return 0;
}
