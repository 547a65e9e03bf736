// The process tree on real trees: built twice, once where control groups can be made and once
// in a mount namespace whose cgroup2 file system is read-only, which leaves every tree to the
// sweep. The cases are the same; where the two ways reach differently, the test says so.

#include "namespace.h"
#include "support.h"
#include "tree_support.h"

#include "platform/platform.h"
#include "proc/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pwtest;

namespace {

#if PW_EXPECT_CGROUP
#define TREE_SUITE tree_cgroup_test
constexpr bool BY_CGROUP = true;
const std::string SETUP_FAILURE;
#else
#define TREE_SUITE tree_sweep_test
constexpr bool BY_CGROUP = false;
// Before any test and while the process has one thread.
const std::string SETUP_FAILURE = make_cgroups_read_only();
#endif

// Our child, in the tree from before its exec; out_fd becomes its standard output when set.
pid_t start_in_tree(const process_tree *tree, const std::vector<std::string> &argv, int out_fd = -1)
{
	std::vector<char *> args = c_argv(argv);
	pid_t pid = fork();
	if (pid == 0) {
		if (out_fd >= 0)
			dup2(out_fd, 1);
		join_process_tree(tree);
		execvp(args[0], args.data());
		_exit(127);
	}
	return pid;
}

// As a mode adds a root: through a hold taken on the process when it was read.
int add_by_identity(process_tree *tree, pid_t pid)
{
	pw::held_process held;
	if (pw::hold_identity(pid, &held, nullptr) != 0)
		return -1;
	const pw::process_identity &id = held.identity;
	held_record expected = {id.pid, id.start_sec, id.start_usec, id.unique_id};
	int result = add_to_process_tree(tree, held.hold, &expected);
	pw::release_identity(&held);
	return result;
}

pid_t start_sibling(const std::string &marker)
{
	pid_t pid = fork();
	if (pid == 0) {
		setsid();
		execlp("sleep", "sleep", marker.c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}
	return pid;
}

std::string own_group_prefix(pid_t pid)
{
	return "pidwarden." + std::to_string(pid) + ".";
}

std::string cgroup_of(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
	std::string line, own;
	while (std::getline(in, line))
		if (line.rfind("0::", 0) == 0)
			own = line.substr(3);
	return own;
}

// Cleans up what a case started, whatever it asserted.
struct marked_cleanup {
	std::vector<std::string> markers;
	~marked_cleanup()
	{
		for (const auto &m : markers)
			kill_marked(m);
	}
};

// One suite name a binary, so that the two builds of these cases stay apart in ctest.
class TREE_SUITE : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(SETUP_FAILURE, ""); }
};

TEST_F(TREE_SUITE, the_kill_reaches_every_escapee_and_nothing_else)
{
	std::string marker = fresh_marker();
	std::string sibling_marker = fresh_marker();
	marked_cleanup cleanup{{marker, sibling_marker}};
	process_guard guard;
	pid_t sibling = guard.add(start_sibling(sibling_marker));

	process_tree tree;
	ASSERT_EQ(open_process_tree(&tree, 0), 0);
	EXPECT_EQ(tree.group_fd >= 0, BY_CGROUP);
	int report[2];
	ASSERT_EQ(pipe(report), 0);
	pid_t root = guard.add(start_in_tree(&tree, escapee_command(report[1], marker)));
	close(report[1]);
	ASSERT_EQ(add_by_identity(&tree, root), 0);
	escapee_report got = read_escapee_report(report[0]);
	close(report[0]);
	ASSERT_TRUE(got.complete());
	EXPECT_EQ(got.root, root);

	ASSERT_EQ(kill_process_tree(&tree), 0);
	std::vector<pid_t> spared;
	if (!BY_CGROUP)
		spared.push_back(got.daemon);
	std::vector<pid_t> left = survivors_of_kill(marker, spared);
	if (BY_CGROUP) {
		EXPECT_TRUE(left.empty()) << left.size() << " processes of the tree survived";
	} else {
		// Without a reaper the daemon went to init before the kill: out of the sweep's reach,
		// and the one survivor.
		EXPECT_EQ(left, std::vector<pid_t>{got.daemon});
	}
	EXPECT_TRUE(alive(sibling));
	EXPECT_EQ(wait_exit(root), 128 + SIGKILL);
	EXPECT_EQ(close_process_tree(&tree), 0);
	EXPECT_TRUE(control_groups_named(own_group_prefix(getpid())).empty());
}

