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

using pw::process_identity;

constexpr int KILLED = 137;
constexpr int SPARED = 143;

int end_status(pid_t pid)
{
	kill(pid, SIGTERM);
	return pwtest::wait_exit(pid);
}

enum class operation { IDENTITY, IDENTITY_GROUP, GUARDED_GROUP, UNREAPED_CHILD_GROUP };
enum class target { LEADER, MEMBER, REAPED_LEADER };

struct kill_case {
	const char *name;
	operation op;
	target aim;
	uint64_t sec_shift;  // added to the identity's start time: another process under the pid
	uint64_t usec_shift;
	int leader;
	int member;
	int error; // errno afterwards, 0 where it is not promised
};

void apply(operation op, const process_identity *id)
{
	switch (op) {
	case operation::IDENTITY:
		pw::kill_identity(id, 0);
		break;
	case operation::IDENTITY_GROUP:
		pw::kill_identity(id, 1);
		break;
	case operation::GUARDED_GROUP:
		pw::kill_guarded_group(id);
		break;
	case operation::UNREAPED_CHILD_GROUP:
		pw::kill_unreaped_child_group(id->pid);
		break;
	}
}

TEST(KillOperation, OperationsOnARealGroup)
{
	using enum operation;
	using enum target;
	const std::vector<kill_case> cases = {
		{"identity: the process alone", IDENTITY, LEADER, 0, 0, KILLED, SPARED, 0},
		{"identity with group: the leader's group", IDENTITY_GROUP, LEADER, 0, 0, KILLED, KILLED, 0},
		{"identity with group on a non-leader: the process, no group", IDENTITY_GROUP, MEMBER, 0, 0,
		 SPARED, KILLED, 0},
		{"identity, other start second: nothing", IDENTITY, LEADER, 1, 0, SPARED, SPARED, 0},
		{"identity with group, other start second: nothing", IDENTITY_GROUP, LEADER, 1, 0, SPARED,
		 SPARED, 0},
		{"identity with group, other microsecond: nothing", IDENTITY_GROUP, LEADER, 0, 1, SPARED,
		 SPARED, 0},
		{"identity with group, earlier second: nothing", IDENTITY_GROUP, LEADER, UINT64_MAX, 0,
		 SPARED, SPARED, 0},
		{"identity with group, leader reaped: nothing, ESRCH", IDENTITY_GROUP, REAPED_LEADER, 0, 0,
		 SPARED, SPARED, ESRCH},
		{"identity, reaped: ESRCH", IDENTITY, REAPED_LEADER, 0, 0, SPARED, SPARED, ESRCH},
		{"guarded: group and process", GUARDED_GROUP, LEADER, 0, 0, KILLED, KILLED, 0},
		{"guarded, other start time: the group all the same", GUARDED_GROUP, LEADER, 0, 1, KILLED,
		 KILLED, 0},
		{"guarded on a non-leader: the process after the test", GUARDED_GROUP, MEMBER, 0, 0, SPARED,
		 KILLED, 0},
		{"guarded on a non-leader, other start time: nothing", GUARDED_GROUP, MEMBER, 0, 1, SPARED,
		 SPARED, 0},
		{"guarded, leader reaped: its group, ESRCH", GUARDED_GROUP, REAPED_LEADER, 0, 0, SPARED,
		 KILLED, ESRCH},
		{"unreaped child: group and process", UNREAPED_CHILD_GROUP, LEADER, 0, 0, KILLED, KILLED, 0},
		{"unreaped child on a non-leader: the process", UNREAPED_CHILD_GROUP, MEMBER, 0, 0, SPARED,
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

		process_identity id{};
		ASSERT_EQ(pw::read_identity(c.aim == MEMBER ? member : leader, &id, nullptr), 0);
		id.start_sec += c.sec_shift;
		id.start_usec += c.usec_shift;
		int leader_status = -1;
		if (c.aim == REAPED_LEADER) {
			// The member keeps the group, and with it the leader's pid, in use.
			leader_status = end_status(leader);
			ASSERT_EQ(pwtest::group_of(member), leader);
		}

		errno = 0;
		apply(c.op, &id);
		const int error = errno;
		if (c.aim != REAPED_LEADER)
			leader_status = end_status(leader);
		EXPECT_EQ(leader_status, c.leader);
		EXPECT_EQ(end_status(member), c.member);
		if (c.error != 0) {
			EXPECT_EQ(error, c.error);
		}
	}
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
		std::function<void(process_identity *init)> op;
	};
	auto as_pid = [](process_identity *id, int32_t pid) {
		id->pid = pid;
		return id;
	};
	const std::vector<guard_case> cases = {
		{"kill_identity null", [](process_identity *) { pw::kill_identity(nullptr, 0); }},
		{"kill_identity null, group", [](process_identity *) { pw::kill_identity(nullptr, 1); }},
		{"kill_guarded_group null", [](process_identity *) { pw::kill_guarded_group(nullptr); }},
		{"kill_identity 1, group", [](process_identity *init) { pw::kill_identity(init, 1); }},
		{"kill_guarded_group 1", [](process_identity *init) { pw::kill_guarded_group(init); }},
		{"kill_unreaped_child_group 1", [](process_identity *) { pw::kill_unreaped_child_group(1); }},
		{"kill_identity 0", [&](process_identity *init) { pw::kill_identity(as_pid(init, 0), 0); }},
		{"kill_identity 0, group",
		 [&](process_identity *init) { pw::kill_identity(as_pid(init, 0), 1); }},
		{"kill_guarded_group 0", [&](process_identity *init) { pw::kill_guarded_group(as_pid(init, 0)); }},
		{"kill_unreaped_child_group 0", [](process_identity *) { pw::kill_unreaped_child_group(0); }},
		{"kill_identity -1, group",
		 [&](process_identity *init) { pw::kill_identity(as_pid(init, -1), 1); }},
		{"kill_guarded_group -1",
		 [&](process_identity *init) { pw::kill_guarded_group(as_pid(init, -1)); }},
		{"kill_unreaped_child_group -1", [](process_identity *) { pw::kill_unreaped_child_group(-1); }},
		{"kill_identity -2", [&](process_identity *init) { pw::kill_identity(as_pid(init, -2), 0); }},
		{"kill_identity -2, group",
		 [&](process_identity *init) { pw::kill_identity(as_pid(init, -2), 1); }},
		{"kill_guarded_group -2",
		 [&](process_identity *init) { pw::kill_guarded_group(as_pid(init, -2)); }},
		{"kill_unreaped_child_group -2", [](process_identity *) { pw::kill_unreaped_child_group(-2); }},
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
				process_identity init{};
				if (pw::read_identity(1, &init, nullptr) == -1)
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
