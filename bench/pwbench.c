// The measuring side of `make bench`. Each stage prints tab-separated result rows on standard
// output (bench/run.sh turns them into the table); latency samples go to files for the plot.
//
//   pwbench latency DIR ROUNDS   reaction to the owner's exit, tools interleaved round by round
//   pwbench startup ROUNDS       `true` bare and through each wrapper, interleaved
//   pwbench ready ROUNDS         watch mode's READY against a dynamic program's six bytes
//   pwbench resident SECONDS     memory of each waiting wrapper, and its wake-ups while idle
//   pwbench scale COUNT REPEATS  COUNT guarded processes under one owner, per tool
//   pwbench tree COUNT REPEATS   a tree of COUNT processes: a group kill, --tree's cgroup, its sweep
//   pwbench machine ROUNDS       the cost of a first-touched page, of fork and of vfork here
//
// Paths come from the environment: PW_BIN (the program), PW_VICTIM, PW_SIXBYTES, PW_TREEROOT,
// PW_MINWATCH (the minimal watcher) and PW_LAUNCHER (the exec-only launcher).
//
// Owners behave as real ones do: released, an owner stays idle for a random 1 to 50 ms
// (PW_OWNER_IDLE_MS sets the upper end; 0 releases it at once) before it stamps the clock and
// exits, so that whatever waits on it has long gone to sleep. Every tool of a round gets the
// same draw.
//
// The harness is a child subreaper: every process a round starts ends up as its descendant,
// and every round ends only once all of them are gone and reaped. Every wait has a deadline.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

#define MS 1000000LL
#define SEC 1000000000LL

static const char *pidwarden;
static const char *victim;
static const char *sixbytes;
static const char *treeroot;
static const char *minwatch;
static const char *launcher;
static int owner_idle_ms = 50;

// ---------------------------------------------------------------------------------------------
// Clock, descriptors, bounded reads

static int64_t now_ns(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (int64_t)t.tv_sec * SEC + t.tv_nsec;
}

static int ms_left(int64_t deadline)
{
	int64_t left = deadline - now_ns();
	if (left <= 0)
		return 0;
	return (int)((left + MS - 1) / MS);
}

static void die(const char *what)
{
	fprintf(stderr, "pwbench: %s: %s\n", what, strerror(errno));
	exit(1);
}

static int pidfd_open(pid_t pid)
{
	return (int)syscall(SYS_pidfd_open, pid, 0);
}

static void pidfd_kill(int fd)
{
	syscall(SYS_pidfd_send_signal, fd, SIGKILL, NULL, 0);
}

// True when fd became readable before the deadline.
static int readable_by(int fd, int64_t deadline)
{
	for (;;) {
		struct pollfd p = {fd, POLLIN, 0};
		int n = poll(&p, 1, ms_left(deadline));
		if (n > 0)
			return 1;
		if (n == 0)
			return 0;
		if (errno != EINTR)
			die("poll");
	}
}

struct line_reader {
	int fd;
	size_t length;
	char buffer[16384];
};

// The next line without its LF, or -1 at end of file, on error or when the deadline passes.
static int next_line(struct line_reader *r, char *out, size_t size, int64_t deadline)
{
	for (;;) {
		char *lf = memchr(r->buffer, '\n', r->length);
		if (lf != NULL) {
			size_t n = (size_t)(lf - r->buffer);
			if (n >= size)
				n = size - 1;
			memcpy(out, r->buffer, n);
			out[n] = '\0';
			size_t used = (size_t)(lf - r->buffer) + 1;
			memmove(r->buffer, r->buffer + used, r->length - used);
			r->length -= used;
			return 0;
		}
		if (r->length == sizeof r->buffer || !readable_by(r->fd, deadline))
			return -1;
		ssize_t n = read(r->fd, r->buffer + r->length, sizeof r->buffer - r->length);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return -1;
		r->length += (size_t)n;
	}
}

static int read_exact(int fd, char *out, size_t want, int64_t deadline)
{
	size_t got = 0;
	while (got < want) {
		if (!readable_by(fd, deadline))
			return -1;
		ssize_t n = read(fd, out + got, want - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return -1;
		got += (size_t)n;
	}
	return 0;
}

static void make_pipe(int ends[2], int cloexec)
{
	if (pipe2(ends, cloexec ? O_CLOEXEC : 0) == -1)
		die("pipe");
}

// ---------------------------------------------------------------------------------------------
// /proc readings

static int read_file(const char *path, char *out, size_t size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return -1;
	size_t got = 0;
	for (;;) {
		ssize_t n = read(fd, out + got, size - 1 - got);
		if (n > 0 && got + (size_t)n < size - 1) {
			got += (size_t)n;
			continue;
		}
		if (n > 0)
			got += (size_t)n;
		break;
	}
	close(fd);
	out[got] = '\0';
	return (int)got;
}

// Field 3 of /proc/PID/stat, or 0 when the process is gone.
static char state_of(pid_t pid)
{
	char path[64], text[1024];
	snprintf(path, sizeof path, "/proc/%d/stat", pid);
	if (read_file(path, text, sizeof text) <= 0)
		return 0;
	char *paren = strrchr(text, ')');
	return paren != NULL && paren[1] == ' ' ? paren[2] : 0;
}

// Waits until the process blocks (in its wait, for a wrapper), so that no round starts while
// a wrapper is still arming. A gap of no consequence for the latency, but it keeps rounds alike.
static int wait_blocked(pid_t pid, int64_t deadline)
{
	for (;;) {
		char s = state_of(pid);
		if (s == 'S')
			return 0;
		if (s == 0 || s == 'Z' || now_ns() > deadline)
			return -1;
		struct timespec pause_for = {0, 100000};
		nanosleep(&pause_for, NULL);
	}
}

// A "Key:   N kB" line of a /proc status-like file, in kB; -1 when absent.
static long kb_field(const char *path, const char *key)
{
	char text[8192];
	if (read_file(path, text, sizeof text) <= 0)
		return -1;
	size_t k = strlen(key);
	for (char *line = text; line != NULL && *line != '\0';) {
		if (strncmp(line, key, k) == 0 && line[k] == ':')
			return strtol(line + k + 1, NULL, 10);
		line = strchr(line, '\n');
		if (line != NULL)
			line++;
	}
	return -1;
}

static long status_kb(pid_t pid, const char *key)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/status", pid);
	return kb_field(path, key);
}

