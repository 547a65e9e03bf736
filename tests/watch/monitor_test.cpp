// The watch monitor end to end: the real binary beside a real owner, its controller and a
// tracked child that leads its own group with a grandchild in it.
#include "support.h"
#include "topology.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using watchtest::untouched;
using pwtest::wait_gone;
using watchtest::family;
using watchtest::topology;

const std::string RELATIONSHIP_ERROR =
	"pidwarden: owner/controller relationship is no longer valid: No such process\n";

std::string line(const char *word, pid_t pid)
{
	return std::string(word) + " " + std::to_string(pid) + "\n";
}

class WatchMonitor : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(watchtest::become_subreaper());
		ASSERT_TRUE(tree.start());
	}

	// Starts the monitor and reads its standard output to the end: the token and nothing
	// else, and the end of file comes while the monitor keeps running.
	void start_ready(watchtest::monitor_input input = watchtest::monitor_input::pipe)
	{
		ASSERT_TRUE(tree.start_monitor(input));
		ASSERT_EQ(tree.monitor_output(), "READY\n");
	}

	void spawn_tracked(family *child)
	{
		ASSERT_TRUE(tree.spawn(child));
		ASSERT_TRUE(tree.send_confirmed(line("TRACK", child->pid)));
	}

	void expect_family_gone(const family &child)
	{
		EXPECT_TRUE(wait_gone(child.pid)) << "tracked process " << child.pid;
		EXPECT_TRUE(wait_gone(child.grandchild)) << "grandchild " << child.grandchild;
	}

	topology tree;
};

TEST_F(WatchMonitor, AnnouncesReadyOnceThenClosesOutput)
{
	ASSERT_TRUE(tree.start_monitor());
	EXPECT_EQ(tree.monitor_output(), "READY\n");
	// End of file came from the close, not from an exit.
	EXPECT_TRUE(untouched(tree.monitor));
	ASSERT_TRUE(tree.send_confirmed("UNTRACK 2\n"));
	ASSERT_TRUE(tree.write_input("CLOSING\n"));
	EXPECT_EQ(tree.monitor_status(), 0);
	EXPECT_EQ(tree.monitor_output(), "");
	EXPECT_EQ(tree.monitor_errors(), "");
}

TEST_F(WatchMonitor, ReaderGoneBeforeTheTokenFailsSilentlyAndKillsNothing)
{
	family child;
	ASSERT_TRUE(tree.spawn(&child));
	ASSERT_TRUE(tree.start_monitor(watchtest::monitor_input::pipe, true));
	EXPECT_EQ(tree.monitor_status(), 70);
	EXPECT_EQ(tree.monitor_errors(), "");
	EXPECT_TRUE(untouched(tree.owner));
	EXPECT_TRUE(untouched(tree.controller));
	EXPECT_TRUE(untouched(child.pid));
	EXPECT_TRUE(untouched(child.grandchild));
}

TEST_F(WatchMonitor, RelationshipFailures)
{
	family child;
	ASSERT_TRUE(tree.spawn(&child));
	pid_t reaped = fork();
	if (reaped == 0)
		_exit(0);
	ASSERT_EQ(pwtest::wait_exit(reaped), 0);
	// A second owner that has exited: its controller now has another parent.
	topology orphaned;
	ASSERT_TRUE(orphaned.start());
	ASSERT_TRUE(orphaned.owner_exit());

	struct relationship_case {
		const char *name;
		pid_t owner;
		pid_t controller;
	};
	const relationship_case cases[] = {
		{"controller is the owner's grandchild", tree.owner, child.pid},
		{"owner and controller swapped", tree.controller, tree.owner},
		{"the same pid twice (owner)", tree.owner, tree.owner},
		{"the same pid twice (controller)", tree.controller, tree.controller},
		{"controller gone", getpid(), reaped},
		{"owner gone", orphaned.owner, orphaned.controller},
	};
	for (const relationship_case &c : cases) {
		SCOPED_TRACE(c.name);
		auto run = pwtest::run_pidwarden(
			{"--watch", std::to_string(c.owner), std::to_string(c.controller)});
		EXPECT_EQ(run.status, 70);
		EXPECT_EQ(run.err, RELATIONSHIP_ERROR);
		EXPECT_EQ(run.out, "");
	}
	EXPECT_TRUE(untouched(tree.owner));
	EXPECT_TRUE(untouched(tree.controller));
	EXPECT_TRUE(untouched(child.pid));
	EXPECT_TRUE(untouched(orphaned.controller));
}

