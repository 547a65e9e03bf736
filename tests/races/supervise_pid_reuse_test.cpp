// Supervise mode end to end with a recycled pid. What can be recycled under a supervisor is
// the owner's pid: the controlled process is its unreaped child and keeps its pid. Here the
// supervisor is stopped, the owner ends and its pid goes to a fresh group leader, and then the
// supervisor goes on: it acts on the owner's end, and the fresh process, though it holds the
// owner's pid and leads a group under it, is never signalled.
#include "namespace.h"
#include "support.h"
#include "syscall_filter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ptrace.h>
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
		const auto limit = pwtest::scaled(std::chrono::milliseconds(limit_ms));
		while (poll(&p, 1, static_cast<int>(limit.count())) == -1 && errno == EINTR) {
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

// Owner resolution with the owner's pid recycled between the resolution and the arming: the
// supervisor of `--supervise 2` is held by this test (a tracer) at the creation of its event
// queue, which follows the resolution; meanwhile the owner, its grandparent, is killed and
// reaped and its pid passes to a newcomer, most rounds within the owner's start tick. The
// supervisor must not take the newcomer for its owner: it ends, and with it what it started,
// and the newcomer is never signalled.

#ifndef PW_REUSE_ROUNDS
#define PW_REUSE_ROUNDS 300
#endif
#ifndef PW_REUSE_BUDGET_MS
#define PW_REUSE_BUDGET_MS 10000
#endif

struct resolution_tally {
	int rounds = 0;
	int same_tick = 0;
	int outlived = 0;    // the supervisor went on after its owner's end
	int wrong_kills = 0; // the newcomer or its member was signalled
	std::string error;
};

// The supervisor's image is started by a child of the owner's child, stopped for this tracer at
// its first epoll_create1; returns its pid, or -1.
pid_t start_traced_supervisor(pid_t *owner)
{
	int told[2], go[2];
	if (pipe2(told, O_CLOEXEC) || pipe2(go, O_CLOEXEC))
		return -1;
	std::string binary = pwtest::pidwarden_path();
	std::string linger = pwtest::helper_path("linger");
	*owner = fork();
	if (*owner == 0) {
		if (fork() == 0) {
			pid_t supervisor = fork();
			if (supervisor == 0) {
				int null_fd = open("/dev/null", O_RDWR);
				dup2(null_fd, 1);
				close(go[1]);
				char c;
				if (pwtest::install_syscall_filter(
					    {{SYS_epoll_create1, -1, 0, 0, SECCOMP_RET_TRACE}}) != 0 ||
				    read(go[0], &c, 1) != 1)
					_exit(125);
				execl(binary.c_str(), "pidwarden", "--supervise", "2", "--",
				      linger.c_str(), static_cast<char *>(nullptr));
				_exit(127);
			}
			(void)!write(told[1], &supervisor, sizeof supervisor);
			for (;;)
				pause();
		}
		for (;;)
			pause();
	}
	close(told[1]);
	close(go[0]);
	pid_t supervisor = -1;
	std::string got = pwtest::read_bounded(told[0], sizeof supervisor);
	close(told[0]);
	if (got.size() == sizeof supervisor)
		memcpy(&supervisor, got.data(), sizeof supervisor);
	bool traced = supervisor > 1 &&
		      ptrace(PTRACE_SEIZE, supervisor, 0, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL) == 0;
	bool started = traced && write(go[1], "g", 1) == 1;
	close(go[1]);
	// Signal stops are passed on; the seccomp stop is where the queue is about to be made.
	for (int status = 0; started;) {
		if (waitpid(supervisor, &status, __WALL) != supervisor || !WIFSTOPPED(status))
			return -1;
		if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8)))
			return supervisor;
		ptrace(PTRACE_CONT, supervisor, 0, WSTOPSIG(status));
	}
	return -1;
}

void resolve_with_recycled_owner(resolution_tally *t)
{
	pwtest::wait_for_tick_start();
	pid_t owner = -1;
	pid_t supervisor = start_traced_supervisor(&owner);
	if (supervisor <= 1) {
		t->error = "the supervisor did not reach its event queue";
		return;
	}
	const long long ticks = pwtest::start_ticks(owner);
	kill(owner, SIGKILL);
	pwtest::reap(owner);
	pwtest::newcomer n;
	const bool placed = pwtest::start_newcomer_on(owner, &n);
	if (placed && pwtest::start_ticks(n.pid) == ticks)
		t->same_tick++;
	ptrace(PTRACE_DETACH, supervisor, 0, 0);
	if (!pwtest::wait_gone(supervisor, std::chrono::milliseconds(3000)))
		t->outlived++;
	if (placed && !n.untouched())
		t->wrong_kills++;
	if (!placed)
		t->error = "the newcomer did not get pid " + std::to_string(owner);
	pwtest::end_newcomer(n);
	pwtest::end_all_but_init();
}

TEST(SupervisePidReuse, OwnerRecycledAfterResolutionIsNotTakenForTheOwner)
{
	const pwtest::round_budget plan =
		pwtest::reuse_budget(PW_REUSE_ROUNDS, PW_REUSE_BUDGET_MS, true);
	pwtest::namespace_result ns = pwtest::in_pid_namespace(
		[&plan](int report) {
			resolution_tally t;
			// A supervisor that went on is waited for in vain a while: one is enough.
			for (; t.error.empty() && t.outlived == 0 && plan.go_on(t.rounds, t.same_tick);
			     t.rounds++)
				resolve_with_recycled_owner(&t);
			const std::string short_of = plan.shortfall(t.rounds, t.same_tick);
			dprintf(report,
				"--supervise 2, owner recycled before the arming: %d rounds, %d within the "
				"owner's start tick, %d supervisors went on, %d wrong kills%s%s%s%s\n",
				t.rounds, t.same_tick, t.outlived, t.wrong_kills,
				t.error.empty() ? "" : "; FAIL ", t.error.c_str(),
				short_of.empty() ? "" : "; FAIL ", short_of.c_str());
			return t.error.empty() && t.outlived == 0 && t.wrong_kills == 0 &&
					       short_of.empty()
				       ? 0
				       : 1;
		},
		plan.limit());
	std::printf("%s", ns.report.c_str());
	EXPECT_EQ(ns.status, 0) << ns.report;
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
