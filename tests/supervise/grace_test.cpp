// The grace period, waited out in full: a COMMAND that outlives the forwarded SIGTERM is killed
// with its group once SIGNAL_GRACE_MS has passed, and not much later.

#include "supervise_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

using svtest::describe;
using svtest::supervise_test;

constexpr std::chrono::milliseconds GRACE{10000};
// How much later than the grace period the kill may come on a loaded machine. A grace period
// half as long again fails the test.
constexpr std::chrono::milliseconds LATE_BY{5000};

TEST_F(supervise_test, a_command_that_outlives_sigterm_is_killed_when_the_grace_period_ends)
{
	int report[2];
	ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
	svtest::launch how;
	how.argv = {pwtest::pidwarden_path(), "--supervise", "1", "--", pwtest::helper_path("family"),
		    "hold"};
	how.report_fd = report[1];
	pid_t pid = guard.add(svtest::start(how));
	ASSERT_GT(pid, 0);
	close(report[1]);
	svtest::family command;
	std::string line = svtest::read_line(report[0]);
	ASSERT_TRUE(svtest::parse_family(line, &command)) << "report: '" << line << "'";
	guard.add(command.pid);
	guard.add(command.grandchild);

	auto sent = std::chrono::steady_clock::now();
	ASSERT_EQ(kill(pid, SIGTERM), 0);
	EXPECT_EQ(svtest::read_line(report[0]), std::to_string(SIGTERM)) << "SIGTERM was not forwarded";
	// Both bounds: the program sets its deadline only after the signal was sent, so the kill
	// cannot come sooner than GRACE after it; and the wait, started after COMMAND reported
	// the forwarded signal, gives up LATE_BY after the grace period (killing the program).
	EXPECT_EQ(describe(svtest::wait_raw(pid, GRACE + LATE_BY)), svtest::exited_with(137))
		<< "not killed within " << (GRACE + LATE_BY).count() << " ms of the forwarded SIGTERM";
	EXPECT_GE(std::chrono::steady_clock::now() - sent, GRACE) << "killed before the grace period";
	EXPECT_EQ(describe(svtest::wait_raw(command.grandchild)), svtest::killed_by(SIGKILL));
	EXPECT_EQ(pwtest::read_to_end(report[0]), "");
	close(report[0]);
}

} // namespace