static long pss_kb(pid_t pid)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
	return kb_field(path, "Pss");
}

// Context switches (voluntary and not) and CPU ticks, its own and its reaped children's.
static int idle_counters(pid_t pid, long *switches, long *ticks)
{
	long voluntary = status_kb(pid, "voluntary_ctxt_switches");
	long forced = status_kb(pid, "nonvoluntary_ctxt_switches");
	char path[64], text[1024];
	snprintf(path, sizeof path, "/proc/%d/stat", pid);
	if (voluntary < 0 || forced < 0 || read_file(path, text, sizeof text) <= 0)
		return -1;
	char *cursor = strrchr(text, ')');
	if (cursor == NULL)
		return -1;
	long total = 0;
	cursor += 2;
	for (int field = 3; field <= 17 && cursor != NULL; field++) {
		if (field >= 14)
			total += strtol(cursor, NULL, 10);
		cursor = strchr(cursor, ' ');
		if (cursor != NULL)
			cursor++;
	}
	*switches = voluntary + forced;
	*ticks = total;
	return 0;
}

// ---------------------------------------------------------------------------------------------
// Cleaning up: every descendant ends up as our child (we are a subreaper) and is reaped here.

static void kill_children(void)
{
	char path[64], text[65536];
	snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)getpid());
	if (read_file(path, text, sizeof text) <= 0)
		return;
	for (char *cursor = text; *cursor != '\0';) {
		char *end;
		long pid = strtol(cursor, &end, 10);
		if (end == cursor)
			break;
		if (pid > 1)
			kill((pid_t)pid, SIGKILL);
		cursor = end;
	}
}

// Reaps every child; those still alive at the deadline are killed, and reaped in turn.
static int reap_all(int64_t deadline)
{
	int killed = 0;
	for (;;) {
		pid_t r = waitpid(-1, NULL, WNOHANG);
		if (r > 0)
			continue;
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return killed;
		if (now_ns() > deadline) {
			if (killed == 5) {
				fprintf(stderr, "pwbench: children that cannot be reaped\n");
				exit(1);
			}
			kill_children();
			killed++;
			deadline = now_ns() + SEC;
		}
		struct timespec pause_for = {0, 200000};
		nanosleep(&pause_for, NULL);
	}
}

// Waits, bounded, for a process (not necessarily a child) to end; kills it if it does not.
static int wait_gone(int pidfd, int64_t deadline)
{
	if (pidfd < 0)
		return 0;
	if (readable_by(pidfd, deadline))
		return 0;
	pidfd_kill(pidfd);
	readable_by(pidfd, now_ns() + 2 * SEC);
	return -1;
}

// ---------------------------------------------------------------------------------------------
// The tools, and an owner that sets one of them up around victims and then exits on request.

enum kind {
	PDEATHSIG, POLLING, MINIMAL, SUPERVISE, GUARD, WATCH, TINI, DUMB_INIT, TIMEOUT,
	TREE_GROUP, TREE_CGROUP, TREE_SWEEP
};

struct tool {
	const char *key;
	enum kind kind;
	int reacts; // ties the guarded process to its owner at all
};

static const struct tool TOOLS[] = {
	{"pdeathsig", PDEATHSIG, 1}, {"supervise", SUPERVISE, 1}, {"guard", GUARD, 1},
	{"watch", WATCH, 1},	     {"tini", TINI, 1},		  {"minimal", MINIMAL, 1},
	{"polling", POLLING, 1},
	{"dumb-init", DUMB_INIT, 0}, {"timeout", TIMEOUT, 0},
};
#define TOOL_COUNT (int)(sizeof TOOLS / sizeof TOOLS[0])

// The tree stage's own: one COMMAND whose COUNT children stay in its group, or leave it.
static const struct tool TREE_TOOLS[] = {
	{"tree-group", TREE_GROUP, 1}, {"tree-cgroup", TREE_CGROUP, 1}, {"tree-sweep", TREE_SWEEP, 1},
};

// Whether PATH holds an executable NAME (a name with a slash is taken as it is).
static int in_path(const char *name)
{
	if (strchr(name, '/') != NULL)
		return access(name, X_OK) == 0;
	const char *path = getenv("PATH");
	char candidate[4096];
	while (path != NULL && *path != '\0') {
		const char *end = strchr(path, ':');
		size_t n = end != NULL ? (size_t)(end - path) : strlen(path);
		snprintf(candidate, sizeof candidate, "%.*s/%s", (int)n, path, name);
		if (access(candidate, X_OK) == 0)
			return 1;
		path = end != NULL ? end + 1 : NULL;
	}
	return 0;
}

// A peer that is not installed is left out; its rows then read "absent".
static int available(const struct tool *t)
{
	switch (t->kind) {
	case PDEATHSIG:
		return in_path("setpriv");
	case TINI:
		return in_path("tini");
	case DUMB_INIT:
		return in_path("dumb-init");
	case TIMEOUT:
		return in_path("timeout");
	case POLLING:
		return in_path("sh") && in_path("sleep");
	case MINIMAL:
	case SUPERVISE:
	case GUARD:
	case WATCH:
	case TREE_GROUP:
	case TREE_CGROUP:
	case TREE_SWEEP:
		return 1;
	}
	return 0;
}

// PW_TOOLS, a list of keys separated by blanks, narrows the latency and scale stages to those
// tools (for tracing one of them); unset, every tool runs.
static int chosen(const struct tool *t)
{
	const char *list = getenv("PW_TOOLS");
	if (list == NULL || *list == '\0')
		return 1;
	size_t k = strlen(t->key);
	for (const char *p = strstr(list, t->key); p != NULL; p = strstr(p + 1, t->key))
		if ((p == list || p[-1] == ' ') && (p[k] == '\0' || p[k] == ' '))
			return 1;
	return 0;
}

