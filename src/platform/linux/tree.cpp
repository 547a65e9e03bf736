// The process tree for Linux.
//
//   control group  cgroup v2, from the cgroup2 mount in /proc/self/mountinfo and our own group
//                  in /proc/self/cgroup ("0::/path"). The tree's group is made under ours and
//                  locked (flock) for as long as we run; a process joins it through
//                  cgroup.procs, the kill is cgroup.kill (Linux 5.14), and the close waits for
//                  "populated 0" in cgroup.events, then removes the groups the tree made inside
//                  ours, deepest first, and ours. An empty group that nobody holds locked was
//                  left by a maker that was killed, and the next start in the same place
//                  removes it. A group that cannot be made (no cgroup2 mount, read-only, no
//                  permission, no cgroup.kill) leaves the tree to the sweep.
//   sweep          every collected process is pinned by a pidfd and stopped with SIGSTOP
//                  through it, and its children are read from /proc/PID/task/TID/children. A
//                  fork under way when the stop arrives still ends, so passes repeat until one
//                  that began after every thread of every collected process had stopped finds
//                  nothing new (bounded, for a process that cannot stop); then SIGKILL goes
//                  through every pidfd. A child is taken only if it still runs, its record
//                  still names the parent it was listed under while that parent is alive (so
//                  a recycled pid is never collected), and it is younger than the tree (pidfs
//                  ids, Linux 6.9). With a reaper (PR_SET_CHILD_SUBREAPER) the sweep starts
//                  from our own children as well, which include the tree's orphans. A tree
//                  larger than what we can hold is ended in rounds; one we cannot end makes
//                  the kill fail and marks the tree incomplete.
//   gentle signal  (signal_process_tree, before a kill) cgroup.kill sends SIGKILL alone, so
//                  the group is frozen (cgroup.freeze, Linux 5.2; waited for as the sweep
//                  waits), each member in cgroup.procs is pinned by a pidfd and read again
//                  through /proc/PID/cgroup before the signal, and the group is thawed; the
//                  sweep stops and collects as for a kill, signals the whole tree only if it
//                  held all of it, then sends SIGCONT, and keeps what it signalled pinned for
//                  the kill.
//
// Not emulated: threads moved on their own (cgroup.threads); without pidfs the sweep cannot
// tell the root's children from before it joined the tree and takes them all.

#include "platform/linux/pidfd.h"
#include "platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace {

constexpr int PATH_SIZE = 512;
constexpr int LINE_SIZE = 1024;
constexpr int EMPTY_WAIT_MS = 5000;
constexpr int SETTLE_WAIT_MS = 2000;
constexpr int KILL_WAIT_MS = 2000;
constexpr int SWEEP_LIMIT_MS = 60000;
constexpr long SETTLE_PAUSE_NS = 50000;
constexpr int NAME_ATTEMPTS = 16;
constexpr int MAX_GROUP_DEPTH = 32;

long elapsed_ms(const struct timespec *start)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (now.tv_sec - start->tv_sec) * 1000 + (now.tv_nsec - start->tv_nsec) / 1000000;
}

// A pidfd is readable once its process has ended.
bool ended(int pidfd)
{
	struct pollfd p = {pidfd, POLLIN, 0};
	return poll(&p, 1, 0) == 1;
}

int write_text(int dir_fd, const char *file, const char *text)
{
	int fd = openat(dir_fd, file, O_WRONLY | O_CLOEXEC);
	if (fd == -1)
		return -1;
	ssize_t length = static_cast<ssize_t>(strlen(text));
	ssize_t n = write(fd, text, static_cast<size_t>(length));
	int saved = errno;
	close(fd);
	errno = saved;
	return n == length ? 0 : -1;
}

// Line by line through a fixed buffer; a line longer than the buffer is cut, never split.
struct line_reader {
	int fd;
	char buffer[LINE_SIZE];
	int start;
	int end;
};

bool next_line(line_reader *reader, char *line, int size)
{
	for (;;) {
		char *from = reader->buffer + reader->start;
		char *newline = static_cast<char *>(
			memchr(from, '\n', static_cast<size_t>(reader->end - reader->start)));
		if (newline != nullptr || (reader->start == 0 && reader->end == LINE_SIZE)) {
			int length = newline != nullptr ? static_cast<int>(newline - from)
							: reader->end - reader->start;
			int kept = length < size - 1 ? length : size - 1;
			memcpy(line, from, static_cast<size_t>(kept));
			line[kept] = '\0';
			reader->start += newline != nullptr ? length + 1 : length;
			return true;
		}
		memmove(reader->buffer, from, static_cast<size_t>(reader->end - reader->start));
		reader->end -= reader->start;
		reader->start = 0;
		ssize_t n = read(reader->fd, reader->buffer + reader->end,
				 static_cast<size_t>(LINE_SIZE - reader->end));
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		reader->end += static_cast<int>(n);
	}
}

int open_lines(line_reader *reader, const char *path)
{
	reader->fd = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
	reader->start = reader->end = 0;
	return reader->fd == -1 ? -1 : 0;
}

// Field index (from 1) of a line of fields separated by spaces, when it fits in size.
bool copy_field(const char *line, int index, char *out, size_t size)
{
	const char *start = line;
	for (int field = 1; field < index; field++) {
		start = strchr(start, ' ');
		if (start == nullptr)
			return false;
		start++;
	}
	size_t length = strcspn(start, " \n");
	if (length == 0 || length >= size)
		return false;
	memcpy(out, start, length);
	out[length] = '\0';
	return true;
}

