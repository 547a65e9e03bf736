// The guardian acts on COMMAND's pid only while that pid still names COMMAND. Made
// deterministic in a private pid namespace, where writing ns_last_pid picks the next pid: the
// guardian is stopped, COMMAND ends and is reaped, an unrelated process is started on
// COMMAND's old pid, and only then does the guardian see COMMAND's exit.
#include "guard_support.h"
#include "namespace.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace {

using guardtest::pipe_ends;
using pwtest::milliseconds;
using pwtest::start_ticks;
using pwtest::wait_exit;

// Start times are counted in ticks, so a process started within the same tick as the old one
// would carry the same start time; the new one must come some ticks later.
void wait_until_ticks_after(long long ticks, long long later)
{
	long hz = sysconf(_SC_CLK_TCK);
	long long target_ns = (ticks + later) * (1000000000LL / hz);
	timespec at{static_cast<time_t>(target_ns / 1000000000LL),
		    static_cast<long>(target_ns % 1000000000LL)};
	while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &at, nullptr) != 0) {
	}
}

// Process 2 of the namespace: the owner. It adopts orphans, so the guardian, whose parent
// COMMAND ends first, is its child to reap.
std::string owner_with_reused_command_pid()
{
	std::ostringstream report;
	prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
	pipe_ends in, out, err, hold;
	pid_t launcher = fork();
	if (launcher == 0) {
		setpgid(0, 0);
		guardtest::exec_guard_parent({"sh", "-c", "echo $$; read -r _; exit 3"},
					     {in.r, out.w, err.w});
	}
	in.close_r();
	out.close_w();
	err.close_w();
	report << "command_pid_is_launcher="
	       << (guardtest::read_line(out.r) == std::to_string(launcher)) << "\n";
	long long old_start = start_ticks(launcher);
	pid_t guardian = guardtest::find_guardian(launcher);
	report << "guardian_found=" << (guardian > 1) << "\n";
	if (guardian <= 1) {
		kill(launcher, SIGKILL);
		wait_exit(launcher);
		return report.str();
	}

	// Asleep in its wait, the stopped guardian cannot run again before SIGCONT.
	kill(guardian, SIGSTOP);
	(void)!write(in.w, "\n", 1);
	report << "command_status=" << wait_exit(launcher) << "\n";

	wait_until_ticks_after(old_start, 3);
	report << "next_pid_set=" << pwtest::next_pid_will_be(launcher) << "\n";
	pid_t fresh = fork();
	if (fresh == 0) {
		// Not a group leader: it stays in the owner's group, and ends only when told.
		hold.close_w();
		char c;
		_exit(read(hold.r, &c, 1) == 0 ? 0 : 1);
	}
	hold.close_r();
	report << "fresh_on_old_pid=" << (fresh == launcher) << "\n";
	report << "fresh_start_differs=" << (start_ticks(fresh) != old_start) << "\n";

	kill(guardian, SIGCONT);
	report << "guardian_status=" << wait_exit(guardian) << "\n";
	report << "fresh_alive=" << pwtest::alive(fresh) << "\n";
	hold.close_w();
	report << "fresh_status=" << wait_exit(fresh) << "\n";
	report << "err=" << guardtest::escaped(pwtest::read_to_end(err.r)) << "\n";
	return report.str();
}

TEST(guard_pid_reuse, guardian_spares_a_fresh_process_on_commands_old_pid)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root for a private pid namespace";
	auto report = guardtest::run_as_namespace_init(
		[] {
			pipe_ends result;
			pid_t owner = fork();
			if (owner == 0) {
				std::string text = owner_with_reused_command_pid();
				(void)!write(result.w, text.data(), text.size());
				_exit(0);
			}
			result.close_w();
			std::string text = pwtest::read_to_end(result.r);
			return text + "owner_status=" + std::to_string(wait_exit(owner)) + "\n";
		});
	ASSERT_EQ(report["setup"], "");
	ASSERT_EQ(report["command_pid_is_launcher"], "1");
	ASSERT_EQ(report["guardian_found"], "1");
	EXPECT_EQ(report["command_status"], "3");
	ASSERT_EQ(report["next_pid_set"], "1");
	ASSERT_EQ(report["fresh_on_old_pid"], "1");
	ASSERT_EQ(report["fresh_start_differs"], "1");
	// The guardian saw COMMAND's exit and finished in order...
	EXPECT_EQ(report["guardian_status"], "0");
	// ...without touching the process that now holds the pid.
	EXPECT_EQ(report["fresh_alive"], "1");
	EXPECT_EQ(report["fresh_status"], "0");
	EXPECT_EQ(report["err"], "");
	EXPECT_EQ(report["owner_status"], "0");
	EXPECT_EQ(report["holder_status"], "0");
}