static const struct tool *tool_named(const char *key)
{
	for (int i = 0; i < TOOL_COUNT; i++)
		if (strcmp(TOOLS[i].key, key) == 0)
			return &TOOLS[i];
	return NULL;
}

// Spawned, not forked: an owner starts hundreds of processes, and copying its memory for each
// would slow the setting up, not the measured moments. SIGPIPE goes back to its default.
static pid_t spawn(char *const argv[], int in_fd, int out_fd, int own_group)
{
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	if (in_fd >= 0)
		posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
	if (out_fd >= 0)
		posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
	posix_spawnattr_t attributes;
	posix_spawnattr_init(&attributes);
	sigset_t defaults;
	sigemptyset(&defaults);
	sigaddset(&defaults, SIGPIPE);
	sigaddset(&defaults, SIGCHLD);
	posix_spawnattr_setsigdefault(&attributes, &defaults);
	short flags = POSIX_SPAWN_SETSIGDEF;
	if (own_group) {
		posix_spawnattr_setpgroup(&attributes, 0);
		flags |= POSIX_SPAWN_SETPGROUP;
	}
	posix_spawnattr_setflags(&attributes, flags);
	pid_t pid = -1;
	int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attributes);
	return error == 0 ? pid : -1;
}

struct owner_setup {
	const struct tool *tool;
	int count;	  // guarded processes under this owner
	int go_fd;	  // one byte, then the owner stamps the clock and exits
	int report_fd;	  // "VICTIM WRAPPER" lines, then "END"
	int control_fd;	  // watch mode's standard input, whose write end the harness holds
	int64_t *stamp;	  // shared with the harness: the owner's last act before _exit
};

// The guardian of guard-parent mode is the one child of the process it guards.
static pid_t only_child(pid_t pid)
{
	char path[96], text[256];
	snprintf(path, sizeof path, "/proc/%d/task/%d/children", pid, pid);
	if (read_file(path, text, sizeof text) <= 0)
		return 0;
	return (pid_t)strtol(text, NULL, 10);
}

static pid_t launch_around_victim(const struct owner_setup *s, const char *fd_text)
{
	char *v = (char *)victim;
	char *fd = (char *)fd_text;
	char *pw = (char *)pidwarden;
	switch (s->tool->kind) {
	case PDEATHSIG: {
		char *argv[] = {"setpriv", "--pdeathsig", "KILL", v, fd, NULL};
		return spawn(argv, -1, -1, 0);
	}
	case SUPERVISE: {
		char *argv[] = {pw, "--supervise", "1", "--", v, fd, NULL};
		return spawn(argv, -1, -1, 0);
	}
	case GUARD: {
		char *argv[] = {pw, "--guard-parent", "--", v, fd, NULL};
		return spawn(argv, -1, -1, 1);
	}
	case TINI: {
		char *argv[] = {"tini", "-s", "-p", "SIGTERM", "--", v, fd, NULL};
		return spawn(argv, -1, -1, 0);
	}
	case DUMB_INIT: {
		char *argv[] = {"dumb-init", v, fd, NULL};
		return spawn(argv, -1, -1, 0);
	}
	case TIMEOUT: {
		char *argv[] = {"timeout", "1000", v, fd, NULL};
		return spawn(argv, -1, -1, 0);
	}
	case TREE_GROUP: {
		char count[16];
		snprintf(count, sizeof count, "%d", s->count);
		char *argv[] = {pw, "--supervise", "1", "--", (char *)treeroot, fd, count, "group", NULL};
		return spawn(argv, -1, -1, 0);
	}
	case TREE_CGROUP:
	case TREE_SWEEP: {
		char count[16];
		snprintf(count, sizeof count, "%d", s->count);
		char *argv[] = {pw, "--tree", "--supervise", "1", "--", (char *)treeroot, fd, count,
				"setsid", NULL};
		return spawn(argv, -1, -1, 0);
	}
	case WATCH:
	case POLLING:
	case MINIMAL: {
		// The victim first: the watcher is told its pid (and, minimal, kills its group).
		char *argv[] = {v, fd, NULL};
		return spawn(argv, -1, -1, s->tool->kind == MINIMAL);
	}
	}
	return -1;
}

// Watch mode and the polling watcher run beside the owner and its child, the victim.
static pid_t launch_watcher(const struct owner_setup *s, pid_t victim_pid, int64_t deadline)
{
	char owner_text[16], victim_text[16];
	snprintf(owner_text, sizeof owner_text, "%d", (int)getpid());
	snprintf(victim_text, sizeof victim_text, "%d", (int)victim_pid);
	if (s->tool->kind == POLLING) {
		char *argv[] = {"sh", "-c",
				"while kill -0 \"$1\" 2>/dev/null; do sleep 0.05; done; kill -9 \"$2\"",
				"sh", owner_text, victim_text, NULL};
		return spawn(argv, -1, -1, 0);
	}
	if (s->tool->kind == MINIMAL) {
		// Armed once it blocks in its poll, which the harness waits for.
		char *argv[] = {(char *)minwatch, owner_text, victim_text, NULL};
		return spawn(argv, -1, -1, 0);
	}
	int ready[2];
	make_pipe(ready, 1);
	char *argv[] = {(char *)pidwarden, "--watch", owner_text, victim_text, NULL};
	pid_t monitor = spawn(argv, s->control_fd, ready[1], 0);
	close(ready[1]);
	char token[6];
	int ok = read_exact(ready[0], token, sizeof token, deadline) == 0 &&
		 memcmp(token, "READY\n", 6) == 0;
	close(ready[0]);
	return ok ? monitor : -1;
}

