// The identity-tested kills against scripted records: a record that no longer matches at the
// kill's own read stops the signal, and on Linux the process is pinned before that read, so a
// pid that passes to another process between the read and the signal is never hit.
#include "proc/identity.h"

#include "race_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A group leader with one more member. With leave_group the leader then moves to the test's
// group, so that its own group holds only the member.
race::family start_family(pwtest::process_guard &guard, bool leave_group)
{
	int report[2];
	EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
	pid_t test_group = getpgrp();
	pid_t leader = fork();
	if (leader == 0) {
		setpgid(0, 0);
		pid_t member = fork();
		if (member == 0)
			race::sleep_forever();
		if (leave_group)
			setpgid(0, test_group);
		(void)!write(report[1], &member, sizeof member);
		race::sleep_forever();
	}
	close(report[1]);
	race::family f;
	f.leader = guard.add(leader);
	std::string got = pwtest::read_bounded(report[0], sizeof(pid_t));
	close(report[0]);
	if (got.size() == sizeof(pid_t))
		memcpy(&f.member, got.data(), sizeof(pid_t));
	guard.add(f.member);
	return f;
}

pw::process_identity identity_of(pid_t pid)
{
	pw::process_identity id{};
	EXPECT_EQ(pw::read_identity(pid, &id, nullptr), 0);
	return id;
}

class Pinning : public ::testing::Test {
protected:
	void SetUp() override { scripted::reset(); }
	void TearDown() override { scripted::reset(); }
	pwtest::process_guard guard;
};

TEST_F(Pinning, KillIdentitySendsNothingWhenTheKillsOwnReadDiffers)
{
	for (scripted::answer what :
	     {scripted::answer::start_moved, scripted::answer::unreadable,
	      scripted::answer::short_record}) {
		for (int group : {0, 1}) {
			SCOPED_TRACE(std::to_string(static_cast<int>(what)) + " group " +
				     std::to_string(group));
			race::family f = start_family(guard, false);
			scripted::reset();
			pw::process_identity id = identity_of(f.leader);
			scripted::answer_at(f.leader, 2, what);
			errno = 0;
			pw::kill_identity(&id, group);
			EXPECT_EQ(errno, ESRCH);
			EXPECT_TRUE(pwtest::alive(f.leader));
			EXPECT_TRUE(pwtest::alive(f.member));
			// The third read is true again: now both go (the group only with the flag).
			pw::kill_identity(&id, group);
			EXPECT_TRUE(pwtest::wait_gone(f.leader));
			if (group) {
				EXPECT_TRUE(pwtest::wait_gone(f.member));
			} else {
				EXPECT_TRUE(pwtest::alive(f.member));
			}
			guard.kill_all();
		}
	}
}

// The group named by the guarded pid is killed without a test; the process itself only after
// one. A leader that moved out of its group shows the difference.
TEST_F(Pinning, KillGuardedGroupTestsOnlyThePid)
{
	for (bool changed : {true, false}) {
		SCOPED_TRACE(changed ? "record changed" : "record unchanged");
		race::family f = start_family(guard, true);
		scripted::reset();
		pw::process_identity id = identity_of(f.leader);
		if (changed)
			scripted::start_moved_at(f.leader, 2);
		pw::kill_guarded_group(&id);
		EXPECT_TRUE(pwtest::wait_gone(f.member));
		if (changed) {
			EXPECT_TRUE(pwtest::alive(f.leader));
		} else {
			EXPECT_TRUE(pwtest::wait_gone(f.leader));
		}
		guard.kill_all();
	}
}

// The window itself: the process is pinned, then its record read; between the two it ends, is
// reaped, and its pid is handed to a fresh group leader, while the read still shows the old
// record, as a read made just before the end would. The test passes and both signals are sent,
// yet they go through the pin to the ended process: the fresh holder of the pid, and its
// group, are untouched, and no kill() by pid was needed.
TEST_F(Pinning, PidPassedOnBetweenPinAndReadTakesNoSignal)
{
	pwtest::namespace_result ns = pwtest::in_pid_namespace([](int report) {
		int kills[2];
		if (pipe2(kills, O_CLOEXEC | O_NONBLOCK) != 0)
			return 2;
		pid_t target = fork();
		if (target == 0) {
			setpgid(0, 0);
			race::sleep_forever();
		}
		setpgid(target, target);
		pw::process_identity id{};
		if (pw::read_identity(target, &id, nullptr) != 0)
			return 3;
		pid_t successor = -1;
		scripted::before_read(target, 2, [&] {
			kill(target, SIGKILL);
			waitpid(target, nullptr, 0);
			pwtest::next_pid_will_be(target);
			successor = fork();
			if (successor == 0) {
				setpgid(0, 0);
				race::sleep_forever();
			}
			setpgid(successor, successor);
		});
		scripted::stale_at(target, 2);
		race::log_kills_to(kills[1]);
		pw::kill_identity(&id, 1);
		race::log_kills_to(-1);
		char logged[256] = {};
		ssize_t n = read(kills[0], logged, sizeof logged - 1);
		int failures = 0;
		if (successor != target) {
			dprintf(report, "pid %d went to %d, not to the successor\n", target, successor);
			failures++;
		}
		// The kill of the old process by the hook is the only kill() allowed.
		std::string expected = std::to_string(target) + " 9\n";
		if (n < 0 || std::string(logged, static_cast<size_t>(n)) != expected) {
			dprintf(report, "kill() calls: [%s]\n", n > 0 ? logged : "");
			failures++;
		}
		if (!pwtest::alive(successor)) {
			dprintf(report, "the successor holding pid %d was killed\n", target);
			failures++;
		}
		return failures;
	});
	EXPECT_EQ(ns.status, 0) << ns.report;
	EXPECT_EQ(ns.report, "");
}

} // namespace