// Round after round, COMMAND leads a group alone and is killed, its owner reaps it at once,
// and its pid passes to a newcomer that leads a group of its own with a member; the guardian
// then takes COMMAND's exit. With the guardian stopped meanwhile the newcomer is always there
// first, most rounds within COMMAND's start tick; as a plain race it is there now and then.
// The newcomer and its member are never to be killed.

#ifndef PW_REUSE_ROUNDS
#define PW_REUSE_ROUNDS 300
#endif
#ifndef PW_REUSE_BUDGET_MS
#define PW_REUSE_BUDGET_MS 10000
#endif

struct guard_tally {
	int rounds = 0;
	int same_tick = 0;
	int wrong_kills = 0;
	std::string error;
};

// One round, run by the owner: "" when it could be built, or why not.
std::string recycle_guarded_once(bool delayed, guard_tally *t)
{
	static const std::string linger = pwtest::helper_path("linger");
	if (delayed)
		pwtest::wait_for_tick_start();
	pipe_ends out;
	pid_t command = fork();
	if (command == 0) {
		setpgid(0, 0);
		guardtest::exec_guard_parent({linger}, {-1, out.w, -1});
	}
	out.close_w();
	if (command < 0 || guardtest::read_line(out.r) != "READY")
		return "COMMAND did not start";
	const long long ticks = start_ticks(command);
	const pid_t guardian = guardtest::find_guardian(command);
	if (guardian <= 1) {
		kill(command, SIGKILL);
		wait_exit(command);
		return "no guardian";
	}
	// Asleep in its wait, the guardian is stopped before it can run again.
	if (delayed)
		kill(guardian, SIGSTOP);
	kill(command, SIGKILL);
	wait_exit(command);
	pwtest::newcomer n;
	const bool placed = pwtest::start_newcomer_on(command, &n);
	if (placed && start_ticks(n.pid) == ticks)
		t->same_tick++;
	if (delayed)
		kill(guardian, SIGCONT);
	// COMMAND is gone, so the guardian is this subreaper's child now.
	const int status = wait_exit(guardian);
	if (placed && !n.untouched())
		t->wrong_kills++;
	pwtest::end_newcomer(n);
	if (!placed)
		return "the newcomer did not get pid " + std::to_string(command);
	if (status != 0)
		return "guardian status " + std::to_string(status) + ", not 0";
	return "";
}

std::string recycle_guarded(bool delayed, const pwtest::round_budget &plan)
{
	prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
	guard_tally t;
	for (; t.error.empty() && plan.go_on(t.rounds, t.same_tick); t.rounds++)
		t.error = recycle_guarded_once(delayed, &t);
	return "rounds=" + std::to_string(t.rounds) + "\nsame_tick=" + std::to_string(t.same_tick) +
	       "\nwrong_kills=" + std::to_string(t.wrong_kills) + "\nerror=" + t.error +
	       "\nshortfall=" + plan.shortfall(t.rounds, t.same_tick) + "\n";
}

class guard_recycled_group : public ::testing::TestWithParam<bool> {};

TEST_P(guard_recycled_group, newcomer_on_commands_pid_and_its_group_are_never_killed)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root for a private pid namespace";
	const bool delayed = GetParam();
	const pwtest::round_budget plan =
		pwtest::reuse_budget(PW_REUSE_ROUNDS, PW_REUSE_BUDGET_MS, delayed);
	auto report = guardtest::run_as_namespace_init(
		[delayed, &plan] {
			// The owner is process 2: the launcher's parent must not be the namespace's
			// init.
			pipe_ends result;
			pid_t owner = fork();
			if (owner == 0) {
				std::string text = recycle_guarded(delayed, plan);
				(void)!write(result.w, text.data(), text.size());
				_exit(0);
			}
			result.close_w();
			std::string text = pwtest::read_to_end(result.r, plan.limit());
			return text + "owner_status=" + std::to_string(wait_exit(owner)) + "\n";
		},
		plan.limit() + milliseconds(5000));
	ASSERT_EQ(report["setup"], "");
	std::printf("guard-parent, %s: %s rounds, %s within COMMAND's start tick, %s wrong kills\n",
		    delayed ? "guardian stopped" : "plain race", report["rounds"].c_str(),
		    report["same_tick"].c_str(), report["wrong_kills"].c_str());
	EXPECT_EQ(report["error"], "");
	EXPECT_EQ(report["shortfall"], "");
	EXPECT_EQ(report["wrong_kills"], "0");
	EXPECT_EQ(report["owner_status"], "0");
	EXPECT_EQ(report["holder_status"], "0");
}

INSTANTIATE_TEST_SUITE_P(rounds, guard_recycled_group, ::testing::Values(true, false),
			 [](const ::testing::TestParamInfo<bool> &info) {
				 return std::string(info.param ? "guardian_stopped" : "plain_race");
			 });

} // namespace