// The cgroup2 file system made read-only in a mount namespace of the owner's own, which the
// program it starts inherits: no control group can be made there, so --tree sweeps.
static int make_cgroups_read_only(void)
{
	char text[65536];
	if (read_file("/proc/self/mountinfo", text, sizeof text) <= 0)
		return -1;
	char point[512] = "";
	for (char *line = strtok(text, "\n"); line != NULL; line = strtok(NULL, "\n")) {
		char *separator = strstr(line, " - cgroup2 ");
		if (separator != NULL && sscanf(line, "%*s %*s %*s %*s %511s", point) == 1)
			break;
		point[0] = '\0';
	}
	if (point[0] == '\0' || unshare(CLONE_NEWNS) != 0 ||
	    mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0)
		return -1;
	return mount(NULL, point, NULL, MS_REMOUNT | MS_BIND | MS_RDONLY, NULL);
}

static void report(int fd, const char *line)
{
	size_t n = strlen(line);
	if (write(fd, line, n) != (ssize_t)n)
		_exit(1);
}

_Noreturn static void run_owner(const struct owner_setup *s)
{
	int64_t deadline = now_ns() + 30 * SEC;
	// The victims' reports share one pipe; each line is far below PIPE_BUF, so none tear.
	int victims[2];
	make_pipe(victims, 0);
	fcntl(victims[0], F_SETFD, FD_CLOEXEC);
	char fd_text[16];
	snprintf(fd_text, sizeof fd_text, "%d", victims[1]);

	int watcher_after = s->tool->kind == WATCH || s->tool->kind == POLLING ||
			    s->tool->kind == MINIMAL;
	int tree = s->tool->kind == TREE_GROUP || s->tool->kind == TREE_CGROUP ||
		   s->tool->kind == TREE_SWEEP;
	if (s->tool->kind == TREE_SWEEP && make_cgroups_read_only() != 0)
		_exit(1);
	for (int i = 0; i < (tree ? 1 : s->count); i++)
		if (launch_around_victim(s, fd_text) < 0)
			_exit(1);
	close(victims[1]);

	struct line_reader *reader = calloc(1, sizeof *reader);
	reader->fd = victims[0];
	for (int i = 0; i < s->count; i++) {
		char line[64];
		int v = 0, parent = 0;
		if (next_line(reader, line, sizeof line, deadline) == -1 ||
		    sscanf(line, "%d %d", &v, &parent) != 2)
			_exit(1);
		pid_t wrapper = parent == getpid() || tree ? 0 : parent;
		if (s->tool->kind == GUARD)
			wrapper = only_child(v);
		if (watcher_after && (wrapper = launch_watcher(s, v, deadline)) <= 0)
			_exit(1);
		char out[64];
		snprintf(out, sizeof out, "%d %d\n", v, (int)wrapper);
		report(s->report_fd, out);
	}
	report(s->report_fd, "END\n");
	// Released with the time to stay idle, then the clock stamped last before the exit.
	int32_t idle_us = 0;
	if (read(s->go_fd, &idle_us, sizeof idle_us) != (ssize_t)sizeof idle_us)
		_exit(1);
	struct timespec idle = {idle_us / 1000000, (long)(idle_us % 1000000) * 1000};
	while (nanosleep(&idle, &idle) == -1 && errno == EINTR)
		;
	*s->stamp = now_ns();
	_exit(0);
}

struct owner {
	pid_t pid;
	int pidfd;
	int go_fd;
	int control_fd;
	int64_t *stamp;
	int count;
	pid_t *victims;
	pid_t *wrappers;
	// Opened as soon as each pid is known and alive, so no later reuse of a pid can mislead.
	int *victim_fds;
	int *wrapper_fds;
};

static int64_t *shared_stamp(void)
{
	int64_t *p = mmap(NULL, sizeof *p, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
			  -1, 0);
	if (p == MAP_FAILED)
		die("mmap");
	return p;
}

// Starts an owner with COUNT victims under TOOL and waits until every wrapper is blocked.
static int start_owner(struct owner *o, const struct tool *tool, int count)
{
	memset(o, 0, sizeof *o);
	int go[2], rep[2], control[2];
	make_pipe(go, 1);
	make_pipe(rep, 1);
	make_pipe(control, 1);
	o->stamp = shared_stamp();
	*o->stamp = 0;
	o->count = count;
	o->victims = calloc((size_t)count, sizeof(pid_t));
	o->wrappers = calloc((size_t)count, sizeof(pid_t));
	o->victim_fds = malloc((size_t)count * sizeof(int));
	o->wrapper_fds = malloc((size_t)count * sizeof(int));
	for (int i = 0; i < count; i++)
		o->victim_fds[i] = o->wrapper_fds[i] = -1;
	o->pid = fork();
	if (o->pid == 0) {
		signal(SIGPIPE, SIG_DFL);
		signal(SIGCHLD, SIG_DFL);
		close(go[1]);
		close(rep[0]);
		close(control[1]);
		struct owner_setup s = {tool, count, go[0], rep[1], control[0], o->stamp};
		run_owner(&s);
	}
	close(go[0]);
	close(rep[1]);
	close(control[0]);
	o->go_fd = go[1];
	o->control_fd = control[1];
	o->pidfd = pidfd_open(o->pid);

	int64_t deadline = now_ns() + 60 * SEC;
	struct line_reader *reader = calloc(1, sizeof *reader);
	reader->fd = rep[0];
	int n = 0, ok = 0;
	char line[64];
	while (next_line(reader, line, sizeof line, deadline) == 0) {
		if (strcmp(line, "END") == 0) {
			ok = n == count;
			break;
		}
		int v = 0, w = 0;
		if (n == count || sscanf(line, "%d %d", &v, &w) != 2)
			break;
		o->victims[n] = v;
		o->wrappers[n] = w;
		o->victim_fds[n] = pidfd_open(v);
		o->wrapper_fds[n] = w > 0 ? pidfd_open(w) : -1;
		if (o->victim_fds[n] < 0 || (w > 0 && o->wrapper_fds[n] < 0))
			break;
		n++;
	}
	free(reader);
	close(rep[0]);
	if (!ok)
		return -1;
	for (int i = 0; i < count; i++)
		if (wait_blocked(o->victims[i], deadline) == -1 ||
		    (o->wrappers[i] > 0 && wait_blocked(o->wrappers[i], deadline) == -1))
			return -1;
	return 0;
}

