// The acknowledged channel (--ack) end to end: each control line is answered on the monitor's
// standard output once it has taken effect, a refused line gets end of file instead, and an
// answer that cannot be written never leaves the monitor blocked.
#include "support.h"
#include "topology.h"

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using pwtest::wait_gone;
using watchtest::family;
using watchtest::topology;
using watchtest::untouched;

std::string line(const char *word, pid_t pid)
{
	return std::string(word) + " " + std::to_string(pid);
}

// A tree whose monitor runs with --ack and has said READY.
bool start_acknowledged(topology *tree)
{
	tree->monitor_options = {"--ack"};
	return tree->start() && tree->start_monitor() &&
	       pwtest::read_line(tree->output_fd()) == "READY";
}

std::string answer(topology *tree)
{
	return pwtest::read_line(tree->output_fd());
}

class WatchAck : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(watchtest::become_subreaper());
		ASSERT_TRUE(start_acknowledged(&tree));
	}

	topology tree;
};

TEST_F(WatchAck, EachLineIsAnsweredOnceItHasTakenEffect)
{
	family first;
	ASSERT_TRUE(tree.spawn(&first));
	ASSERT_TRUE(tree.write_input(line("TRACK", first.pid) + "\n"));
	EXPECT_EQ(answer(&tree), "OK " + line("TRACK", first.pid));
	// The answer names the pid as a plain number, whatever form the line gave it in; by the
	// time it is read the group has been sent its kill.
	ASSERT_TRUE(tree.write_input(" UNTRACK\t+000" + std::to_string(first.pid) + " \n"));
	EXPECT_EQ(answer(&tree), "OK " + line("UNTRACK", first.pid));
	EXPECT_FALSE(untouched(first.pid));
	EXPECT_FALSE(untouched(first.grandchild));
	// An UNTRACK that names nothing tracked changes nothing, and is answered all the same.
	ASSERT_TRUE(tree.write_input("UNTRACK 2\n"));
	EXPECT_EQ(answer(&tree), "OK UNTRACK 2");

	// Lines in one write are answered one by one, in order.
	family second;
	ASSERT_TRUE(tree.spawn(&second));
	ASSERT_TRUE(tree.write_input(line("TRACK", second.pid) + "\nUNTRACK 3\nCLOSING\n"));
	EXPECT_EQ(answer(&tree), "OK " + line("TRACK", second.pid));
	EXPECT_EQ(answer(&tree), "OK UNTRACK 3");
	EXPECT_EQ(answer(&tree), "OK CLOSING");
	// CLOSING is answered once what it tracked has been sent its kill; then the output ends
	// with the monitor.
	EXPECT_FALSE(untouched(second.pid));
	EXPECT_EQ(tree.monitor_output(), "");
	EXPECT_EQ(tree.monitor_status(), 0);
	EXPECT_EQ(tree.monitor_errors(), "");
	EXPECT_TRUE(untouched(tree.controller));
	EXPECT_TRUE(wait_gone(second.pid));
	EXPECT_TRUE(wait_gone(second.grandchild));
}

// The answer is the moment a controller can rely on: the owner may die right after it.
TEST_F(WatchAck, AnsweredTrackIsGuardedAgainstTheOwnersExit)
{
	family child;
	ASSERT_TRUE(tree.spawn(&child));
	ASSERT_TRUE(tree.write_input(line("TRACK", child.pid) + "\n"));
	ASSERT_EQ(answer(&tree), "OK " + line("TRACK", child.pid));
	ASSERT_TRUE(tree.owner_exit());
	EXPECT_TRUE(wait_gone(child.pid));
	EXPECT_TRUE(wait_gone(child.grandchild));
	EXPECT_TRUE(wait_gone(tree.controller));
	EXPECT_EQ(tree.monitor_output(), "");
	EXPECT_EQ(tree.monitor_status(), 0);
}