// How the monitor ends, one row per trigger: whether the controller dies with the tracked
// group, and the status. The controller leads a process group of its own with an untracked
// member in it, which lives in every row: the controller is killed alone, never its group.
// Each trigger has a second row where the tracked process is a child that stayed in that
// group: no group kill can reach it then, and it must die all the same.
TEST(WatchMonitorEnds, EachTriggerEndsTheTrackedGroupAndTheControllerAsDesigned)
{
	ASSERT_TRUE(watchtest::become_subreaper());
	enum class trigger { owner_exit, controller_exit, closing, end_of_input };
	struct end_case {
		const char *name;
		trigger how;
		bool controller_dies; // by the monitor's kill, or by its own exit for controller_exit
		int status;
		bool tracked_in_controllers_group;
	};
	const end_case cases[] = {
		{"the owner exits", trigger::owner_exit, true, 0, false},
		{"the controller exits", trigger::controller_exit, true, 0, false},
		{"CLOSING", trigger::closing, false, 0, false},
		{"end of input", trigger::end_of_input, true, 0, false},
		{"the owner exits, tracked in the controller's group", trigger::owner_exit, true, 0, true},
		{"the controller exits, tracked in the controller's group", trigger::controller_exit,
		 true, 0, true},
		{"CLOSING, tracked in the controller's group", trigger::closing, false, 0, true},
		{"end of input, tracked in the controller's group", trigger::end_of_input, true, 0,
		 true},
	};
	for (const end_case &c : cases) {
		SCOPED_TRACE(c.name);
		topology tree;
		ASSERT_TRUE(tree.start());
		ASSERT_TRUE(tree.controller_leads_group());
		family member;
		ASSERT_TRUE(tree.spawn_member(&member));
		ASSERT_EQ(pwtest::group_of(member.pid), tree.controller);
		ASSERT_TRUE(tree.start_monitor());
		ASSERT_EQ(tree.monitor_output(), "READY\n");
		family child;
		if (c.tracked_in_controllers_group) {
			ASSERT_TRUE(tree.spawn_member(&child));
			ASSERT_EQ(pwtest::group_of(child.pid), tree.controller);
		} else {
			ASSERT_TRUE(tree.spawn(&child));
		}
		ASSERT_TRUE(tree.send_confirmed(line("TRACK", child.pid)));

		switch (c.how) {
		case trigger::owner_exit:
			ASSERT_TRUE(tree.owner_exit());
			break;
		case trigger::controller_exit:
			ASSERT_TRUE(tree.controller_exit());
			break;
		case trigger::closing:
			ASSERT_TRUE(tree.write_input("CLOSING\n"));
			break;
		case trigger::end_of_input:
			tree.close_input();
			break;
		}
		EXPECT_EQ(tree.monitor_status(), c.status);
		EXPECT_EQ(tree.monitor_errors(), "");
		EXPECT_TRUE(wait_gone(child.pid)) << "tracked process " << child.pid;
		if (child.grandchild > 0) {
			EXPECT_TRUE(wait_gone(child.grandchild)) << "grandchild " << child.grandchild;
		}
		if (c.controller_dies) {
			EXPECT_TRUE(wait_gone(tree.controller));
		} else {
			EXPECT_TRUE(untouched(tree.controller));
		}
		EXPECT_TRUE(untouched(member.pid)) << "the controller's group was killed";
		if (c.how != trigger::owner_exit) {
			EXPECT_TRUE(untouched(tree.owner));
		}
	}
}

// /dev/null cannot be waited on like a pipe; it must read as end of input, not fail arming.
TEST_F(WatchMonitor, InputFromDevNullEndsAsEndOfInput)
{
	start_ready(watchtest::monitor_input::dev_null);
	EXPECT_EQ(tree.monitor_status(), 0);
	EXPECT_EQ(tree.monitor_errors(), "");
	EXPECT_TRUE(wait_gone(tree.controller));
	EXPECT_TRUE(untouched(tree.owner));
}