// Everything the owner left: watch mode's input closed, every victim and wrapper gone (killed
// if it outlived the deadline), every process reaped.
static void end_owner(struct owner *o)
{
	if (o->control_fd >= 0)
		close(o->control_fd);
	if (o->go_fd >= 0)
		close(o->go_fd);
	int64_t deadline = now_ns() + 3 * SEC;
	for (int i = 0; i < o->count; i++) {
		int fds[2] = {o->victim_fds[i], o->wrapper_fds[i]};
		for (int k = 0; k < 2; k++) {
			if (fds[k] < 0)
				continue;
			wait_gone(fds[k], deadline);
			close(fds[k]);
		}
	}
	if (o->pidfd >= 0) {
		pidfd_kill(o->pidfd);
		close(o->pidfd);
	}
	reap_all(now_ns() + 3 * SEC);
	munmap(o->stamp, sizeof *o->stamp);
	free(o->victims);
	free(o->wrappers);
	free(o->victim_fds);
	free(o->wrapper_fds);
}

// IDLE_US: how long the owner stays idle before it exits.
static void release_owner(struct owner *o, int32_t idle_us)
{
	if (write(o->go_fd, &idle_us, sizeof idle_us) != (ssize_t)sizeof idle_us)
		die("go");
	close(o->go_fd);
	o->go_fd = -1;
}

// The time at which the last of the victims was seen dead, or -1 past the deadline.
// An epoll set, so that each wake-up costs the observer the deaths it reports and not a scan
// of every victim: with hundreds of them, poll() would load the machine it measures.
static int64_t watch_victims_die(struct owner *o, int64_t deadline)
{
	int count = o->count;
	int ep = epoll_create1(EPOLL_CLOEXEC);
	if (ep == -1)
		die("epoll_create1");
	int left = 0;
	for (int i = 0; i < count; i++) {
		struct epoll_event e = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
		if (o->victim_fds[i] < 0)
			continue;
		if (epoll_ctl(ep, EPOLL_CTL_ADD, o->victim_fds[i], &e) == -1)
			die("epoll_ctl");
		left++;
	}
	int64_t last = -1;
	struct epoll_event ready[64];
	while (left > 0) {
		int n = epoll_wait(ep, ready, 64, ms_left(deadline));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		int64_t t = now_ns();
		for (int k = 0; k < n; k++) {
			epoll_ctl(ep, EPOLL_CTL_DEL, o->victim_fds[ready[k].data.u32], NULL);
			left--;
			last = t;
		}
	}
	close(ep);
	return left == 0 ? last : -1;
}

// ---------------------------------------------------------------------------------------------
// Statistics

static int compare_i64(const void *a, const void *b)
{
	int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
	return x < y ? -1 : x > y;
}

// Nearest rank on sorted values.
static int64_t percentile(const int64_t *sorted, int n, int pct)
{
	if (n == 0)
		return -1;
	int rank = (pct * n + 99) / 100;
	if (rank < 1)
		rank = 1;
	return sorted[rank - 1];
}

static uint64_t rng_state = 88172645463325252ull;

static unsigned next_random(void)
{
	rng_state ^= rng_state << 13;
	rng_state ^= rng_state >> 7;
	rng_state ^= rng_state << 17;
	return (unsigned)(rng_state >> 32);
}

static void shuffle(int *order, int n)
{
	for (int i = n - 1; i > 0; i--) {
		int j = (int)(next_random() % (unsigned)(i + 1));
		int t = order[i];
		order[i] = order[j];
		order[j] = t;
	}
}

// One draw for a round: 1 to PW_OWNER_IDLE_MS milliseconds, in microseconds; 0 when it is 0.
static int32_t draw_idle_us(void)
{
	if (owner_idle_ms <= 0)
		return 0;
	return 1000 + (int32_t)(next_random() % (unsigned)((owner_idle_ms - 1) * 1000 + 1));
}

static void write_samples(const char *dir, const char *key, int64_t *sorted, int n)
{
	char path[512];
	snprintf(path, sizeof path, "%s/latency-%s.dat", dir, key);
	FILE *f = fopen(path, "w");
	if (f == NULL)
		die(path);
	// Microseconds and the fraction of rounds at or below them: the distribution's CDF.
	for (int i = 0; i < n; i++)
		fprintf(f, "%.1f %.4f\n", (double)sorted[i] / 1000.0, (double)(i + 1) / n);
	fclose(f);
}

