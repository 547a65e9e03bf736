// The process tree for Linux.
//
//   control group  cgroup v2, from the cgroup2 mount in /proc/self/mountinfo and our own group
//                  in /proc/self/cgroup ("0::/path"). The tree's group is made under ours; a
//                  process joins it through cgroup.procs, the kill is cgroup.kill (Linux 5.14),
//                  and the close waits for "populated 0" in cgroup.events before rmdir. A
//                  group that cannot be made (no cgroup2 mount, read-only, no permission, no
//                  cgroup.kill) leaves the tree to the sweep.
//   sweep          every collected process is pinned by a pidfd and stopped with SIGSTOP
//                  through it, and its children are read from /proc/PID/task/TID/children. A
//                  fork under way when the stop arrives still ends, so passes repeat until one
//                  that began after every collected process had stopped finds nothing new
//                  (bounded, for a process that cannot stop); then SIGKILL goes through every
//                  pidfd. A child is taken only if its record still names the parent it was
//                  listed under while that parent is alive, so a recycled pid is never
//                  collected. With a reaper (PR_SET_CHILD_SUBREAPER) the sweep starts from our
//                  own children, which include the tree's orphans.
//   gentle signal  (signal_process_tree, before a kill) cgroup.kill sends SIGKILL alone, so
//                  the group is frozen (cgroup.freeze, Linux 5.2; waited for as the sweep
//                  waits), each member in cgroup.procs is pinned by a pidfd and read again
//                  through /proc/PID/cgroup before the signal, and the group is thawed; the
//                  sweep stops, collects and signals as for a kill, then sends SIGCONT, and
//                  keeps the root held.
//
// Not emulated: threads moved on their own (cgroup.threads), nested control groups made by
// the tree itself are killed with it but not removed by us, and a sweep holds at most
// MAX_SWEPT processes at a time (more are killed in rounds, which loses the children of a
// killed process to init where we are not the reaper).