// Rejected lines end the monitor with 70 and no error line; the tracked group and the
// controller die, anything else the controller started does not.
TEST(WatchMonitorRejects, RejectedLineKillsTrackedGroupAndController)
{
	ASSERT_TRUE(watchtest::become_subreaper());
	enum class target { none, tracked, grandchild, bystander };
	struct reject_case {
		const char *name;
		const char *word;
		target pid;
	};
	const reject_case cases[] = {
		{"a word alone", "TRACK", target::none},
		{"a lower-case word", "track", target::tracked},
		{"a blank after CLOSING", "CLOSING ", target::none},
		{"TRACK of a pid that is not the controller's child", "TRACK", target::grandchild},
		{"TRACK of a second child while one is tracked", "TRACK", target::bystander},
		// Numbers that wrap to a small pid where a C library's conversion wraps: the
		// release binary must read them as the command line does, out of range.
		{"UNTRACK of -(2^64 - 6)", "UNTRACK -18446744073709551610", target::none},
		{"TRACK of -(2^64 - 6)", "TRACK -18446744073709551610", target::none},
		{"UNTRACK of 2^64 + 6", "UNTRACK 18446744073709551622", target::none},
		{"UNTRACK of 2^32 + 6", "UNTRACK 4294967302", target::none},
		{"UNTRACK of -6", "UNTRACK -6", target::none},
	};
	for (const reject_case &c : cases) {
		SCOPED_TRACE(c.name);
		topology tree;
		ASSERT_TRUE(tree.start());
		ASSERT_TRUE(tree.start_monitor());
		ASSERT_EQ(tree.monitor_output(), "READY\n");
		family child, bystander;
		ASSERT_TRUE(tree.spawn(&child));
		ASSERT_TRUE(tree.spawn(&bystander));
		ASSERT_TRUE(tree.send_confirmed(line("TRACK", child.pid)));
		std::string text = c.word;
		if (c.pid == target::tracked)
			text = line(c.word, child.pid);
		else if (c.pid == target::grandchild)
			text = line(c.word, child.grandchild);
		else if (c.pid == target::bystander)
			text = line(c.word, bystander.pid);
		else
			text += "\n";
		ASSERT_TRUE(tree.write_input(text));
		EXPECT_EQ(tree.monitor_status(), 70);
		EXPECT_EQ(tree.monitor_errors(), "");
		EXPECT_TRUE(wait_gone(child.pid));
		EXPECT_TRUE(wait_gone(child.grandchild));
		EXPECT_TRUE(wait_gone(tree.controller));
		EXPECT_TRUE(untouched(bystander.pid));
		EXPECT_TRUE(untouched(bystander.grandchild));
		EXPECT_TRUE(untouched(tree.owner));
	}
}

TEST_F(WatchMonitor, TrackedExitKillsItsGroupAndTrackingGoesOn)
{
	start_ready();
	family first;
	spawn_tracked(&first);
	// It ends by itself; only the monitor can take its grandchild with it.
	ASSERT_EQ(kill(first.pid, SIGTERM), 0);
	expect_family_gone(first);
	family second;
	ASSERT_TRUE(tree.spawn(&second));
	ASSERT_TRUE(tree.send_confirmed(line("TRACK", second.pid)));
	ASSERT_TRUE(tree.owner_exit());
	expect_family_gone(second);
	EXPECT_TRUE(wait_gone(tree.controller));
	EXPECT_EQ(tree.monitor_status(), 0);
}

TEST_F(WatchMonitor, UntrackKillsTheTrackedGroup)
{
	start_ready();
	family first;
	spawn_tracked(&first);
	ASSERT_TRUE(tree.send_confirmed(line("UNTRACK", first.pid)));
	expect_family_gone(first);
	EXPECT_TRUE(untouched(tree.controller));
	family second;
	ASSERT_TRUE(tree.spawn(&second));
	ASSERT_TRUE(tree.send_confirmed(line("TRACK", second.pid)));
	ASSERT_TRUE(tree.write_input("CLOSING\n"));
	EXPECT_EQ(tree.monitor_status(), 0);
	expect_family_gone(second);
	EXPECT_TRUE(untouched(tree.controller));
}

