// Supervise mode end to end with a recycled pid. What can be recycled under a supervisor is
// the owner's pid: the controlled process is its unreaped child and keeps its pid. Here the
// supervisor is stopped, the owner ends and its pid goes to a fresh group leader, and then the
// supervisor goes on: it acts on the owner's end, and the fresh process, though it holds the
// owner's pid and leads a group under it, is never signalled.
#include "namespace.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Waits for a child of ours (a namespace init reaps the orphans too) within the limit.
int reap(pid_t pid, int limit_ms)
{
	int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	if (fd >= 0) {
		pollfd p{fd, POLLIN, 0};
		while (poll(&p, 1, limit_ms) == -1 && errno == EINTR) {
		}
		close(fd);
	}
	int raw = 0;
	if (waitpid(pid, &raw, WNOHANG) != pid)
		return -1;
	return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

TEST(SupervisePidReuse, RecycledOwnerPidIsNeverSignalled)
{
	pwtest::namespace_result ns = pwtest::in_pid_namespace([](int report) {
		int out[2], err[2], told[2];
		if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(told, O_CLOEXEC))
			return 2;
		std::string binary = pwtest::pidwarden_path();
		std::string family = pwtest::helper_path("family");
		pid_t owner = fork();
		if (owner == 0) {
			pid_t supervisor = fork();
			if (supervisor == 0) {
				dup2(out[1], 1);
				dup2(err[1], 2);
				execl(binary.c_str(), "pidwarden", "--supervise", "1", "--",
				      family.c_str(), static_cast<char *>(nullptr));
				_exit(127);
			}
			(void)!write(told[1], &supervisor, sizeof supervisor);
			for (;;)
				pause();
		}
		close(out[1]);
		close(err[1]);
		close(told[1]);
		pid_t supervisor = -1;
		std::string got = pwtest::read_bounded(told[0], sizeof supervisor);
		if (got.size() != sizeof supervisor)
			return 3;
		memcpy(&supervisor, got.data(), sizeof supervisor);

		// The command reports once it runs, which is after the owner's registration and
		// its re-check.
		std::string line;
		while (line.empty() || line.back() != '\n') {
			std::string c = pwtest::read_bounded(out[0], 1);
			if (c.empty())
				break;
			line += c;
		}
		pid_t command = -1, group = -1, grandchild = -1;
		std::istringstream(line) >> command >> group >> grandchild;
		if (command <= 1) {
			dprintf(report, "the command did not start: [%s]\n", line.c_str());
			return 4;
		}

		// Stopped, the supervisor cannot take the owner's end before the pid has moved on.
		kill(supervisor, SIGSTOP);
		kill(owner, SIGKILL);
		waitpid(owner, nullptr, 0);
		pwtest::next_pid_will_be(owner);
		pid_t fresh = fork();
		if (fresh == 0) {
			setpgid(0, 0);
			for (;;)
				pause();
		}
		setpgid(fresh, fresh);
		int failures = 0;
		if (fresh != owner) {
			dprintf(report, "the owner's pid %d went elsewhere (%d)\n", owner, fresh);
			failures++;
		}
		kill(supervisor, SIGCONT);

		int status = reap(supervisor, 10000);
		if (status != 0) {
			dprintf(report, "supervisor ended with %d, not 0\n", status);
			failures++;
		}
		if (reap(grandchild, 10000) == -1 && pwtest::alive(grandchild)) {
			dprintf(report, "the command's group outlived the owner\n");
			failures++;
		}
		if (pwtest::alive(command)) {
			dprintf(report, "the command outlived the owner\n");
			failures++;
		}
		if (!pwtest::alive(fresh)) {
			dprintf(report, "the process holding the owner's old pid was killed\n");
			failures++;
		}
		std::string errors = pwtest::read_to_end(err[0], std::chrono::milliseconds(2000));
		if (!errors.empty()) {
			dprintf(report, "stderr: [%s]\n", errors.c_str());
			failures++;
		}
		return failures;
	});
	EXPECT_EQ(ns.status, 0) << ns.report;
	EXPECT_EQ(ns.report, "");
}

} // namespace

namespace {

// Started with SIGCHLD ignored, the supervisor once had its command reaped by the kernel: the
// pid was free while the supervisor still meant to kill "its unreaped child" by it, without a
// test. Here the supervisor is stopped while the command exits, and a fresh group leader is
// made to take the command's pid if it is free. The supervisor must still report the
// command's own status and never signal the fresh process.
TEST(SupervisePidReuse, SigchldIgnoredAtStartLeavesTheCommandPidToTheSupervisor)
{
	pwtest::namespace_result ns = pwtest::in_pid_namespace([](int report) {
		int in[2], out[2], told[2];
		if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(told, O_CLOEXEC))
			return 2;
		std::string binary = pwtest::pidwarden_path();
		pid_t owner = fork();
		if (owner == 0) {
			pid_t supervisor = fork();
			if (supervisor == 0) {
				signal(SIGCHLD, SIG_IGN);
				dup2(in[0], 0);
				dup2(out[1], 1);
				execl(binary.c_str(), "pidwarden", "--supervise", "1", "--", "sh", "-c",
				      "echo $$; read x; exit 5", static_cast<char *>(nullptr));
				_exit(127);
			}
			// The owner passes on the supervisor's status, and holds no end of the
			// command's input, whose end of file ends the command.
			close(in[1]);
			(void)!write(told[1], &supervisor, sizeof supervisor);
			int raw = 0;
			while (waitpid(supervisor, &raw, 0) == -1 && errno == EINTR)
				;
			_exit(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw));
		}
		close(in[0]);
		close(out[1]);
		close(told[1]);
		pid_t supervisor = -1;
		std::string got = pwtest::read_bounded(told[0], sizeof supervisor);
		if (got.size() != sizeof supervisor)
			return 3;
		memcpy(&supervisor, got.data(), sizeof supervisor);
		pid_t command = static_cast<pid_t>(atoi(pwtest::read_line(out[0]).c_str()));
		if (command <= 1) {
			dprintf(report, "the command did not start\n");
			return 4;
		}

		// Stopped, the supervisor cannot act on the command's exit before a fresh process
		// could take its pid.
		kill(supervisor, SIGSTOP);
		close(in[1]);
		if (!pwtest::wait_gone(command)) {
			dprintf(report, "the command did not end at end of input\n");
			return 5;
		}
		// An exit is announced a moment before a process the kernel reaps is released; a
		// zombie, which keeps its pid, is not alive either, so this ends at once with it.
		for (int i = 0; i < 100000 && pwtest::alive(command); i++)
			sched_yield();
		pwtest::next_pid_will_be(command);
		pid_t fresh = fork();
		if (fresh == 0) {
			setpgid(0, 0);
			for (;;)
				pause();
		}
		setpgid(fresh, fresh);
		kill(supervisor, SIGCONT);

		int failures = 0;
		int status = reap(owner, 10000);
		if (status != 5) {
			dprintf(report, "supervisor ended with %d, not the command's 5\n", status);
			failures++;
		}
		if (!pwtest::alive(fresh)) {
			dprintf(report, "the fresh process %d (the command was %d) was killed\n", fresh,
				command);
			failures++;
		}
		kill(fresh, SIGKILL);
		return failures;
	});
	EXPECT_EQ(ns.status, 0) << ns.report;
	EXPECT_EQ(ns.report, "");
}

} // namespace
