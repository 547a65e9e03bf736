// The controller's pid passes to an unrelated process while the monitor is stopped; when the
// owner then exits, the monitor must refuse to kill the newcomer. Inside a private pid
// namespace the next pid can be chosen, which makes the reuse certain instead of hoped for.
#include "namespace.h"
#include "support.h"
#include "topology.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using watchtest::topology;

void sleep_ms(long ms)
{
	timespec t{ms / 1000, (ms % 1000) * 1000000};
	while (nanosleep(&t, &t) == -1 && errno == EINTR) {
	}
}

// Runs as the first process of the namespace; returns "" when everything held, or what did
// not.
std::string reuse_scenario()
{
	topology tree;
	if (!tree.start() || !tree.start_monitor())
		return "cannot build the tree";
	if (tree.monitor_output() != "READY\n")
		return "no readiness token";
	const pid_t old_controller = tree.controller;
	const long long old_start = pwtest::start_ticks(old_controller);

	if (kill(tree.monitor, SIGSTOP) != 0)
		return "cannot stop the monitor";
	siginfo_t info{};
	if (waitid(P_PID, static_cast<id_t>(tree.monitor), &info, WSTOPPED | WNOWAIT) != 0 ||
	    info.si_code != CLD_STOPPED)
		return "the monitor did not stop";

	if (!tree.controller_exit() || !tree.owner_reaps_controller())
		return "the controller did not end";
	// Start times count in clock ticks (10 ms at 100 Hz): a newcomer started within the old
	// process's tick would carry the same identity, which no identity test can tell apart.
	sleep_ms(30);
	if (!pwtest::next_pid_will_be(old_controller))
		return std::string("cannot choose the next pid: ") + strerror(errno);
	pwtest::process_guard guard;
	pid_t newcomer = guard.add(fork());
	if (newcomer == 0) {
		for (;;)
			pause();
	}
	if (newcomer != old_controller)
		return "the newcomer got pid " + std::to_string(newcomer) + ", not " +
		       std::to_string(old_controller);
	if (pwtest::start_ticks(newcomer) == old_start)
		return "the newcomer started in the old controller's tick";

	if (!tree.owner_exit())
		return "the owner did not exit";
	if (kill(tree.monitor, SIGCONT) != 0)
		return "cannot continue the monitor";
	int status = tree.monitor_status();
	std::string report;
	if (status != 0)
		report += "monitor status " + std::to_string(status) + "; ";
	if (!watchtest::untouched(newcomer))
		report += "the newcomer on the controller's old pid was killed; ";
	return report;
}

TEST(WatchPidReuse, NewcomerOnTheControllersPidSurvivesTheOwnersExit)
{
	pwtest::namespace_result ns = pwtest::in_pid_namespace([](int report) {
		std::string text = reuse_scenario();
		(void)!write(report, text.data(), text.size());
		return text.empty() ? 0 : 1;
	});
	if (ns.unavailable && ns.report.find(strerror(EPERM)) != std::string::npos)
		GTEST_SKIP() << "no private pid namespace here: " << ns.report;
	EXPECT_EQ(ns.report, "");
	EXPECT_EQ(ns.status, 0);
}

} // namespace

// The recycled group number, the tracked pid and the controller's pid, each handed at once to a
// newcomer that leads a group of its own with a member, round after round. A round is "same
// tick" when the newcomer's start time reads the same as its predecessor's: then only a pinned
// process tells them apart. The newcomer and its member are never to be killed.

#ifndef PW_REUSE_ROUNDS
#define PW_REUSE_ROUNDS 300
#endif
#ifndef PW_REUSE_BUDGET_MS
#define PW_REUSE_BUDGET_MS 10000
#endif

namespace {

using watchtest::family;

std::string line(const char *word, pid_t pid)
{
	return std::string(word) + " " + std::to_string(pid) + "\n";
}

// Returns once the monitor, a child of this process, is stopped: it cannot act again before
// SIGCONT, whatever the queue holds by then.
bool stop(pid_t pid)
{
	siginfo_t info{};
	return kill(pid, SIGSTOP) == 0 &&
	       waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED) == 0 &&
	       info.si_code == CLD_STOPPED;
}