// The mount point and root of the cgroup2 file system: fields 5 and 4 of its mountinfo line,
// whose type follows the " - " separator.
int find_cgroup2_mount(char *mount_point, char *mount_root)
{
	line_reader reader;
	if (open_lines(&reader, "/proc/self/mountinfo") == -1)
		return -1;
	char line[LINE_SIZE];
	int found = -1;
	while (found == -1 && next_line(&reader, line, sizeof line)) {
		char *separator = strstr(line, " - ");
		if (separator == nullptr || strncmp(separator + 3, "cgroup2 ", 8) != 0)
			continue;
		char root[PATH_SIZE];
		char point[PATH_SIZE];
		if (copy_field(line, 4, root, sizeof root) && copy_field(line, 5, point, sizeof point)) {
			memcpy(mount_root, root, sizeof root);
			memcpy(mount_point, point, sizeof point);
			found = 0;
		}
	}
	close(reader.fd);
	if (found == -1)
		errno = ENOENT;
	return found;
}

// The group a cgroup file names (/proc/PID/cgroup), the path after "0::".
int find_group(const char *cgroup_file, char *path)
{
	line_reader reader;
	if (open_lines(&reader, cgroup_file) == -1)
		return -1;
	char line[LINE_SIZE];
	int found = -1;
	while (found == -1 && next_line(&reader, line, sizeof line)) {
		if (strncmp(line, "0::", 3) == 0 && strlen(line + 3) < PATH_SIZE) {
			strcpy(path, line + 3);
			found = 0;
		}
	}
	close(reader.fd);
	if (found == -1)
		errno = ENOENT;
	return found;
}

