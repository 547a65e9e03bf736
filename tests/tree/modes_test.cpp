// --tree end to end: the real binary in each of its three forms, in front of a tree whose members
// leave their group (a setsid child, an orphaned daemon, loops forking during the kill), beside a
// sibling it never owned. Built twice: once where control groups can be made, once in a mount
// namespace whose cgroup2 file system is read-only, so that the program sweeps.

#include "support.h"
#include "tree_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pwtest;

namespace {

#if PW_EXPECT_CGROUP
#define MODES_SUITE tree_modes_cgroup_test
constexpr bool BY_CGROUP = true;
const std::string SETUP_FAILURE;
#else
#define MODES_SUITE tree_modes_sweep_test
constexpr bool BY_CGROUP = false;
// Before any test and while the process has one thread; the program inherits the namespace.
const std::string SETUP_FAILURE = make_cgroups_read_only();
#endif

std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string> &tail)
{
	head.insert(head.end(), tail.begin(), tail.end());
	return head;
}

[[noreturn]] void exec_or_die(const std::vector<std::string> &argv)
{
	std::vector<char *> args = c_argv(argv);
	execvp(args[0], args.data());
	_exit(127);
}

pid_t fork_call(const std::function<int()> &body)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(body());
	return pid;
}

void write_pid(int fd, pid_t pid)
{
	(void)!write(fd, &pid, sizeof pid);
}

// A child that executes argv once setup has run in it.
pid_t start_argv(const std::vector<std::string> &argv, const std::function<void()> &setup = {})
{
	return fork_call([&] {
		if (setup)
			setup();
		exec_or_die(argv);
		return 127;
	});
}

// An owner, a child of ours, that starts one process (start runs in the owner and returns its
// pid), writes that pid on pid_fd unless it is -1, and then waits to be killed. With
// reap_started it first reaps that process, so that its end is all a guardian sees.
pid_t start_owner(process_guard *guard, const std::function<pid_t()> &start, int pid_fd = -1,
		  bool reap_started = false)
{
	return guard->add(fork_call([&] {
		pid_t started = start();
		if (pid_fd >= 0)
			write_pid(pid_fd, started);
		int status = 0;
		if (reap_started)
			waitpid(started, &status, 0);
		for (;;)
			pause();
		return 0;
	}));
}

pid_t read_pid(int fd)
{
	pid_t pid = -1;
	std::string got = read_bounded(fd, sizeof pid);
	if (got.size() == sizeof pid)
		memcpy(&pid, got.data(), sizeof pid);
	return pid;
}


std::vector<pid_t> children_of(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
	std::vector<pid_t> children;
	pid_t child;
	while (in >> child)
		children.push_back(child);
	return children;
}

bool groups_left_by(pid_t pid)
{
	return !control_groups_named("pidwarden." + std::to_string(pid) + ".").empty();
}

// Finds the guardian: the one child of COMMAND that runs the program's own image.
pid_t guardian_of(pid_t command)
{
	pid_t guardian = -1;
	for (pid_t child : children_of(command)) {
		std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
		std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		if (args.find("--guard-parent") != std::string::npos)
			guardian = child;
	}
	return guardian;
}

// What a case must find after the owner's end: in a control group everything died; a sweep
// from a process that is not the reaper cannot reach the daemon, which went to init before.
void expect_tree_killed(const std::string &marker, const escapee_report &got, bool daemon_reached)
{
	std::vector<pid_t> spared;
	if (!daemon_reached)
		spared.push_back(got.daemon);
	std::vector<pid_t> left = survivors_of_kill(marker, spared);
	std::string described;
	for (pid_t pid : left) {
		std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
		std::string group((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		described += " [" + std::to_string(pid) + " parent " + std::to_string(parent_of(pid)) +
			     " group " + std::to_string(group_of(pid)) + " " +
			     group.substr(group.rfind("0::") == std::string::npos ? 0 : group.rfind("0::")) +
			     "]";
	}
	EXPECT_EQ(left, spared) << "processes of the tree were left alive:" << described;
}

// The owner is killed; program, the process that watched it, must end in its turn.
void kill_owner_and_wait_for(pid_t owner, pid_t program)
{
	kill(owner, SIGKILL);
	EXPECT_EQ(wait_exit(owner), 128 + SIGKILL);
	EXPECT_TRUE(wait_gone(program)) << "the program did not end with its owner";
}

struct pipe_pair {
	int read_end = -1;
	int write_end = -1;
	pipe_pair()
	{
		int fds[2];
		if (pipe(fds) == 0) {
			read_end = fds[0];
			write_end = fds[1];
		}
	}
	~pipe_pair()
	{
		close_read();
		close_write();
	}
	void close_read()
	{
		if (read_end >= 0)
			close(read_end);
		read_end = -1;
	}
	void close_write()
	{
		if (write_end >= 0)
			close(write_end);
		write_end = -1;
	}
};

struct marked_cleanup {
	std::vector<std::string> markers;
	~marked_cleanup()
	{
		for (const auto &m : markers)
			kill_marked(m);
	}
};

class MODES_SUITE : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(SETUP_FAILURE, "");
		sibling = guard.add(start_argv({"sleep", sibling_marker}, [] { setsid(); }));
	}
	void TearDown() override { EXPECT_TRUE(alive(sibling)) << "the sibling was signalled"; }

	std::string marker = fresh_marker();
	std::string sibling_marker = fresh_marker();
	marked_cleanup cleanup{{marker, sibling_marker}};
	process_guard guard;
	pid_t sibling = -1;
};

