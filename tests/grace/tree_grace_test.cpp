// --tree with --grace: when the owner ends, SIGTERM reaches every process of the tree, also
// those that left COMMAND's group and session (a setsid child, a daemon, forking loops), which
// all end on it; so the run ends long before the grace is up, with nothing left. Built twice:
// once where control groups can be made (each member signalled through a pidfd), once where the
// cgroup2 file system is read-only, so that the tree is swept (stopped, signalled, continued).
#include "log_records.h"
#include "support.h"
#include "tree_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

using namespace pwtest;

namespace {

#if PW_EXPECT_CGROUP
#define TREE_GRACE_SUITE tree_grace_cgroup_test
constexpr bool BY_CGROUP = true;
const std::string SETUP_FAILURE;
#else
#define TREE_GRACE_SUITE tree_grace_sweep_test
constexpr bool BY_CGROUP = false;
// Before any test and while the process has one thread; the program inherits the namespace.
const std::string SETUP_FAILURE = make_cgroups_read_only();
#endif

using clock_type = std::chrono::steady_clock;
constexpr milliseconds GRACE{30000};

struct marked_cleanup {
	std::string marker;
	~marked_cleanup() { kill_marked(marker); }
};

class TREE_GRACE_SUITE : public ::testing::TestWithParam<bool> {
protected:
	void SetUp() override
	{
		if (!SETUP_FAILURE.empty())
			GTEST_SKIP() << SETUP_FAILURE;
	}
	std::string marker = fresh_marker();
	marked_cleanup cleanup{marker};
	process_guard guard;
};

// Param: guard-parent (true) or supervise (false).
TEST_P(TREE_GRACE_SUITE, every_process_of_the_tree_gets_sigterm_and_ends_on_it)
{
	const bool guard_parent = GetParam();
	std::string log_path = gracetest::fresh_log_path(guard_parent ? "tree-guard" : "tree-sv");
	int report[2], pids[2];
	ASSERT_EQ(pipe(report), 0);
	ASSERT_EQ(pipe2(pids, O_CLOEXEC), 0);
	std::vector<std::string> words = {pidwarden_path(), "--grace", "30", "--tree", "--log",
					  log_path};
	if (guard_parent)
		words.insert(words.end(), {"--guard-parent", "--"});
	else
		words.insert(words.end(), {"--supervise", "1", "--"});
	for (auto &w : escapee_command(report[1], marker))
		words.push_back(w);
	std::vector<char *> argv = c_argv(words);
	pid_t owner = fork();
	if (owner == 0) {
		pid_t child = fork();
		if (child == 0) {
			if (guard_parent)
				setpgid(0, 0);
			execv(argv[0], argv.data());
			_exit(127);
		}
		(void)!write(pids[1], &child, sizeof child);
		for (;;)
			pause();
	}
	guard.add(owner);
	close(report[1]);
	close(pids[1]);
	pid_t program = -1;
	std::string got_pid = read_bounded(pids[0], sizeof program);
	close(pids[0]);
	ASSERT_EQ(got_pid.size(), sizeof program);
	memcpy(&program, got_pid.data(), sizeof program);
	escapee_report got = read_escapee_report(report[0]);
	close(report[0]);
	ASSERT_TRUE(got.complete());

	auto killed = clock_type::now();
	kill(owner, SIGKILL);
	EXPECT_EQ(wait_exit(owner), 128 + SIGKILL);
	gracetest::log_file log = gracetest::read_log(log_path);
	pid_t last = program;
	if (guard_parent) {
		int armed = gracetest::find_event(log, "armed");
		ASSERT_GE(armed, 0) << gracetest::event_list(log);
		last = std::stoi(log.records[armed].fields["pidwarden"]);
	}
	ASSERT_TRUE(wait_gone(last, GRACE + milliseconds(30000)));
	EXPECT_LT(clock_type::now() - killed, GRACE / 2)
		<< "the tree did not end on SIGTERM: the run waited for the grace";

	// A sweep from a process that is not the reaper cannot reach the daemon, which went to
	// init before; everything else died, and on SIGTERM, since the wait ended with all gone.
	std::vector<pid_t> spared;
	if (guard_parent && !BY_CGROUP)
		spared.push_back(got.daemon);
	EXPECT_EQ(survivors_of_kill(marker, spared), spared);
	log = gracetest::read_log(log_path);
	int term = gracetest::find_event(log, "signal", 0, "target", "tree");
	ASSERT_GE(term, 0) << gracetest::event_list(log);
	EXPECT_EQ(log.records[term].fields["signal"], "TERM");
	EXPECT_EQ(log.records[term].fields["via"], BY_CGROUP ? "cgroup" : "sweep");
	// The root, the setsid child, three loops and what they run; the daemon where reached.
	EXPECT_GE(std::stoi(log.records[term].fields["reached"]), 5);
	int ended = gracetest::find_event(log, "grace_ended");
	ASSERT_GE(ended, 0);
	EXPECT_EQ(log.records[ended].fields["reason"], "gone")
		<< "SIGTERM reached " << log.records[term].fields["reached"] << "\n"
		<< gracetest::event_list(log);
	unlink(log_path.c_str());
}

// A process that ends on SIGTERM leaves its child, which ignores it, to init, where a sweep
// from the tree's root no longer finds it; the kill at the grace's end still reaches it.
TEST_P(TREE_GRACE_SUITE, a_child_orphaned_by_sigterm_is_still_killed)
{
	const bool guard_parent = GetParam();
	std::string log_path = gracetest::fresh_log_path(guard_parent ? "orphan-guard" : "orphan-sv");
	int report[2], pids[2];
	ASSERT_EQ(pipe(report), 0);
	ASSERT_EQ(pipe2(pids, O_CLOEXEC), 0);
	std::vector<std::string> words = {pidwarden_path(), "--tree", "--grace", "1", "--log",
					  log_path};
	if (guard_parent)
		words.insert(words.end(), {"--guard-parent", "--"});
	else
		words.insert(words.end(), {"--supervise", "1", "--"});
	// The child ignores SIGTERM and passes that on to sleep, in a session of its own, out of
	// the group's reach; the root waits with SIGTERM at its default.
	words.insert(words.end(),
		     {"sh", "-c",
		      "(trap '' TERM; exec setsid sleep \"$2\") & echo \"child $!\" >&\"$1\"; wait",
		      "root",
		      std::to_string(report[1]), marker});
	std::vector<char *> argv = c_argv(words);
	pid_t owner = fork();
	if (owner == 0) {
		pid_t child = fork();
		if (child == 0) {
			if (guard_parent)
				setpgid(0, 0);
			execv(argv[0], argv.data());
			_exit(127);
		}
		(void)!write(pids[1], &child, sizeof child);
		for (;;)
			pause();
	}
	guard.add(owner);
	close(report[1]);
	close(pids[1]);
	pid_t program = -1;
	std::string got_pid = read_bounded(pids[0], sizeof program);
	close(pids[0]);
	ASSERT_EQ(got_pid.size(), sizeof program);
	memcpy(&program, got_pid.data(), sizeof program);
	std::string line = read_line(report[0]);
	close(report[0]);
	ASSERT_EQ(line.rfind("child ", 0), 0u) << line;
	pid_t sleeper = std::stoi(line.substr(6));

	kill(owner, SIGKILL);
	EXPECT_EQ(wait_exit(owner), 128 + SIGKILL);
	pid_t last = program;
	if (guard_parent) {
		gracetest::log_file log = gracetest::read_log(log_path);
		int armed = gracetest::find_event(log, "armed");
		ASSERT_GE(armed, 0) << gracetest::event_list(log);
		last = std::stoi(log.records[armed].fields["pidwarden"]);
	}
	ASSERT_TRUE(wait_gone(last, milliseconds(60000)));
	EXPECT_TRUE(wait_gone(sleeper, milliseconds(5000))) << "the orphaned child outlived the kill";
	EXPECT_EQ(survivors_of_kill(marker), std::vector<pid_t>{});
	unlink(log_path.c_str());
}

INSTANTIATE_TEST_SUITE_P(forms, TREE_GRACE_SUITE, ::testing::Values(false, true),
			 [](const ::testing::TestParamInfo<bool> &info) {
				 return std::string(info.param ? "guard_parent" : "supervise");
			 });

} // namespace