// The directory of the group a cgroup file names: the mount point, then the path with the
// mount's root taken off (a mount in a cgroup namespace shows only part of the hierarchy).
int open_group(const char *cgroup_file)
{
	char mount_point[PATH_SIZE];
	char mount_root[PATH_SIZE];
	char own[PATH_SIZE];
	if (find_cgroup2_mount(mount_point, mount_root) == -1 || find_group(cgroup_file, own) == -1)
		return -1;
	const char *relative = own;
	size_t root_length = strlen(mount_root);
	if (strcmp(mount_root, "/") != 0 && strncmp(own, mount_root, root_length) == 0)
		relative = own + root_length;
	char path[2 * PATH_SIZE + 2];
	snprintf(path, sizeof path, "%s/%s", mount_point, relative[0] == '/' ? relative + 1 : relative);
	return openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A mode may close a standard descriptor that it found open (watch mode closes its output after
// the token), so the tree's own are kept above them even when we were started without them.
int above_standard(int fd)
{
	if (fd < 0 || fd > 2)
		return fd;
	int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
	int saved = errno;
	close(fd);
	errno = saved;
	return moved;
}

// The entries of a directory, one at a time, through a fixed buffer.
struct dir_reader {
	int fd;
	char entries[2048];
	long at;
	long end;
};

void start_reading(dir_reader *dir, int fd)
{
	dir->fd = fd;
	dir->at = dir->end = 0;
}

bool next_entry(dir_reader *dir, const char **name, unsigned char *type)
{
	while (dir->at >= dir->end) {
		long n = syscall(SYS_getdents64, dir->fd, dir->entries, sizeof dir->entries);
		if (n <= 0)
			return false;
		dir->at = 0;
		dir->end = n;
	}
	const char *entry = dir->entries + dir->at;
	unsigned short length;
	memcpy(&length, entry + 16, sizeof length);
	*type = static_cast<unsigned char>(entry[18]);
	*name = entry + 19;
	dir->at += length;
	return true;
}

bool is_number(const char *name)
{
	return name[0] >= '0' && name[0] <= '9';
}

bool is_subdirectory(unsigned char type, const char *name)
{
	return type == DT_DIR && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// A group's own groups, deepest first. Only rmdir: the kernel keeps every group that still
// holds a process.
void remove_subgroups(int group_fd, int depth)
{
	int fd = openat(group_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd == -1 || depth == MAX_GROUP_DEPTH) {
		if (fd != -1)
			close(fd);
		return;
	}
	dir_reader dir;
	start_reading(&dir, fd);
	const char *name = nullptr;
	unsigned char type = 0;
	while (next_entry(&dir, &name, &type)) {
		if (!is_subdirectory(type, name))
			continue;
		int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (sub != -1) {
			remove_subgroups(sub, depth + 1);
			close(sub);
		}
		unlinkat(fd, name, AT_REMOVEDIR);
	}
	close(fd);
}

// A maker holds a lock on its group for as long as it runs, so a group that can be locked was
// left by a maker that ended without removing it (SIGKILL leaves no time). Such a group goes
// if it is empty; one that still holds processes stays, as the kernel refuses its rmdir.
void remove_abandoned_groups(int parent_fd, const char *own)
{
	int fd = openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd == -1)
		return;
	dir_reader dir;
	start_reading(&dir, fd);
	const char *name = nullptr;
	unsigned char type = 0;
	while (next_entry(&dir, &name, &type)) {
		if (!is_subdirectory(type, name) || strncmp(name, "pidwarden.", 10) != 0 ||
		    strcmp(name, own) == 0)
			continue;
		int group = openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (group == -1)
			continue;
		if (flock(group, LOCK_EX | LOCK_NB) == 0)
			unlinkat(fd, name, AT_REMOVEDIR);
		close(group);
	}
	close(fd);
}

// Ours once it is locked and still there: a maker that found it unlocked in between may have
// removed it.
bool lock_made_group(int parent_fd, const char *name, int group_fd)
{
	struct stat made;
	struct stat there;
	return flock(group_fd, LOCK_EX | LOCK_NB) == 0 && fstat(group_fd, &made) == 0 &&
	       fstatat(parent_fd, name, &there, 0) == 0 && made.st_ino == there.st_ino;
}

// Our pid alone does not tell trees apart: every private pid namespace has its own pid 3.
long long unique_number()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<long long>(now.tv_sec) * 1000000000ll + now.tv_nsec;
}

// A fresh group under ours, named after our pid and the time, and locked for as long as we
// run; a name taken already is passed over. The group is usable only if it can be killed as
// a whole. Empty groups that ended makers left behind are removed on the way.
int make_group(process_tree *tree)
{
	tree->parent_fd = above_standard(open_group("/proc/self/cgroup"));
	if (tree->parent_fd == -1)
		return -1;
	for (int attempt = 0; tree->group_fd == -1 && attempt < NAME_ATTEMPTS; attempt++) {
		snprintf(tree->name, sizeof tree->name, "pidwarden.%d.%lld", static_cast<int>(getpid()),
			 unique_number() + attempt);
		if (mkdirat(tree->parent_fd, tree->name, 0755) == -1) {
			if (errno != EEXIST)
				break;
			continue;
		}
		int fd = above_standard(
			openat(tree->parent_fd, tree->name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		if (fd != -1 && lock_made_group(tree->parent_fd, tree->name, fd))
			tree->group_fd = fd;
		else if (fd != -1)
			close(fd);
	}
	if (tree->group_fd == -1 || faccessat(tree->group_fd, "cgroup.kill", W_OK, 0) == -1) {
		int saved = errno;
		if (tree->group_fd != -1) {
			close(tree->group_fd);
			unlinkat(tree->parent_fd, tree->name, AT_REMOVEDIR);
		}
		tree->group_fd = -1;
		close(tree->parent_fd);
		tree->parent_fd = -1;
		errno = saved;
		return -1;
	}
	remove_abandoned_groups(tree->parent_fd, tree->name);
	return 0;
}

// The three fields of a stat file the sweep reads: state (3), parent (4) and threads (20).
struct stat_record {
	char state;
	int parent;
	int threads;
};

int read_record_at(int dir_fd, const char *path, stat_record *record)
{
	int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return -1;
	char text[1024];
	ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	if (n <= 0)
		return -1;
	text[n] = '\0';
	// The command name may hold anything; the fields follow its last ')'.
	char *cursor = strrchr(text, ')');
	if (cursor == nullptr || cursor[1] != ' ')
		return -1;
	record->state = cursor[2];
	cursor += 3;
	for (int field = 4; field <= 20; field++) {
		char *end = nullptr;
		long value = strtol(cursor, &end, 10);
		if (end == cursor)
			return -1;
		if (field == 4)
			record->parent = static_cast<int>(value);
		if (field == 20)
			record->threads = static_cast<int>(value);
		cursor = end;
	}
	return 0;
}

int read_record(int pid, stat_record *record)
{
	char path[32];
	snprintf(path, sizeof path, "/proc/%d/stat", pid);
	return read_record_at(AT_FDCWD, path, record);
}

// The pids of a children file, read in pieces: a process may have more children than any
// buffer of ours holds.
struct pid_list {
	int fd;
	char buffer[4096];
	int at;
	int end;
};

int open_pid_list(pid_list *list, int dir_fd, const char *path)
{
	list->fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
	list->at = list->end = 0;
	return list->fd == -1 ? -1 : 0;
}

bool next_pid(pid_list *list, int *pid)
{
	long value = -1;
	for (;;) {
		if (list->at == list->end) {
			ssize_t n = read(list->fd, list->buffer, sizeof list->buffer);
			if (n == -1 && errno == EINTR)
				continue;
			if (n <= 0)
				break;
			list->at = 0;
			list->end = static_cast<int>(n);
		}
		char c = list->buffer[list->at++];
		if (c >= '0' && c <= '9')
			value = (value < 0 ? 0 : value * 10) + (c - '0');
		else if (value >= 0)
			break;
	}
	*pid = static_cast<int>(value);
	return value > 0;
}

// Every ended child of ours but keep is reaped, so that the sweep's next pass does not list it.
void reap_children(int keep)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(getpid()),
		 static_cast<int>(getpid()));
	pid_list list;
	if (open_pid_list(&list, AT_FDCWD, path) == -1)
		return;
	int child = 0;
	while (next_pid(&list, &child))
		if (child != keep)
			waitpid(static_cast<pid_t>(child), nullptr, WNOHANG);
	close(list.fd);
}

// A process the sweep holds: pinned by a pidfd and stopped from the moment it is in.
struct member {
	int pid;
	int fd;
	bool complete; // every child found at the last pass is held too
};

// Enough for the trees one sweep holds at once; a larger tree is ended in rounds. The pids are
// found again through a table with open addressing, never more than half full.
constexpr int MAX_SWEPT = 16384;
constexpr int TABLE_SIZE = 32768;

struct swept {
	int count;
	member members[MAX_SWEPT];
	int table[TABLE_SIZE]; // 1 + index of the member with the pid, 0 for a free slot
	uint64_t mark;         // the tree is younger than this process (pidfs id; 0: no order known)
	bool reaper;           // our own children are the tree's orphans
	bool own_complete;     // as complete, for our own children
	int failure;           // why the last process that could not be held was not, 0 for none
	int last_fd;           // the highest descriptor a hold may take (see collect)
};

// Too large for the stack of a small program; a process sweeps one tree at a time.
swept SWEPT;

int *slot_of(swept *set, int pid)
{
	unsigned int at = (static_cast<unsigned int>(pid) * 2654435761u) & (TABLE_SIZE - 1);
	while (set->table[at] != 0 && set->members[set->table[at] - 1].pid != pid)
		at = (at + 1) & (TABLE_SIZE - 1);
	return &set->table[at];
}

void index_members(swept *set)
{
	memset(set->table, 0, sizeof set->table);
	for (int i = 0; i < set->count; i++)
		*slot_of(set, set->members[i].pid) = i + 1;
}

int could_not_hold(swept *set, int error)
{
	set->failure = error;
	return -1;
}

// A file that could not be opened or read for want of descriptors or memory leaves the sweep
// unsure of what it would have shown.
bool short_of_resources(int error)
{
	return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// Membership is told by age, from what the kernel keeps: pidfs numbers processes in the order
// they were made, and nothing made before the tree's mark is in the tree.
bool younger_than_mark(int pidfd, uint64_t mark)
{
	return mark == 0 || pidfd::unique_id(pidfd) > mark;
}

// A child listed under parent is taken once it is pinned, and only if it still runs, is
// younger than the tree's mark, and its record still names that parent while the parent is
// alive: then the pid was the child's when it was pinned. An ended child runs nothing and is
// never taken, so a killed one is not collected again. Our own pid (a guardian is a child of
// the process it guards) is never taken. 1 when taken, 0 when not the tree's, -1 when it
// could not be held (no descriptor, a full set).
int collect(swept *set, int pid, int parent, int parent_fd)
{
	int *slot = slot_of(set, pid);
	if (pid == static_cast<int>(getpid()) || *slot != 0)
		return 0;
	if (set->count == MAX_SWEPT)
		return could_not_hold(set, ENOSPC);
	int pidfd = pidfd::open_on(pid);
	if (pidfd == -1)
		return errno == ESRCH ? 0 : could_not_hold(set, errno);
	// The last few descriptors are kept for reading the records and lists of what is held.
	if (pidfd > set->last_fd) {
		close(pidfd);
		return could_not_hold(set, EMFILE);
	}
	stat_record record;
	if (read_record(pid, &record) == -1) {
		int error = errno;
		close(pidfd);
		return short_of_resources(error) ? could_not_hold(set, error) : 0;
	}
	bool ours = !ended(pidfd) && record.parent == parent &&
		    (parent_fd < 0 || !ended(parent_fd)) && younger_than_mark(pidfd, set->mark);
	if (!ours) {
		close(pidfd);
		return 0;
	}
	pidfd::send(pidfd, SIGSTOP, 0);
	set->members[set->count] = {pid, pidfd, false};
	set->count++;
	*slot = set->count;
	return 1;
}

// Collects the children listed in file (under dir) of pid, pinned by parent_fd (-1 for
// ourselves). How many were new; complete is cleared when one could not be held.
int collect_listed(swept *set, int dir, const char *file, int pid, int parent_fd, bool *complete)
{
	pid_list list;
	if (open_pid_list(&list, dir, file) == -1) {
		if (short_of_resources(errno))
			*complete = false;
		return 0;
	}
	int found = 0;
	int child = 0;
	while (next_pid(&list, &child)) {
		int added = collect(set, child, pid, parent_fd);
		if (added < 0)
			*complete = false;
		else
			found += added;
	}
	close(list.fd);
	return found;
}

// Collects the children of every thread of pid: a child is listed under the thread that made
// it. A process of one running thread has them in one file.
int collect_children(swept *set, int pid, int parent_fd, bool *complete)
{
	stat_record record;
	if (read_record(pid, &record) == -1) {
		if (short_of_resources(errno))
			*complete = false;
		return 0;
	}
	char path[64];
	if (record.threads == 1 && record.state != 'Z') {
		snprintf(path, sizeof path, "/proc/%d/task/%d/children", pid, pid);
		return collect_listed(set, AT_FDCWD, path, pid, parent_fd, complete);
	}
	snprintf(path, sizeof path, "/proc/%d/task", pid);
	int fd = openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd == -1) {
		if (short_of_resources(errno))
			*complete = false;
		return 0;
	}
	int found = 0;
	dir_reader dir;
	start_reading(&dir, fd);
	const char *name = nullptr;
	unsigned char type = 0;
	while (next_entry(&dir, &name, &type)) {
		if (!is_number(name))
			continue;
		char file[96];
		snprintf(file, sizeof file, "%s/children", name);
		found += collect_listed(set, fd, file, pid, parent_fd, complete);
	}
	close(fd);
	return found;
}

// One pass over ourselves (as reaper) and everything collected: how many were new.
int pass(swept *set)
{
	int found = 0;
	if (set->reaper) {
		set->own_complete = true;
		found += collect_children(set, static_cast<int>(getpid()), -1, &set->own_complete);
	}
	for (int i = 0; i < set->count; i++) {
		bool complete = true;
		found += collect_children(set, set->members[i].pid, set->members[i].fd, &complete);
		set->members[i].complete = complete;
	}
	return found;
}

// Stopped or ended. Uninterruptible sleep is not settled: a fork spends it there (copying a
// large memory, waiting for memory under pressure) and ends with a child that no pass has seen.
// A vfork parent waits there too for a child that the sweep has stopped, and so holds the walk
// until its limit; the walk then collects once more and kills, which ends the wait.
bool settled_state(char state)
{
	return state == 'T' || state == 't' || state == 'Z' || state == 'X' || state == 'x';
}

// A process has settled when every one of its threads has: any running thread may be inside
// a fork, and the state of the process's record is only that of its first thread, which may
// be idle or ended while another forks.
bool settled(int pid)
{
	stat_record record;
	if (read_record(pid, &record) == -1)
		return true;
	if (record.threads == 1 && record.state != 'Z')
		return settled_state(record.state);
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/task", pid);
	int fd = openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd == -1)
		return true;
	bool all = true;
	dir_reader dir;
	start_reading(&dir, fd);
	const char *name = nullptr;
	unsigned char type = 0;
	while (all && next_entry(&dir, &name, &type)) {
		if (!is_number(name))
			continue;
		char file[96];
		snprintf(file, sizeof file, "%s/stat", name);
		stat_record task;
		all = read_record_at(fd, file, &task) == -1 || settled_state(task.state);
	}
	close(fd);
	return all;
}

