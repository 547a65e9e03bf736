// Signals sent to the watch monitor: none may leave the tracked group unguarded.
#include "support.h"
#include "topology.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using pwtest::wait_gone;
using watchtest::family;
using watchtest::topology;
using watchtest::untouched;

// A ready monitor with a tracked child that leads a group with a grandchild in it.
void start_tracking(topology *tree, family *child)
{
	ASSERT_TRUE(watchtest::become_subreaper());
	ASSERT_TRUE(tree->start());
	ASSERT_TRUE(tree->start_monitor());
	ASSERT_EQ(tree->monitor_output(), "READY\n");
	ASSERT_TRUE(tree->spawn(child));
	ASSERT_TRUE(tree->send_confirmed("TRACK " + std::to_string(child->pid) + "\n"));
}

// Each would have ended the monitor by its default action and left the tracked group running.
// Now the group goes first, the controller is left alone as after CLOSING, and the status says
// which signal it was.
TEST(WatchSignals, a_signal_that_would_end_the_monitor_kills_the_tracked_group_first)
{
	const std::vector<int> signals = {SIGTERM, SIGHUP,  SIGUSR1, SIGUSR2,     SIGALRM,
					  SIGABRT, SIGSEGV, SIGXCPU, SIGRTMIN + 1, SIGRTMAX};
	for (int sig : signals) {
		SCOPED_TRACE("signal " + std::to_string(sig));
		topology tree;
		family child;
		ASSERT_NO_FATAL_FAILURE(start_tracking(&tree, &child));
		ASSERT_EQ(kill(tree.monitor, sig), 0);
		EXPECT_EQ(tree.monitor_status(), 128 + sig);
		EXPECT_TRUE(wait_gone(child.pid)) << "tracked process";
		EXPECT_TRUE(wait_gone(child.grandchild)) << "grandchild";
		EXPECT_TRUE(untouched(tree.controller));
		EXPECT_TRUE(untouched(tree.owner));
		EXPECT_EQ(tree.monitor_errors(), "");
	}
}

// The keypresses a terminal sends to its whole foreground group, and the signals whose default
// is to be ignored, change nothing: the owner's exit is followed as always.
TEST(WatchSignals, keypress_and_ignored_signals_leave_the_monitor_guarding)
{
	topology tree;
	family child;
	ASSERT_NO_FATAL_FAILURE(start_tracking(&tree, &child));
	for (int sig : {SIGINT, SIGQUIT, SIGWINCH, SIGURG, SIGCHLD, SIGPIPE})
		ASSERT_EQ(kill(tree.monitor, sig), 0) << sig;
	// The monitor still reads and carries out its channel.
	ASSERT_TRUE(tree.send_confirmed("UNTRACK " + std::to_string(child.pid) + "\n"));
	EXPECT_TRUE(wait_gone(child.pid));
	family next;
	ASSERT_TRUE(tree.spawn(&next));
	ASSERT_TRUE(tree.send_confirmed("TRACK " + std::to_string(next.pid) + "\n"));
	ASSERT_TRUE(tree.owner_exit());
	EXPECT_TRUE(wait_gone(next.pid));
	EXPECT_TRUE(wait_gone(next.grandchild));
	EXPECT_TRUE(wait_gone(tree.controller));
	EXPECT_EQ(tree.monitor_status(), 0);
	EXPECT_EQ(tree.monitor_errors(), "");
}

std::string cwd_of(pid_t pid)
{
	char target[PATH_MAX];
	ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), target, sizeof target);
	return n < 0 ? std::string("unreadable") : std::string(target, static_cast<size_t>(n));
}

// The monitor needs no directory: it holds none of its caller's once it is ready.
TEST(WatchSignals, the_monitor_holds_no_directory)
{
	topology tree;
	family child;
	ASSERT_NO_FATAL_FAILURE(start_tracking(&tree, &child));
	EXPECT_EQ(cwd_of(tree.monitor), "/");
}

} // namespace
