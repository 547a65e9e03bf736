/*
 * Launches the guarded program, watches the processes around it through /proc, and cleans up after
 * each test. The launch side runs in a forked child and ends in execv, with pipe ends moved onto
 * its standard descriptors. The lookups share one /proc scan and one stat parser, so each answer
 * is a snapshot that may be stale once returned. Cleanup relies on the test process being a child
 * subreaper, set before the fixture's tests run: killing a child then brings its children within
 * reach of the next sweep round.
 */
#include "guard_support.h"

#include "namespace.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace guardtest {

namespace {

// A negative from keeps the inherited descriptor. The copy dup2 makes is not close-on-exec, so it
// survives the exec while the lifted original closes.
void put(int from, int to)
{
	if (from >= 0 && from != to)
		dup2(from, to);
}

} // namespace

void exec_guard_parent(const std::vector<std::string> &command, stdio_plan io,
		       const std::vector<std::string> &options)
{
	std::vector<std::string> words{pwtest::pidwarden_path()};
	words.insert(words.end(), options.begin(), options.end());
	words.insert(words.end(), {"--guard-parent", "--"});
	words.insert(words.end(), command.begin(), command.end());
	// These pointers refer into the strings of words, so words must not change from here until
	// execv.
	std::vector<char *> argv;
	for (auto &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	// Lifted above 2 first, so that placing one cannot overwrite another still to be placed.
	int in = io.in >= 0 ? fcntl(io.in, F_DUPFD_CLOEXEC, 10) : -1;
	int out = io.out >= 0 ? fcntl(io.out, F_DUPFD_CLOEXEC, 10) : -1;
	int err = io.err >= 0 ? fcntl(io.err, F_DUPFD_CLOEXEC, 10) : -1;
	put(in, 0);
	put(out, 1);
	put(err, 2);
	execv(argv[0], argv.data());
	// Reached only when execv fails; _exit skips the exit handlers and buffered output copied from
	// the parent by fork.
	_exit(126);
}

pipe_ends::pipe_ends()
{
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) == 0) {
		r = ends[0];
		w = ends[1];
	}
}

pipe_ends::~pipe_ends()
{
	close_r();
	close_w();
}

void pipe_ends::close_r()
{
	if (r >= 0)
		close(r);
	// With -1 stored, a later call or the destructor cannot close an unrelated descriptor that has
	// since taken the same number.
	r = -1;
}

void pipe_ends::close_w()
{
	if (w >= 0)
		close(w);
	w = -1;
}

namespace {

std::vector<pid_t> processes_where(const std::function<bool(pid_t)> &keep)
{
	std::vector<pid_t> found;
	std::error_code ec;
	for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
		const std::string name = entry.path().filename().string();
		if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		pid_t pid = static_cast<pid_t>(std::stol(name));
		if (keep(pid))
			found.push_back(pid);
	}
	return found;
}

// Fields 4 (parent) and 5 (process group) of /proc/PID/stat, read with plain calls: a
// process may end while it is read, and that must read as gone, not fail the test.
bool parent_and_group(pid_t pid, pid_t *parent, pid_t *group)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	char text[1024];
	ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	if (n <= 0)
		return false;
	text[n] = '\0';
	// The command name may itself hold spaces and parentheses, so parsing starts after the last
	// one: "7 (a) b) S 1 7" leaves " S 1 7", giving parent 1 and group 7.
	const char *paren = strrchr(text, ')');
	int p = 0, g = 0;
	if (paren == nullptr || sscanf(paren + 1, " %*c %d %d", &p, &g) != 2)
		return false;
	*parent = p;
	*group = g;
	return true;
}

} // namespace

pid_t parent_of(pid_t pid)
{
	pid_t parent, group;
	return parent_and_group(pid, &parent, &group) ? parent : -1;
}

pid_t group_of(pid_t pid)
{
	pid_t parent, group;
	return parent_and_group(pid, &parent, &group) ? group : -1;
}

std::vector<pid_t> children_of(pid_t parent)
{
	return processes_where([parent](pid_t pid) { return parent_of(pid) == parent; });
}

std::vector<pid_t> members_of_group(pid_t pgid)
{
	return processes_where([pgid](pid_t pid) { return group_of(pid) == pgid; });
}

pid_t find_guardian(pid_t command)
{
	std::vector<pid_t> outside;
	for (pid_t child : children_of(command))
		if (group_of(child) != command)
			outside.push_back(child);
	return outside.size() == 1 ? outside[0] : -1;
}

bool reaches_end_of_file(int fd, milliseconds limit)
{
	// Fixed once, so neither arriving data nor an interrupted poll extends the limit. End of file
	// needs every write end closed, the caller's own included.
	auto deadline = std::chrono::steady_clock::now() + pwtest::scaled(limit);
	char chunk[256];
	for (;;) {
		auto left = std::chrono::duration_cast<milliseconds>(deadline -
								    std::chrono::steady_clock::now());
		if (left.count() <= 0)
			return false;
		pollfd p{fd, POLLIN, 0};
		int r = poll(&p, 1, static_cast<int>(left.count()));
		if (r == -1 && errno == EINTR)
			continue;
		if (r <= 0)
			return false;
		ssize_t n = read(fd, chunk, sizeof chunk);
		if (n == 0)
			return true;
		if (n == -1 && errno != EINTR)
			return false;
	}
}

bool no_child_left()
{
	errno = 0;
	// A running child makes waitpid return 0, and an exited one is reaped here and returns its
	// pid; both give false.
	return waitpid(-1, nullptr, WNOHANG | __WALL) == -1 && errno == ECHILD;
}

void sweep_children()
{
	// Each round's kills hand the grandchildren up to us; a few rounds reach any depth the
	// tests build.
	for (int round = 0; round < 8; round++) {
		std::vector<pid_t> kids = children_of(getpid());
		if (kids.empty())
			break;
		for (pid_t kid : kids)
			kill(kid, SIGKILL);
		// Waiting for the whole round first means the next scan sees the orphans it released.
		for (pid_t kid : kids)
			(void)pwtest::wait_exit(kid);
	}
	while (waitpid(-1, nullptr, WNOHANG) > 0) {
	}
}

std::string escaped(const std::string &text)
{
	std::string out;
	for (char c : text)
		out += c == '\n' ? std::string("\\n") : std::string(1, c);
	return out;
}

void guard_test::SetUpTestSuite()
{
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0) << strerror(errno);
}

void guard_test::SetUp()
{
	sweep_children();
	ASSERT_TRUE(no_child_left());
}

void guard_test::TearDown()
{
	procs.kill_all();
	sweep_children();
}

report run_as_namespace_init(const std::function<std::string()> &body, milliseconds limit)
{
	pwtest::namespace_result run = pwtest::in_pid_namespace(
		[&](int report_fd) {
			std::string text = body();
			(void)!write(report_fd, text.data(), text.size());
			return 0;
		},
		limit);
	report result;
	if (run.unavailable)
		result["setup"] = escaped(run.report);
	std::istringstream lines(run.report);
	std::string line;
	while (std::getline(lines, line)) {
		// Splits at the first '=', so "err=a=b" stores "a=b" under "err"; lines without one are
		// dropped, and a repeated key keeps its last value.
		auto eq = line.find('=');
		if (eq != std::string::npos)
			result[line.substr(0, eq)] = line.substr(eq + 1);
	}
	result["holder_status"] = std::to_string(run.status);
	return result;
}

} // namespace guardtest