// Waits (bounded from start) until every collected process has settled; one that has stays so,
// so each is looked at until it has, and then no more.
bool wait_settled(const swept *set, const struct timespec *start)
{
	for (int i = 0; i < set->count; i++) {
		while (!settled(set->members[i].pid)) {
			if (elapsed_ms(start) > SETTLE_WAIT_MS)
				return false;
			// The processes to stop need the processor more than we do.
			struct timespec pause = {0, SETTLE_PAUSE_NS};
			nanosleep(&pause, nullptr);
		}
	}
	return true;
}

// One walk. A stop signal does not abort a fork already under way: the child is linked to its
// parent only as the fork ends, and the parent stops after that. So the walk ends only with a
// pass that began once every collected process had settled and found nothing new. Past the
// limit, what did not settle is collected once more and killed with the rest all the same.
void walk(swept *set)
{
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	bool stopped = false;
	bool last = false;
	for (;;) {
		int found = pass(set);
		if ((found == 0 && stopped) || last)
			return;
		stopped = wait_settled(set, &start);
		last = !stopped;
	}
}

// SIGKILL to every member that is complete, or to all; those killed leave the set. Unless it
// is the last round, each is waited for (bounded) until it has ended, so that the next round
// finds it ended rather than running. The root's pidfd is the tree's and stays open. How many
// were killed.
int kill_members(swept *set, bool all, bool last, int keep_fd)
{
	int killed = 0;
	for (int i = 0; i < set->count; i++) {
		if (all || set->members[i].complete) {
			pidfd::send(set->members[i].fd, SIGKILL, 0);
			killed++;
		}
	}
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	int kept = 0;
	for (int i = 0; i < set->count; i++) {
		member m = set->members[i];
		if (!all && !m.complete) {
			set->members[kept++] = m;
			continue;
		}
		long left = KILL_WAIT_MS - elapsed_ms(&start);
		if (!last && left > 0) {
			struct pollfd p = {m.fd, POLLIN, 0};
			poll(&p, 1, static_cast<int>(left));
		}
		if (m.fd != keep_fd)
			close(m.fd);
	}
	set->count = kept;
	index_members(set);
	return killed;
}

