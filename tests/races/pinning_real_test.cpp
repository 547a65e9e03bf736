// The identity-tested kill on the real process records: a pid that has passed to a new
// process is never signalled, though the new process leads a group under that same id; the
// recorded process itself, still there, is killed with its group.
#include "proc/identity.h"

#include "namespace.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace {

unsigned long long start_ticks(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::istringstream rest(text.substr(text.rfind(')') + 1));
	std::string field;
	for (int i = 3; i <= 22; i++)
		rest >> field;
	return std::stoull(field);
}

// Start times are kept in clock ticks: a process started in the same tick as the one before
// it under the same pid could not be told from it by any reader. Waiting out the tick makes
// the successor's start time differ, which is the case the identity test is for.
void let_the_tick_pass(pid_t pid)
{
	unsigned long long hz = static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
	unsigned long long started = start_ticks(pid);
	for (;;) {
		timespec now{};
		clock_gettime(CLOCK_BOOTTIME, &now);
		unsigned long long ticks = static_cast<unsigned long long>(now.tv_sec) * hz +
					   static_cast<unsigned long long>(now.tv_nsec) * hz / 1000000000ull;
		if (ticks > started)
			return;
		timespec step{0, 2000000};
		nanosleep(&step, nullptr);
	}
}

pid_t group_leader()
{
	pid_t p = fork();
	if (p == 0) {
		setpgid(0, 0);
		for (;;)
			pause();
	}
	setpgid(p, p);
	return p;
}

TEST(PinningReal, PidPassedToANewProcessIsNeverSignalled)
{
	pwtest::namespace_result ns = pwtest::in_pid_namespace([](int report) {
		int failures = 0;
		pid_t old_holder = group_leader();
		pw::process_identity id{};
		if (pw::read_identity(old_holder, &id, nullptr) != 0)
			return 2;
		let_the_tick_pass(old_holder);
		kill(old_holder, SIGKILL);
		waitpid(old_holder, nullptr, 0);
		pwtest::next_pid_will_be(old_holder);
		pid_t successor = group_leader();
		if (successor != old_holder) {
			dprintf(report, "pid %d was not handed out again (got %d)\n", old_holder,
				successor);
			return 3;
		}
		for (int group : {1, 0}) {
			errno = 0;
			pw::kill_identity(&id, group);
			if (errno != ESRCH) {
				dprintf(report, "errno %d after a refused kill\n", errno);
				failures++;
			}
		}
		if (!pwtest::alive(successor)) {
			dprintf(report, "the new holder of pid %d was killed\n", successor);
			failures++;
		}
		// The same call with the successor's own identity does kill it, with its group.
		pid_t member = fork();
		if (member == 0) {
			setpgid(0, successor);
			for (;;)
				pause();
		}
		setpgid(member, successor);
		pw::process_identity now{};
		if (pw::read_identity(successor, &now, nullptr) != 0)
			return 4;
		pw::kill_identity(&now, 1);
		if (!pwtest::wait_gone(successor) || !pwtest::wait_gone(member)) {
			dprintf(report, "a matching identity was not killed with its group\n");
			failures++;
		}
		return failures;
	});
	EXPECT_EQ(ns.status, 0) << ns.report;
	EXPECT_EQ(ns.report, "");
}

} // namespace