struct reuse_tally {
	int rounds = 0;
	int same_tick = 0;
	int wrong_kills = 0;
	std::string error; // why a round could not be built or the monitor went wrong

	std::string text(const char *name, const pwtest::round_budget &plan) const
	{
		const std::string short_of = plan.shortfall(rounds, same_tick);
		return std::string(name) + ": " + std::to_string(rounds) + " rounds, " +
		       std::to_string(same_tick) + " within the old holder's start tick, " +
		       std::to_string(wrong_kills) + " wrong kills" +
		       (wrong_kills > 0 ? "; FAIL" : "") + (error.empty() ? "" : "; FAIL " + error) +
		       (short_of.empty() ? "" : "; FAIL " + short_of) + "\n";
	}

	bool passed(const pwtest::round_budget &plan) const
	{
		return error.empty() && wrong_kills == 0 && plan.shortfall(rounds, same_tick).empty();
	}
};

enum class ending { tracked_exit, untrack_after_exit };

// One monitor for every round: a tracked child that leads a group alone ends and is reaped at
// once (the controller ignores SIGCHLD), its pid passes to the newcomer, and then the monitor
// takes the exit, or the exit and an UNTRACK line, with nothing left of what it tracked.
reuse_tally recycle_tracked_groups(ending how, bool delayed, const pwtest::round_budget &plan)
{
	reuse_tally t;
	topology tree;
	if (!tree.start() || !tree.start_monitor() || tree.monitor_output() != "READY\n") {
		t.error = "cannot start the monitor";
		return t;
	}
	for (; t.error.empty() && plan.go_on(t.rounds, t.same_tick); t.rounds++) {
		if (delayed)
			pwtest::wait_for_tick_start();
		family child;
		if (!tree.spawn(&child, true) || !tree.send_confirmed(line("TRACK", child.pid))) {
			t.error = "cannot track a child";
			break;
		}
		const long long ticks = pwtest::start_ticks(child.pid);
		if (delayed && !stop(tree.monitor)) {
			t.error = "cannot stop the monitor";
			break;
		}
		kill(child.pid, SIGKILL);
		pwtest::newcomer n;
		const bool placed = pwtest::start_newcomer_on(child.pid, &n);
		if (placed && pwtest::start_ticks(n.pid) == ticks)
			t.same_tick++;
		bool sent = how != ending::untrack_after_exit ||
			    tree.write_input(line("UNTRACK", child.pid));
		if (delayed)
			kill(tree.monitor, SIGCONT);
		// Once the monitor has read past everything written so far, it has taken the
		// exit too: exits come before input in every pass.
		const bool settled = sent && tree.send_confirmed("");
		if (placed && settled && !n.untouched())
			t.wrong_kills++;
		pwtest::end_newcomer(n);
		if (!placed)
			t.error = "the newcomer did not get pid " + std::to_string(child.pid);
		else if (!settled)
			t.error = "the monitor stopped reading";
	}
	if (!tree.write_input("CLOSING\n") || tree.monitor_status() != 0)
		t.error += " the monitor did not end in order";
	return t;
}