static void print_percentiles(const char *stage, const char *key, int64_t *v, int n, int failed)
{
	qsort(v, (size_t)n, sizeof *v, compare_i64);
	printf("%s\t%s\t%d\t%.1f\t%.1f\t%.1f\t%d\n", stage, key, n, percentile(v, n, 50) / 1000.0,
	       percentile(v, n, 90) / 1000.0, percentile(v, n, 99) / 1000.0, failed);
	fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// Stages

// One owner, one victim, one tool: the owner stamps the clock and exits, an observer holding
// a pidfd on the victim stamps its death.
static int64_t latency_round(const struct tool *tool, int32_t idle_us)
{
	struct owner o;
	int64_t result = -1;
	if (start_owner(&o, tool, 1) == 0) {
		release_owner(&o, idle_us);
		int64_t dead = watch_victims_die(&o, now_ns() + 5 * SEC);
		if (dead > 0 && *o.stamp > 0)
			result = dead - *o.stamp;
	}
	end_owner(&o);
	return result;
}

static int stage_latency(const char *dir, int rounds)
{
	int reacting[TOOL_COUNT], n = 0;
	for (int i = 0; i < TOOL_COUNT; i++)
		if (TOOLS[i].reacts && available(&TOOLS[i]) && chosen(&TOOLS[i]))
			reacting[n++] = i;
	int64_t *samples[TOOL_COUNT];
	int count[TOOL_COUNT] = {0}, failed[TOOL_COUNT] = {0};
	for (int i = 0; i < TOOL_COUNT; i++)
		samples[i] = calloc((size_t)rounds, sizeof(int64_t));
	// A few unrecorded rounds first, so that caches and the page cache are warm for all.
	for (int r = -3; r < rounds; r++) {
		shuffle(reacting, n);
		int32_t idle_us = draw_idle_us();
		for (int k = 0; k < n; k++) {
			int t = reacting[k];
			int64_t v = latency_round(&TOOLS[t], idle_us);
			if (r < 0)
				continue;
			if (v < 0)
				failed[t]++;
			else
				samples[t][count[t]++] = v;
		}
	}
	for (int i = 0; i < TOOL_COUNT; i++) {
		if (!TOOLS[i].reacts || !available(&TOOLS[i]) || !chosen(&TOOLS[i]))
			continue;
		print_percentiles("latency", TOOLS[i].key, samples[i], count[i], failed[i]);
		write_samples(dir, TOOLS[i].key, samples[i], count[i]);
	}
	return 0;
}

// Waits, bounded, for our child to end and reaps it; -1 (and killed) past the deadline.
static int wait_child(pid_t pid, int64_t deadline)
{
	int fd = pidfd_open(pid);
	int gone = wait_gone(fd, deadline);
	if (fd >= 0)
		close(fd);
	int status = 0;
	while (waitpid(pid, &status, 0) == -1 && errno == EINTR)
		;
	return gone == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct command {
	const char *key;
	char *argv[8];
};

static int stage_startup(int rounds)
{
	char *pw = (char *)pidwarden;
	struct command commands[] = {
		{"true", {"true", NULL}},
		{"supervise", {pw, "--supervise", "1", "--", "true", NULL}},
		{"setsid", {"setsid", "-w", "true", NULL}},
		// The least an in-place launcher can cost: a static program that only executes.
		{"launcher", {(char *)launcher, "true", NULL}},
		{"setsid-launcher", {"setsid", "-w", (char *)launcher, "true", NULL}},
		{"guard", {"setsid", "-w", pw, "--guard-parent", "--", "true", NULL}},
		// The guard-parent path without its fork and guardian: what the exec of the
		// program and its own start cost in front of `true`.
		{"setsid-supervise", {"setsid", "-w", pw, "--supervise", "1", "--", "true", NULL}},
		{"pdeathsig", {"setpriv", "--pdeathsig", "KILL", "true", NULL}},
		{"timeout", {"timeout", "100", "true", NULL}},
		{"tini", {"tini", "-s", "--", "true", NULL}},
		{"dumb-init", {"dumb-init", "true", NULL}},
	};
	enum { N = sizeof commands / sizeof commands[0] };
	int64_t *samples[N];
	int count[N] = {0}, failed[N] = {0}, order[N], present = 0;
	for (int i = 0; i < N; i++) {
		samples[i] = calloc((size_t)rounds, sizeof(int64_t));
		if (in_path(commands[i].argv[0]))
			order[present++] = i;
	}
	for (int r = -10; r < rounds; r++) {
		shuffle(order, present);
		for (int k = 0; k < present; k++) {
			int c = order[k];
			int64_t t0 = now_ns();
			pid_t pid = spawn(commands[c].argv, -1, -1, 0);
			int status = pid > 0 ? wait_child(pid, now_ns() + 5 * SEC) : -1;
			int64_t t1 = now_ns();
			// The guardian of guard-parent mode outlives `true` by a moment: it is ours
			// (we are a subreaper) and is reaped before the next command starts.
			reap_all(now_ns() + 2 * SEC);
			if (r < 0)
				continue;
			if (status != 0)
				failed[c]++;
			else
				samples[c][count[c]++] = t1 - t0;
		}
	}
	for (int k = 0; k < present; k++) {
		int i = order[k];
		print_percentiles("startup", commands[i].key, samples[i], count[i], failed[i]);
	}
	return 0;
}

// From spawn to six bytes read: watch mode's READY, against a dynamically linked program that
// prints six bytes. We are the owner; our child, the victim, is the controller.
static int stage_ready(int rounds)
{
	int vp[2];
	make_pipe(vp, 0);
	fcntl(vp[0], F_SETFD, FD_CLOEXEC);
	char fd_text[16];
	snprintf(fd_text, sizeof fd_text, "%d", vp[1]);
	char *victim_argv[] = {(char *)victim, fd_text, NULL};
	pid_t controller = spawn(victim_argv, -1, -1, 0);
	close(vp[1]);
	char line[64];
	struct line_reader reader = {.fd = vp[0]};
	if (controller <= 0 || next_line(&reader, line, sizeof line, now_ns() + 5 * SEC) == -1)
		die("controller");
	close(vp[0]);

	char owner_text[16], controller_text[16];
	snprintf(owner_text, sizeof owner_text, "%d", (int)getpid());
	snprintf(controller_text, sizeof controller_text, "%d", (int)controller);
	char *watch_argv[] = {(char *)pidwarden, "--watch", owner_text, controller_text, NULL};
	char *six_argv[] = {(char *)sixbytes, NULL};
	char *const *argvs[2] = {watch_argv, six_argv};
	const char *keys[2] = {"watch-ready", "six-bytes"};

	int64_t *samples[2] = {calloc((size_t)rounds, sizeof(int64_t)),
			       calloc((size_t)rounds, sizeof(int64_t))};
	int count[2] = {0}, failed[2] = {0}, order[2] = {0, 1};
	for (int r = -10; r < rounds; r++) {
		shuffle(order, 2);
		for (int k = 0; k < 2; k++) {
			int c = order[k];
			int in[2], out[2];
			make_pipe(in, 1);
			make_pipe(out, 1);
			int64_t t0 = now_ns();
			pid_t pid = spawn(argvs[c], c == 0 ? in[0] : -1, out[1], 0);
			close(out[1]);
			char token[6];
			int ok = pid > 0 && read_exact(out[0], token, 6, now_ns() + 5 * SEC) == 0 &&
				 memcmp(token, "READY\n", 6) == 0;
			int64_t t1 = now_ns();
			// An orderly end of the monitor, which leaves the controller alone.
			if (write(in[1], "CLOSING\n", 8) != 8)
				ok = 0;
			close(in[0]);
			close(in[1]);
			close(out[0]);
			if (pid > 0 && wait_child(pid, now_ns() + 5 * SEC) != 0)
				ok = 0;
			if (r < 0)
				continue;
			if (!ok)
				failed[c]++;
			else
				samples[c][count[c]++] = t1 - t0;
		}
	}
	for (int c = 0; c < 2; c++)
		print_percentiles("ready", keys[c], samples[c], count[c], failed[c]);
	kill(controller, SIGKILL);
	reap_all(now_ns() + 3 * SEC);
	return 0;
}

// Every tool waits at once around its victim; memory first, then SECONDS of idling.
static int stage_resident(int seconds)
{
	struct owner owners[TOOL_COUNT];
	int started[TOOL_COUNT] = {0};
	long before_switches[TOOL_COUNT], before_ticks[TOOL_COUNT];
	for (int i = 0; i < TOOL_COUNT; i++)
		started[i] = available(&TOOLS[i]) && start_owner(&owners[i], &TOOLS[i], 1) == 0;
	for (int i = 0; i < TOOL_COUNT; i++) {
		pid_t w = owners[i].wrappers[0];
		if (!started[i] || w <= 0 || idle_counters(w, &before_switches[i], &before_ticks[i]))
			before_switches[i] = -1;
	}
	struct timespec idle = {seconds, 0};
	while (nanosleep(&idle, &idle) == -1 && errno == EINTR)
		;
	for (int i = 0; i < TOOL_COUNT; i++) {
		pid_t w = owners[i].wrappers[0];
		long switches = -1, ticks = -1;
		if (started[i] && w > 0 && before_switches[i] >= 0 &&
		    idle_counters(w, &switches, &ticks) == 0) {
			switches -= before_switches[i];
			ticks -= before_ticks[i];
		}
		long hwm = -1, rss = -1, pss = -1;
		if (started[i] && w > 0) {
			hwm = status_kb(w, "VmHWM");
			rss = status_kb(w, "VmRSS");
			pss = pss_kb(w);
		}
		printf("resident\t%s\t%d\t%ld\t%ld\t%ld\t%ld\t%ld\n", TOOLS[i].key, started[i], hwm,
		       rss, pss, switches, ticks);
	}
	fflush(stdout);
	for (int i = 0; i < TOOL_COUNT; i++) {
		if (!started[i])
			continue;
		release_owner(&owners[i], 0);
		// Tools that do not react to their owner keep their victim; it is killed here.
		if (!TOOLS[i].reacts)
			for (int k = 0; k < 2; k++) {
				int fd = k == 0 ? owners[i].victim_fds[0] : owners[i].wrapper_fds[0];
				if (fd >= 0)
					pidfd_kill(fd);
			}
	}
	for (int i = 0; i < TOOL_COUNT; i++)
		if (available(&TOOLS[i]))
			end_owner(&owners[i]);
	return 0;
}

static int stage_scale(int count, int repeats)
{
	const char *keys[] = {"pdeathsig", "supervise", "tini"};
	enum { N = 3 };
	int64_t *times[N];
	int64_t *pss[N];
	int done[N] = {0}, failed[N] = {0}, order[N] = {0, 1, 2};
	for (int i = 0; i < N; i++) {
		times[i] = calloc((size_t)repeats, sizeof(int64_t));
		pss[i] = calloc((size_t)repeats, sizeof(int64_t));
	}
	for (int r = 0; r < repeats; r++) {
		shuffle(order, N);
		int32_t idle_us = draw_idle_us();
		for (int k = 0; k < N; k++) {
			int t = order[k];
			if (!available(tool_named(keys[t])) || !chosen(tool_named(keys[t])))
				continue;
			struct owner o;
			int ok = start_owner(&o, tool_named(keys[t]), count) == 0;
			long sum = 0;
			for (int i = 0; ok && i < count; i++) {
				if (o.wrappers[i] <= 0)
					continue;
				long kb = pss_kb(o.wrappers[i]);
				if (kb < 0)
					ok = 0;
				sum += kb;
			}
			int64_t dead = -1;
			if (ok) {
				release_owner(&o, idle_us);
				dead = watch_victims_die(&o, now_ns() + 20 * SEC);
			}
			if (dead > 0 && *o.stamp > 0) {
				times[t][done[t]] = dead - *o.stamp;
				pss[t][done[t]] = sum;
				done[t]++;
			} else {
				failed[t]++;
			}
			end_owner(&o);
		}
	}
	for (int i = 0; i < N; i++) {
		if (done[i] + failed[i] == 0)
			continue;
		qsort(times[i], (size_t)done[i], sizeof(int64_t), compare_i64);
		qsort(pss[i], (size_t)done[i], sizeof(int64_t), compare_i64);
		printf("scale\t%s\t%d\t%d\t%.1f\t%.1f\t%.1f\t%lld\t%d\n", keys[i], count, done[i],
		       percentile(times[i], done[i], 50) / 1e6, times[i][0] / 1e6,
		       done[i] ? times[i][done[i] - 1] / 1e6 : -1.0,
		       (long long)percentile(pss[i], done[i], 50), failed[i]);
	}
	fflush(stdout);
	return 0;
}

// --tree against a group kill: COUNT processes under one COMMAND, all in its group (the group
// kill) or each in a session of its own (--tree, with a control group and with the sweep); the
// time from the owner's exit until the last of them is dead, over REPEATS interleaved rounds.
static int stage_tree(int count, int repeats)
{
	enum { N = 3 };
	int64_t *times[N];
	int done[N] = {0}, failed[N] = {0}, order[N] = {0, 1, 2};
	for (int i = 0; i < N; i++)
		times[i] = calloc((size_t)repeats, sizeof(int64_t));
	for (int r = 0; r < repeats; r++) {
		shuffle(order, N);
		int32_t idle_us = draw_idle_us();
		for (int k = 0; k < N; k++) {
			int t = order[k];
			struct owner o;
			int64_t dead = -1;
			if (start_owner(&o, &TREE_TOOLS[t], count) == 0) {
				release_owner(&o, idle_us);
				dead = watch_victims_die(&o, now_ns() + 20 * SEC);
			}
			if (dead > 0 && *o.stamp > 0)
				times[t][done[t]++] = dead - *o.stamp;
			else
				failed[t]++;
			end_owner(&o);
		}
	}
	for (int i = 0; i < N; i++) {
		qsort(times[i], (size_t)done[i], sizeof(int64_t), compare_i64);
		printf("tree\t%s\t%d\t%d\t%.2f\t%.2f\t%.2f\t%d\n", TREE_TOOLS[i].key, count, done[i],
		       done[i] ? percentile(times[i], done[i], 50) / 1e6 : -1.0,
		       done[i] ? times[i][0] / 1e6 : -1.0,
		       done[i] ? times[i][done[i] - 1] / 1e6 : -1.0, failed[i]);
	}
	fflush(stdout);
	return 0;
}

// What this machine charges for the two things that decide start-up figures here: a page
// touched for the first time, and a fork (whose copied pages the exec throws away) against a
// vfork. Medians of interleaved rounds, microseconds.
static int stage_machine(int rounds)
{
	enum { PAGES = 512 };
	int64_t *fault = calloc((size_t)rounds, sizeof(int64_t));
	int64_t *forked = calloc((size_t)rounds, sizeof(int64_t));
	int64_t *vforked = calloc((size_t)rounds, sizeof(int64_t));
	for (int r = 0; r < rounds; r++) {
		char *p = mmap(NULL, PAGES * 4096L, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			die("mmap");
		int64_t t0 = now_ns();
		for (int i = 0; i < PAGES; i++)
			p[i * 4096L] = 1;
		fault[r] = (now_ns() - t0) / PAGES;
		munmap(p, PAGES * 4096L);

		t0 = now_ns();
		pid_t pid = fork();
		if (pid == 0)
			_exit(0);
		if (pid > 0)
			waitpid(pid, NULL, 0);
		forked[r] = now_ns() - t0;

		t0 = now_ns();
		pid = vfork();
		if (pid == 0)
			_exit(0);
		if (pid > 0)
			waitpid(pid, NULL, 0);
		vforked[r] = now_ns() - t0;
	}
	qsort(fault, (size_t)rounds, sizeof(int64_t), compare_i64);
	qsort(forked, (size_t)rounds, sizeof(int64_t), compare_i64);
	qsort(vforked, (size_t)rounds, sizeof(int64_t), compare_i64);
	printf("machine\tpage-fault\t%.1f\nmachine\tfork\t%.1f\nmachine\tvfork\t%.1f\n",
	       percentile(fault, rounds, 50) / 1000.0, percentile(forked, rounds, 50) / 1000.0,
	       percentile(vforked, rounds, 50) / 1000.0);
	fflush(stdout);
	return 0;
}

static const char *required_env(const char *name)
{
	const char *value = getenv(name);
	if (value == NULL || *value == '\0') {
		fprintf(stderr, "pwbench: %s is not set\n", name);
		exit(2);
	}
	return value;
}

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: pwbench latency DIR ROUNDS | startup ROUNDS | ready ROUNDS |"
				" resident SECONDS | scale COUNT REPEATS | tree COUNT REPEATS\n");
		return 2;
	}
	pidwarden = required_env("PW_BIN");
	victim = required_env("PW_VICTIM");
	sixbytes = required_env("PW_SIXBYTES");
	treeroot = required_env("PW_TREEROOT");
	minwatch = required_env("PW_MINWATCH");
	launcher = required_env("PW_LAUNCHER");
	const char *idle_text = getenv("PW_OWNER_IDLE_MS");
	if (idle_text != NULL && *idle_text != '\0')
		owner_idle_ms = atoi(idle_text);
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1)
		die("PR_SET_CHILD_SUBREAPER");
	// A reader that went away must fail a write, not end the harness.
	signal(SIGPIPE, SIG_IGN);
	struct rlimit files;
	if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
		files.rlim_cur = files.rlim_max < 4096 ? files.rlim_max : 4096;
		setrlimit(RLIMIT_NOFILE, &files);
	}
	rng_state ^= (uint64_t)now_ns();
	const char *stage = argv[1];
	// Where only deaths are measured, the kernel reaps our children the moment they exit: then
	// nothing of ours wakes up at the measured moment to reap the owner, and a dead owner is
	// gone at once, as a watcher's `kill -0` must find it. (Owners put SIGCHLD back for their
	// own children; start-up and readiness wait for exit statuses and keep it.)
	if (strcmp(stage, "latency") == 0 || strcmp(stage, "resident") == 0 ||
	    strcmp(stage, "scale") == 0 || strcmp(stage, "tree") == 0)
		signal(SIGCHLD, SIG_IGN);
	if (strcmp(stage, "latency") == 0 && argc == 4)
		return stage_latency(argv[2], atoi(argv[3]));
	if (strcmp(stage, "startup") == 0)
		return stage_startup(atoi(argv[2]));
	if (strcmp(stage, "ready") == 0)
		return stage_ready(atoi(argv[2]));
	if (strcmp(stage, "resident") == 0)
		return stage_resident(atoi(argv[2]));
	if (strcmp(stage, "scale") == 0 && argc == 4)
		return stage_scale(atoi(argv[2]), atoi(argv[3]));
	if (strcmp(stage, "tree") == 0 && argc == 4)
		return stage_tree(atoi(argv[2]), atoi(argv[3]));
	if (strcmp(stage, "machine") == 0)
		return stage_machine(atoi(argv[2]));
	fprintf(stderr, "pwbench: unknown stage or arguments\n");
	return 2;
}