// A tracked process that does not lead a group survives UNTRACK (there is no group to kill).
// Its exit, later, is no news of the group tracked by then, which must be left alone: UNTRACK
// ends the exit's registration, and an exit that came all the same is compared with the pid
// tracked now. Still tracked, that group dies only when the monitor ends.
TEST_F(WatchMonitor, AStaleExitOfAnEarlierTrackedProcessLeavesTheTrackedGroupAlone)
{
	start_ready();
	family earlier;
	ASSERT_TRUE(tree.spawn_member(&earlier));
	ASSERT_NE(pwtest::group_of(earlier.pid), earlier.pid);
	ASSERT_TRUE(tree.send_confirmed(line("TRACK", earlier.pid) + line("UNTRACK", earlier.pid)));
	ASSERT_TRUE(untouched(earlier.pid));
	family current;
	spawn_tracked(&current);

	ASSERT_EQ(kill(earlier.pid, SIGTERM), 0);
	ASSERT_TRUE(wait_gone(earlier.pid));
	// Had the exit been queued, it would have been before this line was written, and the
	// monitor deals with what its wait returned before it reads: once the line is read, the
	// exit has been dealt with.
	ASSERT_TRUE(tree.send("UNTRACK 2\n"));
	EXPECT_TRUE(untouched(current.pid)) << "the stale exit killed the tracked process";
	EXPECT_TRUE(untouched(current.grandchild)) << "the stale exit killed the tracked group";

	ASSERT_TRUE(tree.write_input("CLOSING\n"));
	EXPECT_EQ(tree.monitor_status(), 0);
	expect_family_gone(current);
}

// Exits and input in one batch: the exit decides and the input is not read, so a line that
// would have failed the monitor does not.
TEST_F(WatchMonitor, ExitDecidesOverInputOfTheSameBatch)
{
	start_ready();
	family child;
	spawn_tracked(&child);
	ASSERT_EQ(kill(tree.monitor, SIGSTOP), 0);
	siginfo_t info{};
	ASSERT_EQ(waitid(P_PID, static_cast<id_t>(tree.monitor), &info, WSTOPPED | WNOWAIT), 0);
	ASSERT_EQ(info.si_code, CLD_STOPPED);
	ASSERT_TRUE(tree.write_input("no such line\n"));
	ASSERT_TRUE(tree.owner_exit());
	ASSERT_EQ(kill(tree.monitor, SIGCONT), 0);
	EXPECT_EQ(tree.monitor_status(), 0);
	expect_family_gone(child);
	EXPECT_TRUE(wait_gone(tree.controller));
}

// A tracked process that comes and goes many times leaves the monitor holding what it held
// once armed: a tracked process costs its hold and its exit registration, both given back when
// its tracking ends (UNTRACK or its exit), and a repeated TRACK replaces its own.
TEST_F(WatchMonitor, DescriptorsHoldSteadyOverManyTrackedProcesses)
{
	start_ready();
	const int armed = watchtest::descriptor_count(tree.monitor);
	ASSERT_GT(armed, 0);

	family first;
	ASSERT_TRUE(tree.spawn(&first, true));
	std::string track = line("TRACK", first.pid);
	ASSERT_TRUE(tree.send_confirmed(track + track + track));
	EXPECT_EQ(watchtest::descriptor_count(tree.monitor), armed + 2);
	ASSERT_TRUE(tree.send(line("UNTRACK", first.pid)));
	ASSERT_TRUE(wait_gone(first.pid));

	// More rounds than the platform layer has registrations, so a leak also ends the run.
	for (int round = 0; round < 300; round++) {
		family child;
		ASSERT_TRUE(tree.spawn(&child, true)) << "round " << round;
		std::string lines = line("TRACK", child.pid);
		lines += lines + line("UNTRACK", child.pid);
		ASSERT_TRUE(tree.send(lines)) << "round " << round;
		ASSERT_TRUE(wait_gone(child.pid)) << "round " << round;
	}

	// A tracked child that ends by itself: once its grandchild is gone the monitor has
	// collected that exit, and with it every exit that came before.
	family last;
	spawn_tracked(&last);
	ASSERT_EQ(kill(last.pid, SIGTERM), 0);
	expect_family_gone(last);
	// The group kill goes through the hold, which is given back just after: a line read
	// after it shows the monitor past that point.
	ASSERT_TRUE(tree.send_confirmed(""));
	EXPECT_EQ(watchtest::descriptor_count(tree.monitor), armed);

	ASSERT_TRUE(tree.write_input("CLOSING\n"));
	EXPECT_EQ(tree.monitor_status(), 0);
	EXPECT_EQ(tree.monitor_errors(), "");
}