// As supervise mode runs it: a reaper in a process of its own, beside a sibling it never owned.
TEST_F(TREE_SUITE, a_reaper_reaches_the_orphans_too)
{
	std::string marker = fresh_marker();
	std::string sibling_marker = fresh_marker();
	marked_cleanup cleanup{{marker, sibling_marker}};
	process_guard guard;
	pid_t sibling = guard.add(start_sibling(sibling_marker));

	int report[2], status[2], control[2];
	ASSERT_EQ(pipe(report), 0);
	ASSERT_EQ(pipe(status), 0);
	ASSERT_EQ(pipe(control), 0);
	pid_t reaper = fork();
	if (reaper == 0) {
		close(report[0]);
		close(status[0]);
		close(control[1]);
		process_tree tree;
		char step;
		if (open_process_tree(&tree, TREE_REAPER) != 0)
			_exit(10);
		pid_t root = start_in_tree(&tree, escapee_command(report[1], marker));
		close(report[1]);
		if (add_by_identity(&tree, root) != 0)
			_exit(11);
		(void)!write(status[1], tree.group_fd >= 0 ? "c" : "s", 1);
		if (read(control[0], &step, 1) != 1 || kill_process_tree(&tree) != 0)
			_exit(12);
		(void)!write(status[1], "k", 1);
		if (read(control[0], &step, 1) != 1 || close_process_tree(&tree) != 0)
			_exit(13);
		reap_orphans(0);
		_exit(0);
	}
	guard.add(reaper);
	close(report[1]);
	close(status[1]);
	close(control[0]);
	EXPECT_EQ(read_bounded(status[0], 1), BY_CGROUP ? "c" : "s");
	escapee_report got = read_escapee_report(report[0]);
	close(report[0]);
	ASSERT_TRUE(got.complete());
	if (!BY_CGROUP) {
		EXPECT_EQ(parent_of(got.daemon), reaper) << "the orphan did not come back to the reaper";
	}

	ASSERT_EQ(write(control[1], "k", 1), 1);
	EXPECT_EQ(read_bounded(status[0], 1), "k");
	std::vector<pid_t> left = survivors_of_kill(marker);
	EXPECT_TRUE(left.empty()) << left.size() << " processes of the tree survived";
	EXPECT_TRUE(alive(sibling));
	ASSERT_EQ(write(control[1], "c", 1), 1);
	EXPECT_EQ(wait_exit(reaper), 0);
	close(status[0]);
	close(control[1]);
	EXPECT_TRUE(control_groups_named(own_group_prefix(reaper)).empty());
}

TEST_F(TREE_SUITE, a_process_that_cannot_be_stopped_is_still_killed)
{
	std::string marker = fresh_marker();
	marked_cleanup cleanup{{marker}};
	process_guard guard;
	process_tree tree;
	ASSERT_EQ(open_process_tree(&tree, 0), 0);
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	pid_t root = guard.add(start_in_tree(&tree, {helper_path("unstoppable"), marker}, out[1]));
	close(out[1]);
	ASSERT_EQ(add_by_identity(&tree, root), 0);
	std::string line = read_line(out[0]);
	close(out[0]);
	ASSERT_FALSE(line.empty());
	pid_t child = static_cast<pid_t>(strtol(line.c_str() + line.find(' '), nullptr, 10));
	ASSERT_GT(child, 0);

	ASSERT_EQ(kill_process_tree(&tree), 0);
	EXPECT_TRUE(wait_gone(child));
	EXPECT_EQ(wait_exit(root), 128 + SIGKILL);
	EXPECT_TRUE(survivors_of_kill(marker).empty());
	EXPECT_EQ(close_process_tree(&tree), 0);
}

// A tree that is closed without a kill leaves its processes running and no group behind.
TEST_F(TREE_SUITE, a_close_without_kill_leaves_the_processes_and_no_group)
{
	std::string marker = fresh_marker();
	marked_cleanup cleanup{{marker}};
	process_guard guard;
	process_tree tree;
	ASSERT_EQ(open_process_tree(&tree, 0), 0);
	std::string outside = cgroup_of(getpid());
	pid_t root = guard.add(start_in_tree(&tree, {"sleep", marker}));
	ASSERT_EQ(add_by_identity(&tree, root), 0);
	if (BY_CGROUP) {
		EXPECT_NE(cgroup_of(root), outside);
	}
	EXPECT_EQ(close_process_tree(&tree), 0);
	EXPECT_TRUE(alive(root));
	EXPECT_EQ(cgroup_of(root), outside);
	EXPECT_TRUE(control_groups_named(own_group_prefix(getpid())).empty());
}

