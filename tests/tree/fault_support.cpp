/*
 * Runs a program under test in a forked child and stops it with ptrace at a chosen moment, so that
 * a test can act while it stands still. A test calls start_program first, with trace_me as its
 * prepare step if the program is to be held, and then one of the hold functions, which takes the
 * stop at the exec as its first event. Both hold functions poll for stops against a deadline, run
 * the caller's at_stop and detach. The remaining helpers arrange mounts and look up control
 * groups, and those that can fail for a reason return it as text, empty on success.
 */
#include "fault_support.h"

#include "tree_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace treefault {

// If pipe() fails, both ends stay -1, which the destructor and close_write() skip.
pipe_ends::pipe_ends()
{
	int fds[2];
	if (pipe(fds) == 0) {
		read_end = fds[0];
		write_end = fds[1];
	}
}

pipe_ends::~pipe_ends()
{
	close_write();
	if (read_end >= 0)
		close(read_end);
}

void pipe_ends::close_write()
{
	if (write_end >= 0)
		close(write_end);
	// Forgetting the number keeps the destructor, which calls this too, from closing a descriptor
	// that has since been reused.
	write_end = -1;
}

bool wait_until(const std::function<bool()> &done, milliseconds limit)
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	// done() is asked before the clock is, so even a limit of zero gives it one try.
	while (!done()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

started_program::~started_program()
{
	// A test that has already reaped the program sets pid to -1; otherwise this would signal a
	// number that may belong to another process by then.
	if (pid > 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, __WALL);
	}
	if (out >= 0)
		close(out);
	if (err >= 0)
		close(err);
}

std::string started_program::errors()
{
	return pwtest::read_to_end(err);
}

bool start_program(started_program *program, const std::vector<std::string> &argv,
		   const std::vector<std::pair<int, int>> &kept,
		   const std::function<std::string()> &prepare)
{
	int out[2], err[2];
	if (pipe(out) != 0 || pipe(err) != 0)
		return false;
	std::vector<char *> args = pwtest::c_argv(argv);
	pid_t pid = fork();
	if (pid == 0) {
		// Every kept descriptor is first moved high, so that no target overwrites a source.
		std::vector<std::pair<int, int>> moved;
		for (const auto &[from, to] : kept)
			moved.emplace_back(fcntl(from, F_DUPFD, 100), to);
		int null = open("/dev/null", O_RDONLY);
		dup2(null, 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		// With kept {5,3} and {3,4}, copying straight from the sources would replace 3 before it
		// reached 4; the copies from 100 up avoid that.
		for (const auto &[from, to] : moved)
			dup2(from, to);
		// A target of 3 moves the start of the closed range to 4, while a target of 0 leaves it at
		// 3.
		int lowest = 3;
		for (const auto &[from, to] : moved)
			lowest = to >= lowest ? to + 1 : lowest;
		// This also closes the high copies and the pipes' original ends: a leftover write end
		// would keep its reader from ever seeing end of file.
		syscall(SYS_close_range, lowest, ~0u, 0);
		std::string failure = prepare ? prepare() : std::string();
		if (!failure.empty()) {
			dprintf(2, "%s\n", failure.c_str());
			_exit(99);
		}
		// execv does not search PATH, so argv[0] must be a path; a failed exec shows up only as
		// exit status 127, since start_program has by then reported the fork alone.
		execv(args[0], args.data());
		_exit(127);
	}
	// The parent gives up its write ends, or its own reads of the output would never reach end of
	// file.
	close(out[1]);
	close(err[1]);
	program->pid = pid;
	program->out = out[0];
	program->err = err[0];
	return pid > 0;
}

std::string trace_me()
{
	// Once traced, a successful execv stops the child with SIGTRAP, the stop both hold functions
	// wait for first.
	return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0
		       ? std::string()
		       : std::string("PTRACE_TRACEME: ") + strerror(errno);
}

namespace {

constexpr milliseconds TRACED_STEP_LIMIT{60000};

// The next stop or end of a traced pid, bounded. -1 when the limit ran out.
int wait_traced(pid_t pid, milliseconds limit = pwtest::DEFAULT_LIMIT)
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	while (std::chrono::steady_clock::now() < deadline) {
		int status = 0;
		// WNOHANG yields 0 while nothing has changed, which lets the loop keep its deadline. The
		// status may also be that of an exit, so callers test WIFSTOPPED as well as -1.
		pid_t got = waitpid(pid, &status, __WALL | WNOHANG);
		if (got == pid)
			return status;
		if (got == -1 && errno != EINTR)
			return -1;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return -1;
}

} // namespace

bool hold_at_vfork(pid_t pid, bool before_exec, const std::function<void()> &at_stop)
{
	int status = wait_traced(pid);
	if (status == -1 || !WIFSTOPPED(status)) {
		ADD_FAILURE() << "the program did not stop at its exec";
		return false;
	}
	int event = before_exec ? PTRACE_EVENT_VFORK : PTRACE_EVENT_VFORK_DONE;
	// EXITKILL makes the kernel kill the program if the test process dies while tracing it.
	long options = PTRACE_O_EXITKILL |
		       (before_exec ? PTRACE_O_TRACEVFORK : PTRACE_O_TRACEVFORKDONE);
	if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, options) != 0 ||
	    ptrace(PTRACE_CONT, pid, nullptr, nullptr) != 0) {
		ADD_FAILURE() << "ptrace: " << strerror(errno);
		return false;
	}
	for (;;) {
		status = wait_traced(pid);
		if (status == -1 || !WIFSTOPPED(status)) {
			ADD_FAILURE() << "the program ended or hung before its vfork (status " << status
				      << ")";
			return false;
		}
		// An event stop carries the event above the signal: for PTRACE_EVENT_VFORK (2) and SIGTRAP
		// (5), status >> 8 is 0x205.
		if (status >> 8 == (SIGTRAP | (event << 8)))
			break;
		// Any other stop is a signal on its way to the program: it goes on to it.
		int sig = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
		// A plain SIGTRAP is replaced by 0, because delivering it would by default end the
		// program.
		ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
	}
	unsigned long child = 0;
	ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child);
	at_stop();
	if (before_exec) {
		// The new child is traced from its birth and starts stopped: it is let go untraced.
		pid_t c = static_cast<pid_t>(child);
		// Detaching works only on a stopped tracee, so the child's first stop has to be collected
		// before it.
		int child_status = wait_traced(c);
		if (child_status != -1)
			ptrace(PTRACE_DETACH, c, nullptr, nullptr);
	}
	return ptrace(PTRACE_DETACH, pid, nullptr, nullptr) == 0;
}