// Where a descriptor limit would cut the sweep short, the hard limit is what we may use. The
// highest descriptor a hold may take: a reading of a process's threads takes three more (the
// task directory, a list, a record).
constexpr int READING_DESCRIPTORS = 4;

int raise_descriptor_limit()
{
	struct rlimit limit;
	if (getrlimit(RLIMIT_NOFILE, &limit) == -1)
		return MAX_SWEPT + 1024;
	if (limit.rlim_cur < limit.rlim_max) {
		struct rlimit raised = {limit.rlim_max, limit.rlim_max};
		if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
			limit = raised;
	}
	rlim_t most = static_cast<rlim_t>(MAX_SWEPT) + 1024;
	return static_cast<int>((limit.rlim_cur < most ? limit.rlim_cur : most) - 1 -
				READING_DESCRIPTORS);
}

// A set that holds the root alone, stopped, with the tree's mark.
void start_set(swept *set, const process_tree *tree)
{
	set->last_fd = raise_descriptor_limit();
	set->count = 0;
	set->mark = tree->mark;
	set->reaper = tree->reaper != 0;
	set->own_complete = true;
	set->failure = 0;
	if (tree->root_fd >= 0 && !ended(tree->root_fd)) {
		pidfd::send(tree->root_fd, SIGSTOP, 0);
		set->members[0] = {tree->root.pid, tree->root_fd, false};
		set->count = 1;
	}
	index_members(set);
}

// Every child of everything the set holds (and of ours, as reaper) is held too.
bool held_whole(const swept *set)
{
	bool whole = set->own_complete;
	for (int i = 0; whole && i < set->count; i++)
		whole = set->members[i].complete;
	return whole;
}

// Rounds of walks, each ending in a kill, until a walk has held the whole tree. A round that
// could not hold everything it found (descriptors, a full set) kills what it may and goes on:
// a member whose children are all held can go, as its children stay pinned; where we are the
// reaper, every member can, as what it leaves comes back to us. A round that can kill nothing,
// or a sweep past its time, gives up: what it holds is killed and -1 says that some of the
// tree may be left.
int sweep(const process_tree *tree)
{
	swept *set = &SWEPT;
	start_set(set, tree);
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		walk(set);
		if (held_whole(set)) {
			kill_members(set, true, true, tree->root_fd);
			return 0;
		}
		int killed = kill_members(set, set->reaper, false, tree->root_fd);
		if (set->reaper)
			reap_children(tree->root.pid);
		if (killed == 0 || elapsed_ms(&start) > SWEEP_LIMIT_MS) {
			kill_members(set, true, true, tree->root_fd);
			errno = set->failure != 0 ? set->failure : ETIMEDOUT;
			return -1;
		}
	}
}