// The monitor at its descriptor limit. Once armed, its limit is lowered to what it holds plus
// what one TRACK may take: the hold and the exit registration, and for a moment beside them the
// record read through the hold (a reading again after the registration opens none where the
// kernel gives the parent through the hold). Once the last TRACK is in, the limit comes down to exactly what
// the monitor holds: the kills at the end must need no descriptor at all. TRACK/UNTRACK of
// children that stay in the controller's group (whose exits never come) must give back what
// they took, or a later TRACK finds no room. Without room for its record read, TRACK is refused
// like any line that fails, never taken on half-way.
struct limit_case {
	const char *name;
	int room;     // descriptors above what the monitor holds once armed
	int cycles;   // TRACK/UNTRACK of a child in the controller's group, before the last TRACK
	bool closing; // CLOSING, else end of input
};

// Named in test listings by its row, not by its bytes.
void PrintTo(const limit_case &c, std::ostream *os)
{
	*os << c.name;
}

class WatchMonitorAtItsLimit : public ::testing::TestWithParam<limit_case> {};

TEST_P(WatchMonitorAtItsLimit, EndKillsWhatItMust)
{
	const limit_case c = GetParam();
	ASSERT_TRUE(watchtest::become_subreaper());
	topology tree;
	ASSERT_TRUE(tree.start());
	ASSERT_TRUE(tree.start_monitor());
	ASSERT_EQ(tree.monitor_output(), "READY\n");
	const int armed = watchtest::descriptor_count(tree.monitor);
	ASSERT_GT(armed, 0);
	const rlimit limit{static_cast<rlim_t>(armed + c.room), static_cast<rlim_t>(armed + c.room)};
	ASSERT_EQ(prlimit(tree.monitor, RLIMIT_NOFILE, &limit, nullptr), 0);

	for (int cycle = 0; cycle < c.cycles; cycle++) {
		family plain;
		ASSERT_TRUE(tree.spawn_member(&plain)) << "cycle " << cycle;
		ASSERT_TRUE(tree.send_confirmed(line("TRACK", plain.pid) + line("UNTRACK", plain.pid)))
			<< "cycle " << cycle << ": the monitor ended, status " << tree.monitor_status();
	}
	family child;
	ASSERT_TRUE(tree.spawn(&child));
	if (c.room < 2) {
		ASSERT_TRUE(tree.write_input(line("TRACK", child.pid)));
		EXPECT_EQ(tree.monitor_status(), 70);
		EXPECT_TRUE(wait_gone(tree.controller)) << "controller";
		EXPECT_TRUE(untouched(child.pid)) << "a child never taken on";
		EXPECT_EQ(tree.monitor_errors(), "");
		return;
	}
	ASSERT_TRUE(tree.send_confirmed(line("TRACK", child.pid)))
		<< "the monitor ended, status " << tree.monitor_status();
	const int holding = watchtest::descriptor_count(tree.monitor);
	EXPECT_EQ(holding, armed + 2) << "a tracked process costs its hold and its registration";
	const rlimit full{static_cast<rlim_t>(holding), static_cast<rlim_t>(holding)};
	ASSERT_EQ(prlimit(tree.monitor, RLIMIT_NOFILE, &full, nullptr), 0);
	if (c.closing)
		ASSERT_TRUE(tree.write_input("CLOSING\n"));
	else
		tree.close_input();
	EXPECT_EQ(tree.monitor_status(), 0);
	EXPECT_TRUE(wait_gone(child.pid)) << "tracked process";
	EXPECT_TRUE(wait_gone(child.grandchild)) << "its group";
	if (c.closing)
		EXPECT_TRUE(untouched(tree.controller));
	else
		EXPECT_TRUE(wait_gone(tree.controller)) << "controller";
	EXPECT_TRUE(untouched(tree.owner));
	EXPECT_EQ(tree.monitor_errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
	Rows, WatchMonitorAtItsLimit,
	::testing::Values(limit_case{"TrackThenClosing", 3, 0, true},
			  limit_case{"TrackThenEndOfInput", 3, 0, false},
			  limit_case{"FiftyCyclesThenTrackThenEndOfInput", 3, 50, false},
			  limit_case{"TrackWithoutRoomForItsRecordIsRefused", 1, 0, false}),
	[](const ::testing::TestParamInfo<limit_case> &info) { return std::string(info.param.name); });

// The monitor is the controller's child too: TRACK of its own pid is a rejected line (70), and
// the controller is killed like after any rejected line. Were it taken, the end of input would
// have the monitor kill itself before it reached the controller.
TEST(WatchMonitorSelf, TrackOfTheMonitorsOwnPidIsRefused)
{
	ASSERT_TRUE(watchtest::become_subreaper());
	pwtest::process_guard guard;
	int told[2], err[2];
	ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
	const std::string binary = pwtest::pidwarden_path();
	const pid_t owner = guard.add(fork());
	ASSERT_GE(owner, 0);
	if (owner == 0) {
		const pid_t owner_pid = getpid();
		pid_t controller = fork();
		if (controller == 0) {
			// The controller: starts the monitor, waits for its token, then sends the
			// monitor's own pid and ends the input.
			int in[2], out[2];
			if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC))
				_exit(1);
			std::string owner_text = std::to_string(owner_pid);
			std::string controller_text = std::to_string(getpid());
			pid_t monitor = fork();
			if (monitor == 0) {
				dup2(in[0], 0);
				dup2(out[1], 1);
				dup2(err[1], 2);
				execl(binary.c_str(), "pidwarden", "--watch", owner_text.c_str(),
				      controller_text.c_str(), static_cast<char *>(nullptr));
				_exit(127);
			}
			close(out[1]);
			close(err[1]);
			(void)!write(told[1], &monitor, sizeof monitor);
			if (pwtest::read_line(out[0]) != "READY")
				_exit(2);
			std::string text = line("TRACK", monitor);
			(void)!write(in[1], text.data(), text.size());
			close(in[1]);
			for (;;)
				pause();
		}
		close(err[1]);
		close(told[1]);
		for (;;)
			pause();
	}
	close(told[1]);
	close(err[1]);
	pid_t monitor = -1;
	std::string got = pwtest::read_bounded(told[0], sizeof monitor);
	ASSERT_EQ(got.size(), sizeof monitor);
	memcpy(&monitor, got.data(), sizeof monitor);
	guard.add(monitor);
	const pid_t controller = pwtest::parent_of(monitor);
	ASSERT_GT(controller, 1);
	guard.add(controller);
	// The controller goes first, so the monitor comes back to this subreaper to be reaped.
	EXPECT_TRUE(wait_gone(controller)) << "the controller outlived the monitor";
	EXPECT_EQ(pwtest::wait_exit(monitor), 70);
	EXPECT_EQ(pwtest::read_to_end(err[0]), "");
	EXPECT_TRUE(untouched(owner));
	close(told[0]);
	close(err[0]);
}

} // namespace

// One read takes at most 256 bytes and the input event fires only for new input: a TRACK at
// the end of a larger burst must still take effect without any further write.
TEST_F(WatchMonitor, TrackAtTheEndOfALargeBurstTakesEffect)
{
	start_ready();
	family child;
	ASSERT_TRUE(tree.spawn(&child));
	std::string burst;
	while (burst.size() < 600)
		burst += "UNTRACK 2\n";
	burst += line("TRACK", child.pid);
	ASSERT_TRUE(tree.send_confirmed(burst));
	ASSERT_TRUE(tree.owner_exit());
	expect_family_gone(child);
	EXPECT_EQ(tree.monitor_status(), 0);
}
