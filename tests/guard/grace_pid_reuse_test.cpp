// --grace never reaches a recycled pid. Round after round in a private pid namespace, COMMAND
// leads a group alone and is killed, its owner reaps it at once, and its pid passes to a
// newcomer that leads a group of its own with a member, while the guardian is stopped; then the
// guardian takes COMMAND's exit, which with --grace means SIGTERM to COMMAND's group (and tree)
// first, a wait, then SIGKILL. The newcomer's group carries COMMAND's old number, so the wait
// lasts the whole grace; neither signal may reach it. Rounds run for a time budget; the test
// asserts on the rounds that ran.
#include "guard_support.h"
#include "namespace.h"

#include <chrono>
#include <csignal>
#include <cstdio>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

using guardtest::pipe_ends;
using pwtest::milliseconds;
using pwtest::wait_exit;

constexpr milliseconds BUDGET{15000};
constexpr int MAX_ROUNDS = 300;
constexpr int MIN_ROUNDS = 10;

struct tally {
	int rounds = 0;
	int same_tick = 0;
	int wrong_signals = 0;
	std::string error;
};

// One round, run by the owner: "" when it could be built, or why not.
std::string recycle_once(const std::vector<std::string> &options, tally *t)
{
	static const std::string linger = pwtest::helper_path("linger");
	pipe_ends out;
	pid_t command = fork();
	if (command == 0) {
		setpgid(0, 0);
		guardtest::exec_guard_parent({linger}, {-1, out.w, -1}, options);
	}
	out.close_w();
	if (command < 0 || guardtest::read_line(out.r) != "READY")
		return "COMMAND did not start";
	const long long ticks = pwtest::start_ticks(command);
	const pid_t guardian = guardtest::find_guardian(command);
	if (guardian <= 1) {
		kill(command, SIGKILL);
		wait_exit(command);
		return "no guardian";
	}
	// Asleep in its wait, the guardian is stopped before it can run again.
	kill(guardian, SIGSTOP);
	kill(command, SIGKILL);
	wait_exit(command);
	pwtest::newcomer n;
	const bool placed = pwtest::start_newcomer_on(command, &n);
	if (placed && pwtest::start_ticks(n.pid) == ticks)
		t->same_tick++;
	kill(guardian, SIGCONT);
	const int status = wait_exit(guardian);
	// Both newcomers sleep with SIGTERM at its default: one that got it is gone or going.
	if (placed && !n.untouched())
		t->wrong_signals++;
	pwtest::end_newcomer(n);
	if (!placed)
		return "the newcomer did not get pid " + std::to_string(command);
	if (status != 0)
		return "guardian status " + std::to_string(status) + ", not 0";
	return "";
}

std::string recycle(const std::vector<std::string> &options)
{
	prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
	tally t;
	auto end = std::chrono::steady_clock::now() + BUDGET;
	for (; t.rounds < MAX_ROUNDS && t.error.empty() && std::chrono::steady_clock::now() < end;
	     t.rounds++)
		t.error = recycle_once(options, &t);
	return "rounds=" + std::to_string(t.rounds) + "\nsame_tick=" + std::to_string(t.same_tick) +
	       "\nwrong_signals=" + std::to_string(t.wrong_signals) + "\nerror=" + t.error + "\n";
}

class guard_grace_recycled : public ::testing::TestWithParam<bool> {};

TEST_P(guard_grace_recycled, neither_sigterm_nor_sigkill_reaches_a_newcomer_on_commands_pid)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root for a private pid namespace";
	std::vector<std::string> options = {"--grace", "0.05"};
	if (GetParam())
		options.push_back("--tree");
	auto report = guardtest::run_as_namespace_init(
		[options] {
			// The owner is process 2: the launcher's parent must not be the namespace's
			// init.
			pipe_ends result;
			pid_t owner = fork();
			if (owner == 0) {
				std::string text = recycle(options);
				(void)!write(result.w, text.data(), text.size());
				_exit(0);
			}
			result.close_w();
			std::string text = pwtest::read_to_end(result.r, BUDGET + milliseconds(20000));
			return text + "owner_status=" + std::to_string(wait_exit(owner)) + "\n";
		},
		BUDGET + milliseconds(30000));
	ASSERT_EQ(report["setup"], "");
	std::printf("guard-parent %s: %s rounds, %s within COMMAND's start tick, %s wrong signals\n",
		    GetParam() ? "--grace --tree" : "--grace", report["rounds"].c_str(),
		    report["same_tick"].c_str(), report["wrong_signals"].c_str());
	EXPECT_EQ(report["error"], "");
	EXPECT_GE(std::stoi(report["rounds"]), MIN_ROUNDS) << "too few rounds ran to say anything";
	EXPECT_EQ(report["wrong_signals"], "0");
	EXPECT_EQ(report["owner_status"], "0");
	EXPECT_EQ(report["holder_status"], "0");
}

INSTANTIATE_TEST_SUITE_P(options, guard_grace_recycled, ::testing::Values(false, true),
			 [](const ::testing::TestParamInfo<bool> &info) {
				 return std::string(info.param ? "grace_and_tree" : "grace");
			 });

} // namespace