#include "platform/linux/pidfd.h"
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace {

constexpr int PATH_SIZE = 512;
constexpr int LINE_SIZE = 1024;
constexpr int MAX_SWEPT = 1024;
constexpr int MAX_SWEEP_ROUNDS = 64;
constexpr int EMPTY_WAIT_MS = 5000;
constexpr int SETTLE_WAIT_MS = 200;
constexpr long SETTLE_PAUSE_NS = 50000;
constexpr int NAME_ATTEMPTS = 16;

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
		if (sscanf(line, "%*s %*s %*s %511s %511s", root, point) == 2) {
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

// Our own group, the path after "0::" in /proc/self/cgroup.
int find_own_group(char *path)
{
	line_reader reader;
	if (open_lines(&reader, "/proc/self/cgroup") == -1)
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

// The directory of our own group: the mount point, then our path with the mount's root taken
// off (a mount in a cgroup namespace shows only part of the hierarchy).
int open_own_group()
{
	char mount_point[PATH_SIZE];
	char mount_root[PATH_SIZE];
	char own[PATH_SIZE];
	if (find_cgroup2_mount(mount_point, mount_root) == -1 || find_own_group(own) == -1)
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

// Our pid alone does not tell trees apart: every private pid namespace has its own pid 3.
long long unique_number()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<long long>(now.tv_sec) * 1000000000ll + now.tv_nsec;
}

// A fresh group under ours, named after our pid and the time; a name taken already is passed
// over. The group is usable only if it can be killed as a whole.
int make_group(process_tree *tree)
{
	tree->parent_fd = above_standard(open_own_group());
	if (tree->parent_fd == -1)
		return -1;
	for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
		snprintf(tree->name, sizeof tree->name, "pidwarden.%d.%lld", static_cast<int>(getpid()),
			 unique_number() + attempt);
		if (mkdirat(tree->parent_fd, tree->name, 0755) == 0)
			break;
		if (errno != EEXIST || attempt == NAME_ATTEMPTS - 1) {
			int saved = errno;
			close(tree->parent_fd);
			tree->parent_fd = -1;
			errno = saved;
			return -1;
		}
	}
	tree->group_fd =
		above_standard(openat(tree->parent_fd, tree->name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (tree->group_fd == -1 || faccessat(tree->group_fd, "cgroup.kill", W_OK, 0) == -1) {
		int saved = errno;
		if (tree->group_fd != -1)
			close(tree->group_fd);
		tree->group_fd = -1;
		unlinkat(tree->parent_fd, tree->name, AT_REMOVEDIR);
		close(tree->parent_fd);
		tree->parent_fd = -1;
		errno = saved;
		return -1;
	}
	return 0;
}

// The three fields of /proc/PID/stat the sweep reads: state (3), parent (4) and threads (20).
struct stat_record {
	char state;
	int parent;
	int threads;
};

int read_record(int pid, stat_record *record)
{
	char path[32];
	snprintf(path, sizeof path, "/proc/%d/stat", pid);
	int fd = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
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

// What the sweep has collected: every process pinned, and stopped from the moment it is in.
struct swept {
	int count;
	int pids[MAX_SWEPT];
	int fds[MAX_SWEPT];
	int threads[MAX_SWEPT]; // a process of one thread has its children listed in one file
};

bool collected(const swept *set, int pid)
{
	for (int i = 0; i < set->count; i++)
		if (set->pids[i] == pid)
			return true;
	return false;
}

// A child listed under parent is taken once it is pinned, and only if its record still names
// that parent while the parent is alive: then the pid was the child's when it was pinned.
// Our own pid (a guardian is a child of the process it guards) is never taken.
int collect(swept *set, int pid, int parent, int parent_fd)
{
	if (pid == static_cast<int>(getpid()) || collected(set, pid))
		return 0;
	if (set->count == MAX_SWEPT) {
		errno = ENOSPC;
		return -1;
	}
	int pidfd = pidfd::open_on(pid);
	if (pidfd == -1)
		return 0;
	stat_record record;
	if (read_record(pid, &record) == -1 || record.parent != parent ||
	    (parent_fd >= 0 && ended(parent_fd))) {
		close(pidfd);
		return 0;
	}
	pidfd::send(pidfd, SIGSTOP, 0);
	set->pids[set->count] = pid;
	set->fds[set->count] = pidfd;
	set->threads[set->count] = record.threads;
	set->count++;
	return 1;
}

// Collects the children listed in file (under dir) of pid, read only from a parent alive after
// the read: an ended parent's pid may name another process by now. How many were new, or -1.
int collect_listed(swept *set, int dir, const char *file, int pid, int parent_fd)
{
	int fd = openat(dir, file, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return 0;
	char list[8192];
	ssize_t got = 0;
	ssize_t n;
	while (got < static_cast<ssize_t>(sizeof list) - 1 &&
	       (n = read(fd, list + got, sizeof list - 1 - static_cast<size_t>(got))) > 0)
		got += n;
	close(fd);
	if (got <= 0 || (parent_fd >= 0 && ended(parent_fd)))
		return 0;
	list[got] = '\0';
	int found = 0;
	for (char *cursor = list; found >= 0 && *cursor != '\0';) {
		char *end = nullptr;
		long child = strtol(cursor, &end, 10);
		if (end == cursor)
			break;
		cursor = end;
		int added = collect(set, static_cast<int>(child), pid, parent_fd);
		found = added < 0 ? -1 : found + added;
	}
	return found;
}

// Collects the children of every thread of pid; parent_fd pins pid (-1 for ourselves). A
// process known to have one thread has them in one file. How many were new, or -1 when the
// set is full.
int collect_children(swept *set, int pid, int parent_fd, int threads)
{
	char path[64];
	if (threads == 1) {
		snprintf(path, sizeof path, "/proc/%d/task/%d/children", pid, pid);
		return collect_listed(set, AT_FDCWD, path, pid, parent_fd);
	}
	snprintf(path, sizeof path, "/proc/%d/task", pid);
	int dir = openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir == -1)
		return 0;
	int found = 0;
	char entries[1024];
	long n;
	while (found >= 0 && (n = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
		for (long at = 0; found >= 0 && at < n;) {
			const char *entry = entries + at;
			unsigned short length;
			memcpy(&length, entry + 16, sizeof length);
			const char *name = entry + 19;
			at += length;
			if (name[0] < '0' || name[0] > '9')
				continue;
			char file[96];
			snprintf(file, sizeof file, "%s/children", name);
			int added = collect_listed(set, dir, file, pid, parent_fd);
			found = added < 0 ? -1 : found + added;
		}
	}
	close(dir);
	return found;
}

void kill_collected(swept *set, int keep_fd)
{
	for (int i = 0; i < set->count; i++) {
		pidfd::send(set->fds[i], SIGKILL, 0);
		if (set->fds[i] != keep_fd)
			close(set->fds[i]);
	}
	set->count = 0;
}

// One pass over ourselves (as reaper) and everything collected: how many were new, or -1 when
// the set filled up.
int pass(swept *set, const process_tree *tree)
{
	int found = 0;
	if (tree->reaper) {
		int added = collect_children(set, static_cast<int>(getpid()), -1, 0);
		if (added < 0)
			return -1;
		found += added;
	}
	for (int i = 0; i < set->count; i++) {
		int added = collect_children(set, set->pids[i], set->fds[i], set->threads[i]);
		if (added < 0)
			return -1;
		found += added;
	}
	return found;
}

// Stopped, ended, or in uninterruptible sleep, where it runs nothing of its own until it is
// woken (a vfork parent waits there for a child that the sweep has stopped): field 3 of its
// record. A fork that ended before the state was read has linked its child already.
bool settled(int pid)
{
	stat_record record;
	if (read_record(pid, &record) == -1)
		return true;
	char state = record.state;
	return state == 'T' || state == 't' || state == 'Z' || state == 'X' || state == 'x' ||
	       state == 'D';
}

// Waits (bounded from start) until every collected process has settled; one that has stays so,
// so each is looked at until it has, and then no more.
bool wait_settled(const swept *set, const struct timespec *start)
{
	for (int i = 0; i < set->count; i++) {
		while (!settled(set->pids[i])) {
			if (elapsed_ms(start) > SETTLE_WAIT_MS)
				return false;
			// The processes to stop need the processor more than we do.
			struct timespec pause = {0, SETTLE_PAUSE_NS};
			nanosleep(&pause, nullptr);
		}
	}
	return true;
}

// One round. A stop signal does not abort a fork already under way: the child is linked to its
// parent only as the fork ends, and the parent stops after that. So the walk ends only with a
// pass that began once every collected process had settled and found nothing new. Past the
// limit, what did not settle is collected once more and killed with the rest all the same.
// 0 when the walk ended, -1 when the set filled up first.
int walk(swept *set, const process_tree *tree)
{
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	bool stopped = false;
	bool last = false;
	for (;;) {
		int found = pass(set, tree);
		if (found < 0)
			return -1;
		if ((found == 0 && stopped) || last)
			return 0;
		stopped = wait_settled(set, &start);
		last = !stopped;
	}
}

int sweep(const process_tree *tree)
{
	swept set;
	for (int round = 0; round < MAX_SWEEP_ROUNDS; round++) {
		set.count = 0;
		if (tree->root_fd >= 0 && !ended(tree->root_fd)) {
			pidfd::send(tree->root_fd, SIGSTOP, 0);
			set.pids[0] = tree->root.pid;
			set.fds[0] = tree->root_fd;
			set.threads[0] = 0;
			set.count = 1;
		}
		int result = walk(&set, tree);
		kill_collected(&set, tree->root_fd);
		if (result == 0)
			return 0;
	}
	errno = ENOSPC;
	return -1;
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
	int own = fcntl(hold, F_DUPFD_CLOEXEC, 0);
	if (own == -1)
		return -1;
	let_go_of_root(tree);
	tree->root = *expected;
	tree->root_fd = own;
	if (tree->group_fd < 0)
		return 0;
	char text[16];
	snprintf(text, sizeof text, "%d", expected->pid);
	// The group takes a pid, not a pidfd: a process alive after the move was the one moved.
	// One that ended meanwhile may have left its pid to another, now in our group; the close
	// gives it back, and the sweep takes over from the root.
	if (write_text(tree->group_fd, "cgroup.procs", text) == -1 || ended(own))
		tree->sweep = 1;
	return 0;
}

extern "C" int kill_process_tree(struct process_tree *tree)
{
	int result = 0;
	if (tree->group_fd >= 0) {
		tree->killed = 1;
		if (write_text(tree->group_fd, "cgroup.kill", "1") == -1)
			result = -1;
	}
	if ((tree->group_fd < 0 || tree->sweep || result == -1) && sweep(tree) == -1)
		result = -1;
	let_go_of_gently_signalled(true);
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
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(getpid()),
		 static_cast<int>(getpid()));
	int saved = errno;
	int fd = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return 0;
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
		if (child != keep)
			waitpid(static_cast<pid_t>(child), nullptr, WNOHANG);
	}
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
	// one new.
	for (int pass = 0; pass < (frozen ? 1 : MAX_SWEEP_ROUNDS); pass++) {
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

// A tree too large for one set is not signalled at all, only continued: signalling part of it
// would orphan the rest out of the kill's reach.
int signal_swept(const process_tree *tree, int sig, int *reached)
{
	swept set;
	set.count = 0;
	if (tree->root_fd >= 0 && !ended(tree->root_fd)) {
		pidfd::send(tree->root_fd, SIGSTOP, 0);
		set.pids[0] = tree->root.pid;
		set.fds[0] = tree->root_fd;
		set.threads[0] = 0;
		set.count = 1;
	}
	int result = walk(&set, tree);
	let_go_of_gently_signalled(false);
	for (int i = 0; i < set.count; i++) {
		if (result == 0 && pidfd::send(set.fds[i], sig, 0) == 0)
			(*reached)++;
		pidfd::send(set.fds[i], SIGCONT, 0);
		if (set.fds[i] == tree->root_fd)
			continue;
		if (result == 0)
			gently_signalled[gently_signalled_count++] = set.fds[i];
		else
			close(set.fds[i]);
	}
	if (result == -1)
		errno = ENOSPC;
	return result;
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
