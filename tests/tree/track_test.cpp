// TRACK moves the tracked process into the tree's control group by its pid, which the kernel
// takes as a number. Here the monitor is held by a tracer right at that write; meanwhile the
// tracked process is killed and reaped and its pid handed to a newcomer. Whatever the write then
// moves must go back where it was, and the kill that follows the tracked process's exit must
// not reach it. All in a private pid namespace, whose end kills what a failed run left.

#include "namespace.h"
#include "support.h"
#include "syscall_filter.h"
#include "tree_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pwtest;

namespace {

// Three digits, so that the monitor's write of it is told from its other writes by length.
constexpr pid_t TRACKED_PID = 500;

std::string read_text(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

// The tracer: every write of three bytes stops the monitor (the filter says so); the first one
// to a cgroup.procs is held until the controller says go. The rest run on, and so do signals.
[[noreturn]] void trace_monitor(pid_t monitor, int to_controller, int from_controller)
{
	if (ptrace(PTRACE_SEIZE, monitor, nullptr,
		   reinterpret_cast<void *>(PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL)) != 0)
		_exit(20);
	(void)!write(to_controller, "s", 1);
	bool held = false;
	for (;;) {
		int status = 0;
		if (waitpid(monitor, &status, __WALL) != monitor || WIFEXITED(status) ||
		    WIFSIGNALED(status))
			_exit(held ? 0 : 21);
		int sig = 0;
		if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
			__ptrace_syscall_info info{};
			long n = ptrace(PTRACE_GET_SYSCALL_INFO, monitor, sizeof info, &info);
			char target[256] = "";
			if (n > 0 && info.op == PTRACE_SYSCALL_INFO_SECCOMP) {
				std::string link = "/proc/" + std::to_string(monitor) + "/fd/" +
						   std::to_string(info.seccomp.args[0]);
				ssize_t got = readlink(link.c_str(), target, sizeof target - 1);
				target[got > 0 ? got : 0] = '\0';
			}
			if (!held && strstr(target, "cgroup.procs") != nullptr) {
				held = true;
				(void)!write(to_controller, "h", 1);
				char go;
				if (read(from_controller, &go, 1) != 1)
					_exit(22);
			}
		} else if (WIFSTOPPED(status) && status >> 16 == 0) {
			sig = WSTOPSIG(status);
		}
		ptrace(PTRACE_CONT, monitor, nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
	}
}

// The controller, a child of the owner: starts the monitor (stopped by a filter at its writes
// of three bytes, for the tracer), tracks a process on TRACKED_PID, and while the monitor is
// held at the move, has that process die and its pid taken by a newcomer. Reports
// "untouched GROUP" or "touched GROUP" for the newcomer once the monitor has acted on the exit.
int controller(int report_fd)
{
	int to_monitor[2], from_monitor[2], go_exec[2], from_tracer[2], to_tracer[2];
	if (pipe(to_monitor) != 0 || pipe(from_monitor) != 0 || pipe(go_exec) != 0 ||
	    pipe(from_tracer) != 0 || pipe(to_tracer) != 0)
		return 10;
	pid_t owner = getppid(), me = getpid();
	pid_t monitor = fork();
	if (monitor == 0) {
		char go;
		if (read(go_exec[0], &go, 1) != 1)
			_exit(30);
		syscall_rule held_write{SYS_write, 2, 0xffffffffu, 3, SECCOMP_RET_TRACE};
		if (install_syscall_filter({held_write}) != 0)
			_exit(31);
		dup2(to_monitor[0], 0);
		dup2(from_monitor[1], 1);
		std::vector<std::string> argv = {pidwarden_path(), "--tree", "--watch",
						 std::to_string(owner), std::to_string(me)};
		std::vector<char *> args = c_argv(argv);
		execv(args[0], args.data());
		_exit(127);
	}
	pid_t tracer = fork();
	if (tracer == 0)
		trace_monitor(monitor, from_tracer[1], to_tracer[0]);
	close(to_monitor[0]);
	close(from_monitor[1]);
	if (read_bounded(from_tracer[0], 1) != "s")
		return 11;
	(void)!write(go_exec[1], "g", 1);
	if (read_bounded(from_monitor[0], 6) != "READY\n")
		return 12;

	if (!next_pid_will_be(TRACKED_PID))
		return 13;
	pid_t tracked = fork();
	if (tracked == 0) {
		for (;;)
			pause();
	}
	if (tracked != TRACKED_PID)
		return 14;
	std::string line = "TRACK " + std::to_string(tracked) + "\n";
	if (write(to_monitor[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
		return 15;
	if (read_bounded(from_tracer[0], 1) != "h")
		return 16;
	// The monitor is held at the write: the tracked process ends, and its pid passes on.
	kill(tracked, SIGKILL);
	if (reap(tracked) != 128 + SIGKILL)
		return 17;
	newcomer n;
	if (!start_newcomer_on(TRACKED_PID, &n))
		return 18;
	(void)!write(to_tracer[1], "g", 1);

	// Lines are carried out in order, after the exits before them: once a canary tracked and
	// untracked after the held line has died, the monitor has acted on the tracked exit.
	pid_t canary = fork();
	if (canary == 0) {
		for (;;)
			pause();
	}
	line = "TRACK " + std::to_string(canary) + "\nUNTRACK " + std::to_string(canary) + "\n";
	if (write(to_monitor[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
		return 19;
	if (reap(canary) != 128 + SIGKILL)
		return 20;
	std::string group = read_text("/proc/" + std::to_string(n.pid) + "/cgroup");
	std::string own = read_text("/proc/self/cgroup");
	std::string report = std::string(n.untouched() ? "untouched" : "touched") +
			     (group == own ? " home" : " moved:" + group);
	(void)!write(report_fd, report.data(), report.size());
	// An orderly end, so that the monitor removes its group before the namespace goes.
	if (write(to_monitor[1], "CLOSING\n", 8) != 8)
		return 21;
	close(to_monitor[1]);
	// Its status is not the point (a leak checker cannot run under a tracer).
	return reap(monitor) >= 0 ? 0 : 22;
}

// Held by the tracer, the window is hit every time: ten rounds.
TEST(tree_track_test, a_pid_recycled_at_the_move_is_put_back_and_not_killed)
{
	int wrong = 0;
	for (int round = 0; round < 10; round++) {
		namespace_result result = in_pid_namespace([](int report_fd) {
			pid_t owner = fork();
			if (owner == 0) {
				pid_t child = fork();
				if (child == 0)
					_exit(controller(report_fd));
				_exit(reap(child));
			}
			return reap(owner);
		});
		ASSERT_FALSE(result.unavailable) << result.report;
		ASSERT_EQ(result.status, 0) << "round " << round << ": " << result.report;
		if (result.report != "untouched home") {
			wrong++;
			ADD_FAILURE() << "round " << round << ": the newcomer on the recycled pid was "
				      << "moved into the tree or killed with it: " << result.report;
		}
	}
	EXPECT_EQ(wrong, 0);
}

} // namespace