// The owner (our child) starts the supervisor and then waits to be killed.
TEST_F(MODES_SUITE, supervise_kills_the_whole_tree_when_the_owner_ends)
{
	pipe_pair report, program;
	std::vector<std::string> argv = joined({pidwarden_path(), "--tree", "--supervise", "1", "--"},
					       escapee_command(report.write_end, marker));
	pid_t owner = start_owner(&guard, [&] { return start_argv(argv); }, program.write_end);
	report.close_write();
	pid_t supervisor = read_pid(program.read_end);
	ASSERT_GT(supervisor, 0);
	escapee_report got = read_escapee_report(report.read_end);
	ASSERT_TRUE(got.complete());
	if (!BY_CGROUP) {
		EXPECT_EQ(parent_of(got.daemon), supervisor) << "the orphan did not come back";
	}

	kill_owner_and_wait_for(owner, supervisor);
	expect_tree_killed(marker, got, true);
	EXPECT_FALSE(groups_left_by(supervisor));
}

// COMMAND builds its tree and exits with 3: what it left behind dies, and its status is ours.
TEST_F(MODES_SUITE, supervise_kills_what_command_left_behind_and_keeps_its_status)
{
	pipe_pair report;
	std::vector<std::string> argv = joined({pidwarden_path(), "--tree", "--supervise", "1", "--"},
					       escapee_command(report.write_end, marker, false, 3));
	pid_t supervisor = guard.add(start_argv(argv));
	report.close_write();
	escapee_report got = read_escapee_report(report.read_end);
	ASSERT_TRUE(got.complete());
	EXPECT_EQ(wait_exit(supervisor), 3);
	expect_tree_killed(marker, got, true);
	EXPECT_FALSE(groups_left_by(supervisor));
}

// A second signal kills the whole tree at once, without waiting out the grace period.
TEST_F(MODES_SUITE, supervise_kills_the_whole_tree_on_a_second_signal)
{
	pipe_pair report;
	// COMMAND ignores the forwarded signal, so only the second one can end its tree before the
	// grace period does.
	std::vector<std::string> argv =
		joined({pidwarden_path(), "--tree", "--supervise", "1", "--", "sh", "-c",
			"trap '' INT; exec \"$@\"", "ignoring"},
		       escapee_command(report.write_end, marker));
	pid_t supervisor = guard.add(start_argv(argv));
	report.close_write();
	escapee_report got = read_escapee_report(report.read_end);
	ASSERT_TRUE(got.complete());
	kill(supervisor, SIGINT);
	kill(supervisor, SIGTERM);
	ASSERT_TRUE(wait_gone(got.loops[0], milliseconds(5000)));
	expect_tree_killed(marker, got, true);
	EXPECT_NE(wait_exit(supervisor), -1);
	EXPECT_FALSE(groups_left_by(supervisor));
}

