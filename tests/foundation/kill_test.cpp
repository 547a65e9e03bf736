// The kill operations against real process groups. Each case builds a group of two children
// of the test, a leader and a member, and tells afterwards who got SIGKILL: every survivor is
// ended with SIGTERM, so a child's status is 137 if the operation killed it and 143 if not.
#include "proc/identity.h"

#include "namespace.h"
#include "namespace_sandbox.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using pw::held_process;

constexpr int KILLED = 137;
constexpr int SPARED = 143;

int end_status(pid_t pid)
{
	kill(pid, SIGTERM);
	return pwtest::wait_exit(pid);
}

enum class operation { IDENTITY, IDENTITY_GROUP, GUARDED_GROUP, HELD_GROUP, UNREAPED_CHILD_GROUP };
// REAPED_LEADER: held while alive, then ended and reaped by the test before the kill, its exit
// not reported to the hold. EXITED_LEADER: the same, with its exit reported (exited set).
enum class target { LEADER, MEMBER, REAPED_LEADER, EXITED_LEADER };

struct kill_case {
	const char *name;
	operation op;
	target aim;
	int leader;
	int member;
	int error; // errno afterwards, 0 where it is not promised
};

void apply(operation op, const held_process *held)
{
	switch (op) {
	case operation::IDENTITY:
		pw::kill_identity(held, 0);
		break;
	case operation::IDENTITY_GROUP:
		pw::kill_identity(held, 1);
		break;
	case operation::GUARDED_GROUP:
		pw::kill_guarded_group(held);
		break;
	case operation::HELD_GROUP:
		pw::kill_held_group(held);
		break;
	case operation::UNREAPED_CHILD_GROUP:
		pw::kill_unreaped_child_group(held->identity.pid);
		break;
	}
}