// A hold whose process has been reaped names nobody: it is refused, and nothing is moved.
TEST_F(TREE_SUITE, add_refuses_a_hold_whose_process_is_gone)
{
	process_tree tree;
	ASSERT_EQ(open_process_tree(&tree, 0), 0);
	pid_t gone = fork();
	if (gone == 0)
		_exit(0);
	pw::held_process held;
	ASSERT_EQ(pw::hold_identity(gone, &held, nullptr), 0);
	ASSERT_EQ(wait_exit(gone), 0);
	const pw::process_identity &id = held.identity;
	held_record expected = {id.pid, id.start_sec, id.start_usec, id.unique_id};
	errno = 0;
	EXPECT_EQ(add_to_process_tree(&tree, held.hold, &expected), -1);
	EXPECT_EQ(errno, ESRCH);
	EXPECT_EQ(tree.root.pid, 0);
	EXPECT_EQ(tree.root_fd, -1);
	pw::release_identity(&held);
	EXPECT_EQ(kill_process_tree(&tree), 0);
	EXPECT_EQ(close_process_tree(&tree), 0);
}

// The root ends and is reaped, and a process outside the tree gets its pid: the kill must not
// reach that process, in the control group's way or the sweep's.
TEST_F(TREE_SUITE, a_recycled_root_pid_is_never_touched)
{
	namespace_result result = in_pid_namespace([](int report_fd) {
		process_tree tree;
		if (open_process_tree(&tree, 0) != 0)
			return 1;
		int go[2];
		if (pipe(go) != 0)
			return 2;
		pid_t root = fork();
		if (root == 0) {
			close(go[1]);
			join_process_tree(&tree);
			char byte;
			(void)!read(go[0], &byte, 1);
			_exit(0);
		}
		close(go[0]);
		if (add_by_identity(&tree, root) != 0)
			return 3;
		close(go[1]);
		if (reap(root) != 0 || !next_pid_will_be(root))
			return 4;
		pid_t stranger = fork();
		if (stranger == 0) {
			for (;;)
				pause();
		}
		if (stranger != root) {
			dprintf(report_fd, "pid %d was not handed out again (got %d)\n", root, stranger);
			return 5;
		}
		int killed = kill_process_tree(&tree);
		int raw = 0;
		pid_t changed = waitpid(stranger, &raw, WNOHANG | WUNTRACED);
		dprintf(report_fd, "kill %d, stranger %s\n", killed,
			changed == 0 ? "untouched" : "signalled");
		kill(stranger, SIGKILL);
		reap(stranger);
		return close_process_tree(&tree) == 0 ? 0 : 6;
	});
	ASSERT_FALSE(result.unavailable) << result.report;
	EXPECT_EQ(result.status, 0) << result.report;
	EXPECT_EQ(result.report, "kill 0, stranger untouched\n");
}

// Where no cgroup2 file system is mounted at all (a host with the version 1 hierarchies alone),
// the tree is swept: all of it is killed but the daemon that went to init before.
TEST_F(TREE_SUITE, without_a_cgroup2_mount_the_tree_is_swept)
{
	std::string marker = fresh_marker();
	marked_cleanup cleanup{{marker}};
	// A process of its own unmounts the file system and runs the whole case; its exit status
	// says how far it got.
	pid_t owner = fork();
	if (owner == 0) {
		if (!make_cgroups_absent().empty())
			_exit(10);
		process_tree tree;
		if (open_process_tree(&tree, 0) != 0 || tree.group_fd != -1)
			_exit(11);
		int report[2];
		if (pipe(report) != 0)
			_exit(12);
		pid_t root = start_in_tree(&tree, escapee_command(report[1], marker));
		close(report[1]);
		escapee_report got = read_escapee_report(report[0]);
		if (!got.complete() || add_by_identity(&tree, root) != 0)
			_exit(13);
		if (kill_process_tree(&tree) != 0)
			_exit(14);
		if (survivors_of_kill(marker, {got.daemon}) != std::vector<pid_t>{got.daemon})
			_exit(15);
		_exit(wait_exit(root) == 128 + SIGKILL && close_process_tree(&tree) == 0 ? 0 : 16);
	}
	process_guard guard;
	guard.add(owner);
	EXPECT_EQ(wait_exit(owner), 0);
}

} // namespace