// A refused line is not answered: the lines before it are, then the output ends, and the exit
// status says why, as without --ack.
TEST(WatchAckRefusal, RefusedLineGetsEndOfFileInsteadOfAnAnswer)
{
	ASSERT_TRUE(watchtest::become_subreaper());
	struct refusal_case {
		const char *name;
		std::string line; // "%" stands for a pid the controller did not start
	};
	const refusal_case cases[] = {
		{"lower case", "track 5"},
		{"pid out of range", "TRACK 1"},
		{"not the controller's child", "TRACK %"},
		{"a second process while one is tracked", "TRACK @"},
		{"word alone", "UNTRACK"},
		{"blank after CLOSING", "CLOSING "},
	};
	for (const refusal_case &c : cases) {
		SCOPED_TRACE(c.name);
		topology tree;
		ASSERT_TRUE(start_acknowledged(&tree));
		family tracked, other;
		ASSERT_TRUE(tree.spawn(&tracked));
		ASSERT_TRUE(tree.spawn(&other));
		std::string refused = c.line;
		if (refused.back() == '%')
			refused = "TRACK " + std::to_string(getpid());
		if (refused.back() == '@')
			refused = line("TRACK", other.pid);
		ASSERT_TRUE(tree.write_input(line("TRACK", tracked.pid) + "\n" + refused + "\n" +
					     line("UNTRACK", tracked.pid) + "\n"));
		EXPECT_EQ(answer(&tree), "OK " + line("TRACK", tracked.pid));
		EXPECT_EQ(tree.monitor_output(), "");
		EXPECT_EQ(tree.monitor_status(), 70);
		EXPECT_EQ(tree.monitor_errors(), "");
		EXPECT_TRUE(wait_gone(tracked.pid));
		EXPECT_TRUE(wait_gone(tree.controller));
		EXPECT_TRUE(untouched(other.pid));
	}
}

// A controller that asked for answers and stopped reading them has lost track of the channel:
// the monitor ends as for a refused line, at once, rather than wait on its output.
TEST_F(WatchAck, ReaderGoneEndsTheMonitor)
{
	family child;
	ASSERT_TRUE(tree.spawn(&child));
	tree.close_output();
	ASSERT_TRUE(tree.write_input(line("TRACK", child.pid) + "\n"));
	EXPECT_EQ(tree.monitor_status(), 70);
	EXPECT_EQ(tree.monitor_errors(), "");
	EXPECT_TRUE(wait_gone(child.pid));
	EXPECT_TRUE(wait_gone(tree.controller));
}

// Answers left unread fill the pipe; a monitor blocked on its output would no longer see the
// owner's exit. It ends instead, killing what it guards, once the pipe is full.
TEST_F(WatchAck, UnreadAnswersNeverBlockTheMonitor)
{
	constexpr int OUTPUT_PAGE = 4096;
	ASSERT_EQ(fcntl(tree.output_fd(), F_SETPIPE_SZ, OUTPUT_PAGE), OUTPUT_PAGE);
	family child;
	ASSERT_TRUE(tree.spawn(&child));
	ASSERT_TRUE(tree.write_input(line("TRACK", child.pid) + "\n"));
	ASSERT_EQ(answer(&tree), "OK " + line("TRACK", child.pid));
	// 200 lines of 10 bytes fit the channel's page; each answer takes 13 bytes of the
	// output's page, so the third burst at the latest cannot be answered.
	std::string burst;
	for (int i = 0; i < 200; i++)
		burst += "UNTRACK 2\n";
	int sent = 0;
	for (; sent < 5 && tree.send(burst); sent++) {
	}
	EXPECT_LT(sent, 5) << "the monitor read everything and answered none of it";
	EXPECT_EQ(tree.monitor_status(), 70);
	EXPECT_TRUE(wait_gone(child.pid));
	EXPECT_TRUE(wait_gone(tree.controller));
	// What fitted was answered, whole lines only.
	std::string answers = tree.monitor_output();
	EXPECT_GT(answers.size(), 0u);
	EXPECT_EQ(answers.size() % 13, 0u);
}

} // namespace