// A tree per round: the monitor is stopped, the controller ends and is reaped, its pid passes
// to the newcomer, the owner ends, and then the monitor sees both ends in one batch: the
// controller's end was reported, so nothing is sent to its pid.
reuse_tally recycle_controllers(const pwtest::round_budget &plan)
{
	reuse_tally t;
	for (; t.error.empty() && plan.go_on(t.rounds, t.same_tick); t.rounds++) {
		pwtest::wait_for_tick_start();
		topology tree;
		if (!tree.start() || !tree.start_monitor() || tree.monitor_output() != "READY\n") {
			t.error = "cannot start the monitor";
			break;
		}
		const pid_t old_controller = tree.controller;
		const long long ticks = pwtest::start_ticks(old_controller);
		if (!stop(tree.monitor) || !tree.controller_exit() || !tree.owner_reaps_controller()) {
			t.error = "cannot end the controller under a stopped monitor";
			break;
		}
		pwtest::newcomer n;
		const bool placed = pwtest::start_newcomer_on(old_controller, &n);
		if (placed && pwtest::start_ticks(n.pid) == ticks)
			t.same_tick++;
		const bool owner_gone = tree.owner_exit();
		kill(tree.monitor, SIGCONT);
		const int status = tree.monitor_status();
		if (placed && !n.untouched())
			t.wrong_kills++;
		pwtest::end_newcomer(n);
		if (!placed)
			t.error = "the newcomer did not get pid " + std::to_string(old_controller);
		else if (!owner_gone || status != 0)
			t.error = "monitor status " + std::to_string(status) + ", not 0";
	}
	return t;
}

// The tally's text says FAIL for a wrong kill, a round that went wrong, or a minimum missed.
void expect_no_wrong_kill(const pwtest::namespace_result &ns)
{
	if (ns.unavailable && ns.report.find(strerror(EPERM)) != std::string::npos)
		GTEST_SKIP() << "no private pid namespace here: " << ns.report;
	std::printf("%s", ns.report.c_str());
	EXPECT_EQ(ns.report.find("FAIL"), std::string::npos) << ns.report;
	EXPECT_NE(ns.report.find(", 0 wrong kills"), std::string::npos) << ns.report;
	EXPECT_EQ(ns.status, 0);
}

struct recycle_case {
	const char *name;
	ending how;
	bool delayed;
};

// Named in test listings by its row, not by its bytes.
void PrintTo(const recycle_case &c, std::ostream *os)
{
	*os << c.name;
}

class WatchRecycledGroup : public ::testing::TestWithParam<recycle_case> {};

TEST_P(WatchRecycledGroup, NewcomerOnTheTrackedPidAndItsGroupAreNeverKilled)
{
	const recycle_case c = GetParam();
	const pwtest::round_budget plan =
		pwtest::reuse_budget(PW_REUSE_ROUNDS, PW_REUSE_BUDGET_MS, c.delayed);
	pwtest::namespace_result ns = pwtest::in_pid_namespace(
		[&c, &plan](int report) {
			reuse_tally t = recycle_tracked_groups(c.how, c.delayed, plan);
			std::string text = t.text(c.name, plan);
			(void)!write(report, text.data(), text.size());
			return t.passed(plan) ? 0 : 1;
		},
		plan.limit());
	expect_no_wrong_kill(ns);
}

INSTANTIATE_TEST_SUITE_P(
	Rounds, WatchRecycledGroup,
	::testing::Values(recycle_case{"tracked exit, monitor stopped", ending::tracked_exit, true},
			  recycle_case{"tracked exit, plain race", ending::tracked_exit, false},
			  recycle_case{"UNTRACK after the exit, monitor stopped",
				       ending::untrack_after_exit, true},
			  recycle_case{"UNTRACK after the exit, plain race",
				       ending::untrack_after_exit, false}),
	[](const ::testing::TestParamInfo<recycle_case> &info) {
		return std::string(info.param.how == ending::tracked_exit ? "TrackedExit"
									   : "UntrackAfterExit") +
		       (info.param.delayed ? "Stopped" : "Race");
	});

TEST(WatchRecycledController, NewcomerOnTheControllersPidIsNeverKilled)
{
	const pwtest::round_budget plan =
		pwtest::reuse_budget(PW_REUSE_ROUNDS, PW_REUSE_BUDGET_MS, true);
	pwtest::namespace_result ns = pwtest::in_pid_namespace(
		[&plan](int report) {
			reuse_tally t = recycle_controllers(plan);
			std::string text =
				t.text("controller ended and reaped, monitor stopped", plan);
			(void)!write(report, text.data(), text.size());
			return t.passed(plan) ? 0 : 1;
		},
		plan.limit());
	expect_no_wrong_kill(ns);
}

} // namespace