// Bounded: poll reports a change of cgroup.events as POLLPRI, and the file is read again.
bool wait_empty(int group_fd)
{
	int fd = openat(group_fd, "cgroup.events", O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	int waited = 0;
	bool empty = false;
	for (;;) {
		char text[256];
		ssize_t n = pread(fd, text, sizeof text - 1, 0);
		if (n <= 0)
			break;
		text[n] = '\0';
		if (strstr(text, "populated 0") != nullptr) {
			empty = true;
			break;
		}
		if (waited >= EMPTY_WAIT_MS)
			break;
		struct pollfd p = {fd, POLLPRI, 0};
		poll(&p, 1, 100);
		waited += 100;
	}
	close(fd);
	return empty;
}

// The processes left in the group go back to ours, so that the group can be removed.
void give_back(process_tree *tree)
{
	int fd = openat(tree->group_fd, "cgroup.procs", O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return;
	line_reader reader;
	reader.fd = fd;
	reader.start = reader.end = 0;
	char line[32];
	while (next_line(&reader, line, sizeof line))
		write_text(tree->parent_fd, "cgroup.procs", line);
	close(fd);
}

// The youngest process outside the tree. The tree is what the root starts from now on, or
// since it started when it is the child we have just started: nothing else may be in it. The
// kernel keeps the order in which processes were made (the ids pidfs gives them), so the
// sweep tells the root's children made before this moment from those made after by age
// alone; a list of them would have to be kept, as long as they are many, and followed into
// their own children. A guardian is among the children it reads, and younger than all the
// root had before. 0 where no such order is known: the sweep then takes every child.
uint64_t birth_mark(int pid, int pidfd)
{
	uint64_t mark = pidfd::unique_id(pidfd);
	stat_record record;
	if (mark == 0 || read_record(pid, &record) == -1 || record.parent == static_cast<int>(getpid()))
		return mark;
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/task", pid);
	int fd = openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd == -1)
		return mark;
	dir_reader dir;
	start_reading(&dir, fd);
	const char *name = nullptr;
	unsigned char type = 0;
	while (next_entry(&dir, &name, &type)) {
		char file[96];
		snprintf(file, sizeof file, "%s/children", name);
		pid_list list;
		if (!is_number(name) || open_pid_list(&list, fd, file) == -1)
			continue;
		int child = 0;
		while (next_pid(&list, &child)) {
			int child_fd = pidfd::open_on(child);
			uint64_t id = child_fd == -1 ? 0 : pidfd::unique_id(child_fd);
			if (id > mark)
				mark = id;
			if (child_fd != -1)
				close(child_fd);
		}
		close(list.fd);
	}
	close(fd);
	return mark;
}

bool listed_in(int group_fd, int pid)
{
	int fd = openat(group_fd, "cgroup.procs", O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	pid_list list;
	list.fd = fd;
	list.at = list.end = 0;
	int member_pid = 0;
	bool found = false;
	while (!found && next_pid(&list, &member_pid))
		found = member_pid == pid;
	close(fd);
	return found;
}

// The group takes a pid, not a pidfd: a root alive after the move was the one moved. One that
// ended meanwhile may have left its pid to a newcomer, which the write then moved into our
// group; it goes back to the group the root was in (where it was read while the root was
// alive), not into our kill, and the sweep takes over from the root.
void move_root(process_tree *tree, int root_fd)
{
	char file[48];
	snprintf(file, sizeof file, "/proc/%d/cgroup", tree->root.pid);
	int from = open_group(file);
	if (from == -1 || ended(root_fd)) {
		if (from != -1)
			close(from);
		tree->sweep = 1;
		return;
	}
	char text[16];
	snprintf(text, sizeof text, "%d", tree->root.pid);
	int moved = write_text(tree->group_fd, "cgroup.procs", text);
	if (moved == -1 || ended(root_fd)) {
		tree->sweep = 1;
		if (moved == 0 && listed_in(tree->group_fd, tree->root.pid))
			(void)write_text(from, "cgroup.procs", text);
	}
	close(from);
}

void let_go_of_root(process_tree *tree)
{
	if (tree->root_fd >= 0)
		close(tree->root_fd);
	tree->root_fd = -1;
	memset(&tree->root, 0, sizeof tree->root);
}

// Below, with the gentle signal: the pins it leaves for the kill (true) or to be let go.
void let_go_of_gently_signalled(bool kill_them);

} // namespace

extern "C" int open_process_tree(struct process_tree *tree, int flags)
{
	if (tree == nullptr || (flags & ~TREE_REAPER) != 0) {
		errno = EINVAL;
		return -1;
	}
	int saved = errno;
	memset(tree, 0, sizeof *tree);
	tree->group_fd = tree->parent_fd = tree->root_fd = -1;
	if (make_group(tree) == -1 && (flags & TREE_REAPER) != 0)
		tree->reaper = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
	errno = saved;
	return 0;
}

extern "C" int join_process_tree(const struct process_tree *tree)
{
	if (tree->group_fd < 0)
		return 0;
	return write_text(tree->group_fd, "cgroup.procs", "0");
}

extern "C" int add_to_process_tree(struct process_tree *tree, int hold,
				   const struct held_record *expected)
{
	if (hold < 0 || expected->pid <= 1 || pidfd::confirm_held(hold) == -1) {
		errno = ESRCH;
		return -1;
	}
	// The same process added again keeps the tree it has had since it was first added.
	bool again = tree->root_fd >= 0 && tree->root.pid == expected->pid &&
		     tree->root.unique_id == expected->unique_id && tree->root.unique_id != 0;
	uint64_t mark = again ? tree->mark : birth_mark(expected->pid, hold);
	let_go_of_root(tree);
	tree->root = *expected;
	tree->mark = mark;
	if (tree->group_fd >= 0)
		move_root(tree, hold);
	// The tree's own hold comes last: whoever sees it sees the root moved and the mark set.
	tree->root_fd = fcntl(hold, F_DUPFD_CLOEXEC, 0);
	if (tree->root_fd == -1) {
		memset(&tree->root, 0, sizeof tree->root);
		return -1;
	}
	return 0;
}

extern "C" int kill_process_tree(struct process_tree *tree)
{
	bool swept = tree->group_fd < 0 || tree->sweep;
	if (tree->group_fd >= 0) {
		tree->killed = 1;
		if (write_text(tree->group_fd, "cgroup.kill", "1") == -1)
			swept = true;
	}
	int result = swept ? sweep(tree) : 0;
	// Pinned since the gentle signal, these are killed even where their parent's end left
	// them to init, out of the sweep's reach.
	let_go_of_gently_signalled(true);
	if (result == -1)
		tree->incomplete = 1;
	let_go_of_root(tree);
	return result;
}

extern "C" int close_process_tree(struct process_tree *tree)
{
	let_go_of_gently_signalled(false);
	let_go_of_root(tree);
	if (tree->group_fd < 0)
		return 0;
	int saved = errno;
	if (!tree->killed || !wait_empty(tree->group_fd))
		give_back(tree);
	// A tree may have made groups of its own (a pidwarden --tree inside it): the kill reached
	// them too, and they go, deepest first, before ours can.
	remove_subgroups(tree->group_fd, 0);
	int result = unlinkat(tree->parent_fd, tree->name, AT_REMOVEDIR);
	if (result == -1 && errno == EBUSY) {
		give_back(tree);
		result = unlinkat(tree->parent_fd, tree->name, AT_REMOVEDIR);
	}
	close(tree->group_fd);
	close(tree->parent_fd);
	tree->group_fd = tree->parent_fd = -1;
	if (result == 0)
		errno = saved;
	return result;
}

extern "C" int reap_orphans(int keep)
{
	int saved = errno;
	reap_children(keep);
	errno = saved;
	return 0;
}

// A signal other than SIGKILL, for a gentle end before the kill. The control group has no
// write that sends one, so each member listed in cgroup.procs is pinned, then read again to be
// still in the group while alive: a pid that passed to another process after the listing
// reaches no one. The sweep stops and collects the tree as for a kill, signals everything it
// holds, then continues it; one round, since nothing it signals has gone away.
namespace {

// "0::PATH" in the member's cgroup file ends with our group's own name.
bool in_group(int pid, const char *name)
{
	char path[48];
	snprintf(path, sizeof path, "/proc/%d/cgroup", pid);
	line_reader reader;
	if (open_lines(&reader, path) == -1)
		return false;
	char line[LINE_SIZE];
	bool member = false;
	size_t name_length = strlen(name);
	while (!member && next_line(&reader, line, sizeof line)) {
		size_t length = strlen(line);
		member = strncmp(line, "0::", 3) == 0 && length > name_length + 3 &&
			 line[length - name_length - 1] == '/' &&
			 strcmp(line + length - name_length, name) == 0;
	}
	close(reader.fd);
	return member;
}

// The pids signalled so far: a process that forked while the list was read has a child the
// next pass finds, and a pass that finds no one new ends the signalling.
struct signalled_set {
	int count;
	int pids[MAX_SWEPT];
};

bool signalled(const signalled_set *set, int pid)
{
	for (int i = 0; i < set->count; i++)
		if (set->pids[i] == pid)
			return true;
	return false;
}

// One pass over cgroup.procs: how many were signalled for the first time, or -1. Past the
// set's room a member is signalled all the same, only not remembered.
int signal_members_once(const process_tree *tree, int sig, signalled_set *set, int *reached)
{
	int fd = openat(tree->group_fd, "cgroup.procs", O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return -1;
	line_reader reader;
	reader.fd = fd;
	reader.start = reader.end = 0;
	char line[32];
	int found = 0;
	while (next_line(&reader, line, sizeof line)) {
		int pid = atoi(line);
		if (pid <= 1 || pid == static_cast<int>(getpid()) || signalled(set, pid))
			continue;
		int pinned = pidfd::open_on(pid);
		if (pinned == -1)
			continue;
		if (in_group(pid, tree->name) && !ended(pinned) && pidfd::send(pinned, sig, 0) == 0) {
			if (set->count < MAX_SWEPT)
				set->pids[set->count++] = pid;
			(*reached)++;
			found++;
		}
		close(pinned);
	}
	close(fd);
	return found;
}

// Bounded, as the sweep's wait for its tree to stop: poll reports a change of cgroup.events
// as POLLPRI, and the file is read again. A member in uninterruptible sleep may keep the group
// from freezing; the listing then goes ahead all the same.
bool wait_frozen(int group_fd)
{
	int fd = openat(group_fd, "cgroup.events", O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	bool frozen = false;
	for (;;) {
		char text[256];
		ssize_t n = pread(fd, text, sizeof text - 1, 0);
		if (n <= 0)
			break;
		text[n] = '\0';
		frozen = strstr(text, "frozen 1") != nullptr;
		long left = SETTLE_WAIT_MS - elapsed_ms(&start);
		if (frozen || left <= 0)
			break;
		struct pollfd p = {fd, POLLPRI, 0};
		poll(&p, 1, static_cast<int>(left));
	}
	close(fd);
	return frozen;
}

// The group is frozen first, as the sweep stops its tree: a fork under way when the listing
// is read would otherwise add a child that no listing shows, since the child joins the group
// a moment after it exists. Frozen, every member is listed, and the signals are delivered
// when the group thaws.
int signal_members(const process_tree *tree, int sig, int *reached)
{
	bool frozen = write_text(tree->group_fd, "cgroup.freeze", "1") == 0;
	if (frozen)
		frozen = wait_frozen(tree->group_fd);
	signalled_set set;
	set.count = 0;
	int found = 0;
	// Frozen, one listing holds every member; otherwise listings repeat until one finds no
	// one new, a bounded number of times for a group that forks faster than it is listed.
	constexpr int MAX_LISTINGS = 64;
	for (int pass = 0; pass < (frozen ? 1 : MAX_LISTINGS); pass++) {
		found = signal_members_once(tree, sig, &set, reached);
		if (found <= 0)
			break;
	}
	(void)write_text(tree->group_fd, "cgroup.freeze", "0");
	return found < 0 ? -1 : 0;
}

// What the last gentle signal of a sweep reached, still pinned. A process that the signal ends
// leaves its children to init, where the kill's own sweep from the root no longer finds them
// (unless we are the reaper): the kill reaches them through these pins.
int gently_signalled[MAX_SWEPT];
int gently_signalled_count;

void let_go_of_gently_signalled(bool kill_them)
{
	for (int i = 0; i < gently_signalled_count; i++) {
		if (kill_them)
			pidfd::send(gently_signalled[i], SIGKILL, 0);
		close(gently_signalled[i]);
	}
	gently_signalled_count = 0;
}

// A tree that could not be held whole is not signalled at all, only continued: signalling part
// of it would orphan the rest out of the kill's reach.
int signal_swept(const process_tree *tree, int sig, int *reached)
{
	swept *set = &SWEPT;
	start_set(set, tree);
	walk(set);
	bool whole = held_whole(set);
	let_go_of_gently_signalled(false);
	for (int i = 0; i < set->count; i++) {
		member m = set->members[i];
		if (whole && pidfd::send(m.fd, sig, 0) == 0)
			(*reached)++;
		pidfd::send(m.fd, SIGCONT, 0);
		if (m.fd == tree->root_fd)
			continue;
		if (whole)
			gently_signalled[gently_signalled_count++] = m.fd;
		else
			close(m.fd);
	}
	set->count = 0;
	if (whole)
		return 0;
	errno = set->failure != 0 ? set->failure : ENOSPC;
	return -1;
}

// A child of ours, other than keep, that has not ended: the sweep of a reaper reaches it.
bool live_child_besides(int keep)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(getpid()),
		 static_cast<int>(getpid()));
	int fd = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	char list[4096];
	ssize_t got = read(fd, list, sizeof list - 1);
	close(fd);
	list[got > 0 ? got : 0] = '\0';
	for (char *cursor = list; *cursor != '\0';) {
		char *end = nullptr;
		long child = strtol(cursor, &end, 10);
		if (end == cursor)
			break;
		cursor = end;
		stat_record record;
		if (child != keep && read_record(static_cast<int>(child), &record) == 0 &&
		    record.state != 'Z' && record.state != 'X')
			return true;
	}
	return false;
}

} // namespace

extern "C" int signal_process_tree(struct process_tree *tree, int sig, int *reached)
{
	*reached = 0;
	if (sig == SIGKILL) {
		errno = EINVAL;
		return -1;
	}
	int result = 0;
	if (tree->group_fd >= 0 && signal_members(tree, sig, reached) == -1)
		result = -1;
	if ((tree->group_fd < 0 || tree->sweep || result == -1) &&
	    signal_swept(tree, sig, reached) == -1)
		result = -1;
	return result;
}

extern "C" int process_tree_members(const struct process_tree *tree, int *pids, int room)
{
	if (tree->group_fd < 0)
		return 0;
	int fd = openat(tree->group_fd, "cgroup.procs", O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return 0;
	line_reader reader;
	reader.fd = fd;
	reader.start = reader.end = 0;
	char line[32];
	int found = 0;
	while (next_line(&reader, line, sizeof line)) {
		int pid = atoi(line);
		if (pid <= 1 || pid == static_cast<int>(getpid()))
			continue;
		if (found < room)
			pids[found] = pid;
		found++;
	}
	close(fd);
	return found;
}

extern "C" int process_tree_populated(const struct process_tree *tree)
{
	if (tree->group_fd >= 0 && !tree->sweep) {
		int fd = openat(tree->group_fd, "cgroup.events", O_RDONLY | O_CLOEXEC);
		if (fd == -1)
			return 1;
		char text[256];
		ssize_t n = read(fd, text, sizeof text - 1);
		close(fd);
		text[n > 0 ? n : 0] = '\0';
		return strstr(text, "populated 0") == nullptr;
	}
	if (tree->root_fd >= 0 && !ended(tree->root_fd))
		return 1;
	return tree->reaper && live_child_besides(tree->root.pid);
}