// The owner starts the launcher in a session of its own; COMMAND keeps the launcher's pid.
TEST_F(MODES_SUITE, guard_parent_kills_the_whole_tree_when_the_owner_ends)
{
	pipe_pair report, program;
	std::vector<std::string> argv = joined({pidwarden_path(), "--tree", "--guard-parent", "--"},
					       escapee_command(report.write_end, marker));
	pid_t owner = start_owner(
		&guard, [&] { return start_argv(argv, [] { setsid(); }); }, program.write_end);
	report.close_write();
	pid_t command = read_pid(program.read_end);
	ASSERT_GT(command, 0);
	escapee_report got = read_escapee_report(report.read_end);
	ASSERT_TRUE(got.complete());
	EXPECT_EQ(got.root, command);
	pid_t guardian = guardian_of(command);
	ASSERT_GT(guardian, 0);

	kill_owner_and_wait_for(owner, command);
	expect_tree_killed(marker, got, BY_CGROUP);
	ASSERT_TRUE(wait_gone(guardian));
	EXPECT_FALSE(groups_left_by(command));
}

// The owner forks the controller; the controller starts the monitor, a gated tree root, and
// tracks the root behind a canary, and lets the root go once the monitor has answered that the
// TRACK is in force.
// Then, once the root has exited with root_exit (if not -1), it confirms on status_fd that the
// monitor has acted on that exit; once the test writes on lines_fd, it untracks the root and
// confirms the same way.
int run_controller(pid_t owner, const std::string &marker, int report_fd, int status_fd,
		   int lines_fd = -1, int root_exit = -1)
{
	int to_monitor[2], from_monitor[2], gate[2];
	if (pipe(to_monitor) != 0 || pipe(from_monitor) != 0 || pipe(gate) != 0)
		return 10;
	std::string controller = std::to_string(getpid());
	pid_t monitor = fork_call([&] {
		dup2(to_monitor[0], 0);
		dup2(from_monitor[1], 1);
		exec_or_die({pidwarden_path(), "--tree", "--ack", "--watch", std::to_string(owner),
			     controller});
		return 127;
	});
	close(to_monitor[0]);
	close(from_monitor[1]);
	if (read_bounded(from_monitor[0], 6) != "READY\n")
		return 11;
	write_pid(status_fd, monitor);
	pid_t root = fork_call([&] {
		setsid();
		dup2(gate[0], 0);
		exec_or_die(escapee_command(report_fd, marker, true, root_exit));
		return 127;
	});
	close(gate[0]);
	pid_t canary = fork_call([] {
		setsid();
		for (;;)
			pause();
		return 0;
	});
	std::string lines = "TRACK " + std::to_string(canary) + "\nUNTRACK " +
			    std::to_string(canary) + "\nTRACK " + std::to_string(root) + "\n";
	if (write(to_monitor[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))
		return 12;
	if (wait_exit(canary) != 128 + SIGKILL)
		return 13;
	// The tree is what the root starts once the TRACK has taken effect: the root may start
	// nothing before the monitor says so.
	for (const std::string &answer : {"OK TRACK " + std::to_string(canary),
					  "OK UNTRACK " + std::to_string(canary),
					  "OK TRACK " + std::to_string(root)})
		if (read_line(from_monitor[0]) != answer)
			return 14;
	(void)!write(gate[1], "go\n", 3);
	// Lines are carried out in order, a batch only after the exits before it: once a canary
	// tracked and untracked after them has died, so has everything they killed. Then "k".
	auto then_confirm = [&](const std::string &before) {
		pid_t last = fork_call([] {
			setsid();
			for (;;)
				pause();
			return 0;
		});
		std::string text = before + "TRACK " + std::to_string(last) + "\nUNTRACK " +
				   std::to_string(last) + "\n";
		if (write(to_monitor[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
		    wait_exit(last) == 128 + SIGKILL)
			(void)!write(status_fd, "k", 1);
	};
	if (root_exit >= 0 && wait_exit(root) == root_exit)
		then_confirm("");
	char text[64];
	if (lines_fd >= 0 && read(lines_fd, text, sizeof text) > 0)
		then_confirm("UNTRACK " + std::to_string(root) + "\n");
	for (;;)
		pause();
}

TEST_F(MODES_SUITE, watch_kills_the_tracked_tree_when_the_owner_ends)
{
	pipe_pair report, status;
	pid_t owner = start_owner(&guard, [&] {
		return fork_call([&] {
			return run_controller(getppid(), marker, report.write_end, status.write_end);
		});
	});
	report.close_write();
	status.close_write();
	pid_t monitor = read_pid(status.read_end);
	ASSERT_GT(monitor, 0);
	escapee_report got = read_escapee_report(report.read_end);
	ASSERT_TRUE(got.complete());

	kill_owner_and_wait_for(owner, monitor);
	expect_tree_killed(marker, got, BY_CGROUP);
	EXPECT_FALSE(groups_left_by(monitor));
}

// UNTRACK kills the tracked tree and nothing else: the controller and the monitor go on.
TEST_F(MODES_SUITE, watch_untrack_kills_the_tracked_tree_alone)
{
	pipe_pair report, status, lines, family;
	pid_t owner = start_owner(
		&guard,
		[&] {
			return fork_call([&] {
				lines.close_write();
				return run_controller(getppid(), marker, report.write_end,
						      status.write_end, lines.read_end);
			});
		},
		family.write_end);
	report.close_write();
	status.close_write();
	lines.close_read();
	family.close_write();
	pid_t controller = read_pid(family.read_end);
	pid_t monitor = read_pid(status.read_end);
	ASSERT_GT(controller, 0);
	ASSERT_GT(monitor, 0);
	escapee_report got = read_escapee_report(report.read_end);
	ASSERT_TRUE(got.complete());

	ASSERT_EQ(write(lines.write_end, "UNTRACK\n", 8), 8);
	ASSERT_EQ(read_bounded(status.read_end, 1), "k");
	expect_tree_killed(marker, got, BY_CGROUP);
	EXPECT_TRUE(alive(controller));
	EXPECT_TRUE(alive(monitor));
	EXPECT_TRUE(alive(owner));

	// The end: the owner goes, and with it the controller; the monitor takes its group away.
	kill_owner_and_wait_for(owner, monitor);
	EXPECT_TRUE(wait_gone(controller));
	EXPECT_FALSE(groups_left_by(monitor));
}

#if PW_EXPECT_CGROUP
// Only a control group reaches what a root that has ended left behind: its orphans went to init,
// out of a sweep's reach (as the manual says), so these two are for the control group alone.

// COMMAND builds its tree and exits: the guardian kills what it left behind.
TEST_F(MODES_SUITE, guard_parent_kills_what_command_left_behind)
{
	pipe_pair report, program, gate;
	std::vector<std::string> argv = joined({pidwarden_path(), "--tree", "--guard-parent", "--"},
					       escapee_command(report.write_end, marker, true, 0));
	// The owner reaps COMMAND, so that its own end is all the guardian sees, and stays.
	pid_t owner = start_owner(
		&guard,
		[&] {
			return start_argv(argv, [&] {
				setsid();
				dup2(gate.read_end, 0);
			});
		},
		program.write_end, true);
	report.close_write();
	gate.close_read();
	pid_t command = read_pid(program.read_end);
	ASSERT_GT(command, 0);
	// COMMAND runs only after the guardian's token, so once it reports from its gate, the
	// guardian is in place.
	ASSERT_EQ(read_line(report.read_end), "gate " + std::to_string(command));
	pid_t guardian = guardian_of(command);
	ASSERT_GT(guardian, 0);
	ASSERT_EQ(write(gate.write_end, "go\n", 3), 3);
	escapee_report got = read_escapee_report(report.read_end);
	ASSERT_TRUE(got.complete());
	// The guardian ends once it has killed the tree and taken its group away.
	ASSERT_TRUE(wait_gone(guardian));
	expect_tree_killed(marker, got, true);
	EXPECT_TRUE(alive(owner));
	EXPECT_FALSE(groups_left_by(command));
}

// The tracked process builds its tree and exits: the monitor kills what it left behind and goes
// on watching, the controller untouched.
TEST_F(MODES_SUITE, watch_kills_what_the_tracked_process_left_behind)
{
	pipe_pair report, status, family;
	std::string line_marker = marker;
	pid_t owner = start_owner(
		&guard,
		[&] {
			// The root exits once its tree is built; the controller reaps it like any child.
			return fork_call([&] {
				return run_controller(getppid(), line_marker, report.write_end,
						      status.write_end, -1, 0);
			});
		},
		family.write_end);
	report.close_write();
	status.close_write();
	family.close_write();
	pid_t controller = read_pid(family.read_end);
	pid_t monitor = read_pid(status.read_end);
	ASSERT_GT(monitor, 0);
	escapee_report got = read_escapee_report(report.read_end);
	ASSERT_TRUE(got.complete());
	ASSERT_EQ(read_bounded(status.read_end, 1), "k");
	expect_tree_killed(marker, got, true);
	EXPECT_TRUE(alive(controller));
	EXPECT_TRUE(alive(monitor));
	kill_owner_and_wait_for(owner, monitor);
	EXPECT_FALSE(groups_left_by(monitor));
}
#endif

} // namespace