// Each kill goes through the hold taken while the target was alive: a group whose leader has
// been reaped is still reached through it, and nothing needs reading at kill time.
TEST(KillOperation, OperationsOnARealGroup)
{
	using enum operation;
	using enum target;
	const std::vector<kill_case> cases = {
		{"identity: the process alone", IDENTITY, LEADER, KILLED, SPARED, 0},
		{"identity with group: the leader's group", IDENTITY_GROUP, LEADER, KILLED, KILLED, 0},
		{"identity with group on a non-leader: the process, no group", IDENTITY_GROUP, MEMBER,
		 SPARED, KILLED, 0},
		{"identity, leader reaped: nothing, ESRCH", IDENTITY, REAPED_LEADER, SPARED, SPARED, ESRCH},
		{"identity with group, leader reaped: its group", IDENTITY_GROUP, REAPED_LEADER, SPARED,
		 KILLED, ESRCH},
		{"identity with group, exit reported: its group, no process signal", IDENTITY_GROUP,
		 EXITED_LEADER, SPARED, KILLED, 0},
		{"guarded: group and process", GUARDED_GROUP, LEADER, KILLED, KILLED, 0},
		{"guarded on a non-leader: the process", GUARDED_GROUP, MEMBER, SPARED, KILLED, 0},
		{"guarded, leader reaped: its group, ESRCH", GUARDED_GROUP, REAPED_LEADER, SPARED, KILLED,
		 ESRCH},
		{"guarded, exit reported: its group", GUARDED_GROUP, EXITED_LEADER, SPARED, KILLED, 0},
		{"held group: leader and member", HELD_GROUP, LEADER, KILLED, KILLED, 0},
		{"held group on a non-leader: nothing", HELD_GROUP, MEMBER, SPARED, SPARED, 0},
		{"held group, leader reaped: its member", HELD_GROUP, REAPED_LEADER, SPARED, KILLED, 0},
		{"unreaped child: group and process", UNREAPED_CHILD_GROUP, LEADER, KILLED, KILLED, 0},
		{"unreaped child on a non-leader: the process", UNREAPED_CHILD_GROUP, MEMBER, SPARED,
		 KILLED, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		pwtest::process_guard guard;
		pid_t leader = guard.add(foundation::spawn_paused(0));
		pid_t member = guard.add(foundation::spawn_paused(leader));
		ASSERT_GT(leader, 0);
		ASSERT_GT(member, 0);
		ASSERT_EQ(pwtest::group_of(member), leader);

		held_process held = pw::NOTHING_HELD;
		ASSERT_EQ(pw::hold_identity(c.aim == MEMBER ? member : leader, &held, nullptr), 0);
		int leader_status = -1;
		if (c.aim == REAPED_LEADER || c.aim == EXITED_LEADER) {
			// The member keeps the group, and with it the leader's pid, in use.
			leader_status = end_status(leader);
			ASSERT_EQ(pwtest::group_of(member), leader);
			held.exited = c.aim == EXITED_LEADER;
		}

		errno = 0;
		apply(c.op, &held);
		const int error = errno;
		pw::release_identity(&held);
		if (c.aim == LEADER || c.aim == MEMBER)
			leader_status = end_status(leader);
		else
			leader_status = SPARED; // ended by the test before the operation
		EXPECT_EQ(leader_status, c.leader);
		EXPECT_EQ(end_status(member), c.member);
		if (c.error != 0) {
			EXPECT_EQ(error, c.error);
		}
	}
}

// A hold outlives the process's pid: once the held group leader is reaped and its group has
// emptied, its number can go to a new group leader, and every kill through the hold, the group
// kills included, misses the newcomer and its group.
TEST(KillOperation, RecycledPidAndGroupNumberAreNeverReached)
{
	pwtest::namespace_result r = pwtest::in_pid_namespace([](int report) {
		int failures = 0;
		for (int round = 0; round < 200 && failures == 0; round++) {
			pid_t old_leader = foundation::spawn_paused(0);
			held_process held = pw::NOTHING_HELD;
			if (pw::hold_identity(old_leader, &held, nullptr) != 0)
				return 2;
			kill(old_leader, SIGKILL);
			foundation::reap(old_leader);
			// The very next pid, within the same clock tick as a rule: no start time could
			// tell the newcomer from the process held.
			pwtest::next_pid_will_be(old_leader);
			pid_t newcomer = foundation::spawn_paused(0);
			pid_t newcomer_member = foundation::spawn_paused(newcomer);
			if (newcomer != old_leader) {
				dprintf(report, "pid %d not handed out again (got %d)\n", old_leader, newcomer);
				return 3;
			}
			pw::kill_identity(&held, 1);
			pw::kill_guarded_group(&held);
			pw::kill_identity(&held, 0);
			pw::release_identity(&held);
			kill(newcomer, SIGTERM);
			kill(newcomer_member, SIGTERM);
			int seen[2] = {foundation::reap(newcomer), foundation::reap(newcomer_member)};
			if (seen[0] != SPARED || seen[1] != SPARED) {
				dprintf(report, "round %d: newcomer %d, its member %d\n", round, seen[0],
					seen[1]);
				failures++;
			}
		}
		return failures;
	});
	if (r.unavailable)
		GTEST_SKIP() << "no private pid and mount namespace here";
	EXPECT_EQ(r.status, 0) << r.report;
	EXPECT_EQ(r.report, "");
}

// Null, pid 0, pid 1 and negative pids send nothing, even where the record of pid 1 would
// match. A slip here is kill(0), kill(-1) or kill(1): so these run as a process of their own
// in a private pid namespace beside a bystander, pid 2 there, in the group of pid 1. A process
// that got SIGKILL ends with 137; the bystander is ended with SIGTERM and so shows 143 unless
// something killed it. The namespace's pid 1 ignores SIGKILL from inside, so a bare kill(1) is
// the one slip that cannot show.
TEST(KillOperation, NullAndPidsBelowTwoSendNothing)
{
	struct guard_case {
		const char *name;
		std::function<void(held_process *init)> op;
	};
	auto as_pid = [](held_process *held, int32_t pid) {
		held->identity.pid = pid;
		return held;
	};
	const std::vector<guard_case> cases = {
		{"kill_identity null", [](held_process *) { pw::kill_identity(nullptr, 0); }},
		{"kill_identity null, group", [](held_process *) { pw::kill_identity(nullptr, 1); }},
		{"kill_guarded_group null", [](held_process *) { pw::kill_guarded_group(nullptr); }},
		{"kill_held_group null", [](held_process *) { pw::kill_held_group(nullptr); }},
		{"kill_held_group 1", [](held_process *init) { pw::kill_held_group(init); }},
		{"kill_held_group 0", [&](held_process *init) { pw::kill_held_group(as_pid(init, 0)); }},
		{"kill_identity 1, group", [](held_process *init) { pw::kill_identity(init, 1); }},
		{"kill_guarded_group 1", [](held_process *init) { pw::kill_guarded_group(init); }},
		{"kill_unreaped_child_group 1", [](held_process *) { pw::kill_unreaped_child_group(1); }},
		{"kill_identity 0", [&](held_process *init) { pw::kill_identity(as_pid(init, 0), 0); }},
		{"kill_identity 0, group",
		 [&](held_process *init) { pw::kill_identity(as_pid(init, 0), 1); }},
		{"kill_guarded_group 0", [&](held_process *init) { pw::kill_guarded_group(as_pid(init, 0)); }},
		{"kill_unreaped_child_group 0", [](held_process *) { pw::kill_unreaped_child_group(0); }},
		{"kill_identity -1, group",
		 [&](held_process *init) { pw::kill_identity(as_pid(init, -1), 1); }},
		{"kill_guarded_group -1",
		 [&](held_process *init) { pw::kill_guarded_group(as_pid(init, -1)); }},
		{"kill_unreaped_child_group -1", [](held_process *) { pw::kill_unreaped_child_group(-1); }},
		{"kill_identity -2", [&](held_process *init) { pw::kill_identity(as_pid(init, -2), 0); }},
		{"kill_identity -2, group",
		 [&](held_process *init) { pw::kill_identity(as_pid(init, -2), 1); }},
		{"kill_guarded_group -2",
		 [&](held_process *init) { pw::kill_guarded_group(as_pid(init, -2)); }},
		{"kill_unreaped_child_group -2", [](held_process *) { pw::kill_unreaped_child_group(-2); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		pwtest::namespace_result r = pwtest::in_pid_namespace([&](int report) {
			pid_t bystander = fork();
			if (bystander == 0) {
				signal(SIGTERM, SIG_DFL);
				for (;;)
					pause();
			}
			pid_t caller = fork();
			if (caller == 0) {
				setpgid(0, 0);
				held_process init = pw::NOTHING_HELD;
				if (pw::hold_identity(1, &init, nullptr) == -1)
					_exit(99);
				c.op(&init);
				_exit(0);
			}
			setpgid(caller, caller);
			const int caller_status = foundation::reap(caller);
			kill(bystander, SIGTERM);
			const int bystander_status = foundation::reap(bystander);
			dprintf(report, "caller %d, bystander %d: %d\n", caller_status,
				static_cast<int>(bystander), bystander_status);
			return 0;
		});
		if (r.unavailable)
			GTEST_SKIP() << "no private pid and mount namespace here";
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.report, "caller 0, bystander 2: 143\n");
	}
}

} // namespace