namespace {

std::string string_at(pid_t pid, unsigned long long address)
{
	char text[4096] = {};
	std::string path = "/proc/" + std::to_string(pid) + "/mem";
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return {};
	// Reading one byte less than the zeroed buffer holds keeps the text terminated; a longer
	// string is cut at 4095 bytes.
	ssize_t n = pread(fd, text, sizeof text - 1, static_cast<off_t>(address));
	close(fd);
	return n > 0 ? std::string(text) : std::string();
}

bool ends_with(const std::string &text, const std::string &suffix)
{
	return text.size() >= suffix.size() &&
	       text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

bool hold_at_open(pid_t pid, const std::string &suffix, const std::function<void()> &at_stop)
{
	int status = wait_traced(pid);
	if (status == -1 || !WIFSTOPPED(status)) {
		ADD_FAILURE() << "the program did not stop at its exec";
		return false;
	}
	// TRACESYSGOOD sets bit 0x80 in the signal of a system call stop, giving 133 instead of 5,
	// which tells it from a real SIGTRAP.
	if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD) != 0) {
		ADD_FAILURE() << "ptrace: " << strerror(errno);
		return false;
	}
	int sig = 0;
	for (;;) {
		ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
		// Each system call of the program stops here: on a busy machine one stop may wait long
		// for a processor, so each is given far more than the default.
		status = wait_traced(pid, TRACED_STEP_LIMIT);
		if (status == -1 || !WIFSTOPPED(status)) {
			ADD_FAILURE() << "the program ended or hung before it opened *" << suffix
				      << " (status " << status << ")";
			return false;
		}
		// A signal is handed over once, by the next PTRACE_SYSCALL; without this reset it would be
		// delivered again at every later stop.
		sig = 0;
		if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
			sig = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
			continue;
		}
		struct __ptrace_syscall_info info = {};
		// A call stops at entry and again at exit; only the entry counts, so at_stop runs before
		// the file is opened.
		if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info) <= 0 ||
		    info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != SYS_openat)
			continue;
		// Argument 0 of openat is the directory descriptor and argument 1 the path, compared as
		// the program passed it, not resolved.
		if (ends_with(string_at(pid, info.entry.args[1]), suffix))
			break;
	}
	at_stop();
	return ptrace(PTRACE_DETACH, pid, nullptr, nullptr) == 0;
}

std::string make_file_read_only(const std::string &path)
{
	if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
		return "binding " + path + ": " + strerror(errno);
	// The first bind ignores MS_RDONLY, hence a second call; MS_BIND limits the change to this
	// mount, leaving the filesystem writable elsewhere.
	if (mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
		return "remounting " + path + " read-only: " + strerror(errno);
	return {};
}

void undo_mount(const std::string &path)
{
	// MNT_DETACH takes the mount away even while some process still has the file open.
	umount2(path.c_str(), MNT_DETACH);
}

std::string cgroup_line(const std::string &pid)
{
	// For a process that is gone the open fails, no line is read and the result is empty.
	std::ifstream in("/proc/" + pid + "/cgroup");
	std::string line, found;
	while (std::getline(in, line))
		if (line.rfind("0::", 0) == 0)
			found = line;
	return found;
}

std::string group_of_program(pid_t pid)
{
	// The dot after the pid keeps 12 from matching a group of 123. Several matches give an empty
	// name, just as none does.
	std::vector<std::string> names =
		pwtest::control_groups_named("pidwarden." + std::to_string(pid) + ".");
	return names.size() == 1 ? names[0] : std::string();
}

bool groups_left_by(pid_t pid)
{
	return !pwtest::control_groups_named("pidwarden." + std::to_string(pid) + ".").empty();
}

std::string private_mounts()
{
	// The namespace must be new before propagation is changed, or the change would hit the mounts
	// of the namespace shared with others. Children forked later inherit it.
	if (unshare(CLONE_NEWNS) != 0)
		return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return std::string("making mounts private: ") + strerror(errno);
	return {};
}

} // namespace treefault
