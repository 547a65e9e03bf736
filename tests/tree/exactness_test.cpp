// --tree holds exactly what the manual names: the descendants of COMMAND since it started, or of
// the tracked process since the TRACK. A child the process had before that moment is no part of
// it, in each mode; groups made inside the tree go with it; an empty group whose maker was
// killed is removed by the next start, one whose maker runs is not. Built twice, like the other
// tree tests: with control groups, and with the cgroup2 file system read-only so that every
// tree is swept.

#include "support.h"
#include "tree_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pwtest;

namespace {

#if PW_EXPECT_CGROUP
#define EXACT_SUITE tree_exactness_cgroup_test
constexpr bool BY_CGROUP = true;
const std::string SETUP_FAILURE;
#else
#define EXACT_SUITE tree_exactness_sweep_test
constexpr bool BY_CGROUP = false;
const std::string SETUP_FAILURE = make_cgroups_read_only();
#endif

// Rounds of each spared-child case: a wrong sweep took the old child every time.
constexpr int ROUNDS = 10;

pid_t fork_call(const std::function<int()> &body)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(body());
	return pid;
}

[[noreturn]] void exec_or_die(const std::vector<std::string> &argv)
{
	std::vector<char *> args = c_argv(argv);
	execvp(args[0], args.data());
	_exit(127);
}

// A pipe whose write end COMMAND inherits (no close-on-exec), closed on every way out.
struct open_pipe {
	int read_end = -1;
	int write_end = -1;
	open_pipe()
	{
		int fds[2];
		if (pipe(fds) == 0) {
			read_end = fds[0];
			write_end = fds[1];
			fcntl(read_end, F_SETFD, FD_CLOEXEC);
		}
	}
	~open_pipe()
	{
		close_write();
		if (read_end >= 0)
			close(read_end);
	}
	void close_write()
	{
		if (write_end >= 0)
			close(write_end);
		write_end = -1;
	}
};

void write_pid(int fd, pid_t pid)
{
	(void)!write(fd, &pid, sizeof pid);
}

pid_t read_pid(int fd)
{
	pid_t pid = -1;
	std::string got = read_bounded(fd, sizeof pid);
	if (got.size() == sizeof pid)
		memcpy(&pid, got.data(), sizeof pid);
	return pid;
}

std::string group_name_prefix(pid_t pid)
{
	return "pidwarden." + std::to_string(pid) + ".";
}

// Deepest first: a group with groups in it cannot be removed.
void remove_groups(const std::string &path)
{
	std::error_code ignored;
	for (const auto &entry : std::filesystem::directory_iterator(path, ignored))
		if (entry.is_directory())
			remove_groups(entry.path().string());
	rmdir(path.c_str());
}

// Every test removes the groups of the pids it started, should one be left, and fails then.
struct group_cleanup {
	std::vector<pid_t> makers;
	~group_cleanup()
	{
		for (pid_t pid : makers)
			for (const std::string &name : control_groups_named(group_name_prefix(pid))) {
				ADD_FAILURE() << "control group left behind: " << name;
				remove_groups(own_control_group_path() + "/" + name);
			}
	}
};

// The result of one round: did the tree die, and was the old child spared.
struct round_result {
	bool tree_killed = false;
	bool old_spared = false;
	int status = -1;
	std::string why;
};

// The old child, then the program in the shell's place; COMMAND starts the new child, says so
// on descriptor fd, and either exits (supervise: what it left is killed) or waits.
// Guard-parent kills COMMAND's process group as well, by design: there the old child has a
// session of its own, out of that reach, and says so once it has, so that only the tree could
// wrongly take it.
std::string script_with_old_child(const std::string &form, const std::string &old_marker,
				  int fd)
{
	std::string old_child = fd < 0 ? "sleep " + old_marker
				       : "setsid sh -c 'echo old >&" + std::to_string(fd) +
						 "; exec sleep " + old_marker + "'";
	return old_child + " & exec \"$0\" --tree " + form + " -- \"$@\"";
}

std::vector<std::string> command_starting(const std::string &marker, int fd, bool wait_after)
{
	return {"sh", "-c",
		std::string("sleep \"$1\" & echo started >&\"$2\"; ") + (wait_after ? "wait" : "exit 0"),
		"command", marker, std::to_string(fd)};
}

round_result judge(const std::string &old_marker, const std::string &new_marker)
{
	round_result r;
	std::vector<pid_t> left = survivors_of_kill(new_marker, {}, milliseconds(2000));
	r.tree_killed = left.empty();
	for (pid_t pid : left) {
		std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
		std::stringstream text;
		text << in.rdbuf();
		r.why += "survivor " + std::to_string(pid) + " parent " + std::to_string(parent_of(pid)) + " " + text.str().substr(text.str().rfind("0::")) ;
	}
	r.old_spared = processes_marked(old_marker).size() == 1;
	kill_marked(old_marker);
	kill_marked(new_marker);
	return r;
}

round_result supervise_round(group_cleanup *groups)
{
	std::string old_marker = fresh_marker(), new_marker = fresh_marker();
	open_pipe report;
	std::vector<std::string> argv = {"sh", "-c", script_with_old_child("--supervise 1", old_marker, -1),
					 pidwarden_path()};
	for (const std::string &word : command_starting(new_marker, report.write_end, false))
		argv.push_back(word);
	pid_t program = fork_call([&] {
		exec_or_die(argv);
		return 127;
	});
	groups->makers.push_back(program);
	report.close_write();
	std::string said = read_line(report.read_end);
	int status = wait_exit(program);
	round_result r = judge(old_marker, new_marker);
	r.status = status;
	if (said != "started")
		r.why = "COMMAND did not start its child";
	return r;
}

// The owner starts the shell, which becomes COMMAND with the guardian beside it; the owner's
// end is the kill.
round_result guard_round(group_cleanup *groups)
{
	std::string old_marker = fresh_marker(), new_marker = fresh_marker();
	open_pipe report, program;
	std::vector<std::string> argv = {
		"sh", "-c", script_with_old_child("--guard-parent", old_marker, report.write_end),
		pidwarden_path()};
	for (const std::string &word : command_starting(new_marker, report.write_end, true))
		argv.push_back(word);
	pid_t owner = fork_call([&] {
		pid_t command = fork_call([&] {
			setsid();
			exec_or_die(argv);
			return 127;
		});
		write_pid(program.write_end, command);
		for (;;)
			pause();
		return 0;
	});
	report.close_write();
	program.close_write();
	pid_t command = read_pid(program.read_end);
	groups->makers.push_back(command);
	std::string said = read_line(report.read_end);
	said += " " + read_line(report.read_end);
	kill(owner, SIGKILL);
	wait_exit(owner);
	bool gone = wait_gone(command);
	round_result r = judge(old_marker, new_marker);
	r.status = 0;
	if ((said != "started old" && said != "old started") || !gone)
		r.why = "the children did not start (" + said + "), or COMMAND did not end";
	return r;
}

// The monitor holds three descriptors on the tracked process once the TRACK is carried out:
// its hold, the exit registration's and, last, the tree's. The channel has no reply, so the test
// looks (bounded).
bool track_carried_out(pid_t monitor, pid_t tracked)
{
	auto deadline = std::chrono::steady_clock::now() + DEFAULT_LIMIT;
	std::string wanted = "Pid:\t" + std::to_string(tracked) + "\n";
	while (std::chrono::steady_clock::now() < deadline) {
		int holds = 0;
		for (int fd = 0; fd < 64; fd++) {
			std::ifstream in("/proc/" + std::to_string(monitor) + "/fdinfo/" + std::to_string(fd));
			std::stringstream text;
			text << in.rdbuf();
			if (text.str().find(wanted) != std::string::npos)
				holds++;
		}
		if (holds >= 3)
			return true;
		std::this_thread::sleep_for(milliseconds(5));
	}
	return false;
}

// The controller (the owner's child) starts the monitor and the process to track, which starts
// the old child first. Once the TRACK is carried out, the tracked process starts the new child;
// then UNTRACK kills the tracked tree. The controller reports the monitor's pid and, once the
// tracked process has died, a byte.
int watch_controller(pid_t owner, const std::string &old_marker, const std::string &new_marker,
		     int status_fd)
{
	int to_monitor[2], from_monitor[2], gate[2], said[2];
	if (pipe(to_monitor) != 0 || pipe(from_monitor) != 0 || pipe(gate) != 0 || pipe(said) != 0)
		return 10;
	pid_t controller = getpid();
	pid_t monitor = fork_call([&] {
		dup2(to_monitor[0], 0);
		dup2(from_monitor[1], 1);
		exec_or_die({pidwarden_path(), "--tree", "--watch", std::to_string(owner),
			     std::to_string(controller)});
		return 127;
	});
	close(to_monitor[0]);
	close(from_monitor[1]);
	if (read_bounded(from_monitor[0], 6) != "READY\n")
		return 11;
	write_pid(status_fd, monitor);
	pid_t tracked = fork_call([&] {
		pid_t old_child = fork_call([&] {
			setsid();
			(void)!write(said[1], "o", 1);
			exec_or_die({"sleep", old_marker});
			return 127;
		});
		(void)old_child;
		char go;
		if (read(gate[0], &go, 1) != 1)
			return 1;
		pid_t new_child = fork_call([&] {
			exec_or_die({"sleep", new_marker});
			return 127;
		});
		(void)new_child;
		(void)!write(said[1], "n", 1);
		for (;;)
			pause();
		return 0;
	});
	if (read_bounded(said[0], 1) != "o")
		return 12;
	std::string line = "TRACK " + std::to_string(tracked) + "\n";
	if (write(to_monitor[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
		return 13;
	if (!track_carried_out(monitor, tracked))
		return 14;
	(void)!write(gate[1], "g", 1);
	if (read_bounded(said[0], 1) != "n")
		return 15;
	line = "UNTRACK " + std::to_string(tracked) + "\n";
	if (write(to_monitor[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
		return 16;
	if (wait_exit(tracked) != 128 + SIGKILL)
		return 17;
	(void)!write(status_fd, "k", 1);
	for (;;)
		pause();
}

round_result watch_round(group_cleanup *groups)
{
	std::string old_marker = fresh_marker(), new_marker = fresh_marker();
	open_pipe status;
	process_guard guard;
	pid_t owner = guard.add(fork_call([&] {
		pid_t owner_pid = getpid();
		pid_t controller = fork_call([&] {
			return watch_controller(owner_pid, old_marker, new_marker, status.write_end);
		});
		write_pid(status.write_end, controller);
		for (;;)
			pause();
		return 0;
	}));
	status.close_write();
	pid_t controller = read_pid(status.read_end);
	pid_t monitor = read_pid(status.read_end);
	groups->makers.push_back(monitor);
	std::string done = read_bounded(status.read_end, 1);
	round_result r = judge(old_marker, new_marker);
	r.status = 0;
	if (done != "k")
		r.why = "the controller did not see the tracked process killed";
	// The owner's end ends the monitor, which removes its group.
	kill(controller, SIGKILL);
	kill(owner, SIGKILL);
	wait_exit(owner);
	if (monitor > 0 && !wait_gone(monitor))
		r.why += " the monitor did not end";
	return r;
}

class EXACT_SUITE : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(SETUP_FAILURE, ""); }
	group_cleanup groups;
};

struct mode_case {
	const char *name;
	round_result (*round)(group_cleanup *);
	bool exits_zero;
};

// sh -c 'old & exec pidwarden --tree ...': the old child was there before COMMAND started (or
// before the TRACK) and is no part of the tree, whichever way the tree is kept; the new child
// is, and dies.
TEST_F(EXACT_SUITE, a_child_from_before_the_start_is_spared_in_every_mode)
{
	const mode_case cases[] = {
		{"supervise", supervise_round, true},
		{"guard-parent", guard_round, false},
		{"watch", watch_round, false},
	};
	for (const mode_case &c : cases) {
		int spared = 0, killed = 0;
		for (int i = 0; i < ROUNDS; i++) {
			round_result r = c.round(&groups);
			ASSERT_EQ(r.why, "") << c.name << ", round " << i;
			spared += r.old_spared;
			killed += r.tree_killed;
			if (c.exits_zero) {
				EXPECT_EQ(r.status, 0) << c.name << ", round " << i;
			}
		}
		EXPECT_EQ(spared, ROUNDS) << c.name << ": the old child was killed in "
					  << ROUNDS - spared << " of " << ROUNDS << " rounds";
		EXPECT_EQ(killed, ROUNDS) << c.name << ": the new child survived in "
					  << ROUNDS - killed << " of " << ROUNDS << " rounds";
	}
}

// pidwarden --tree under pidwarden --tree: the outer kill reaches the inner program and its
// tree; the inner group, left in the outer one, goes with it.
TEST_F(EXACT_SUITE, a_nested_tree_dies_and_its_group_goes_with_the_outer_one)
{
	std::string marker = fresh_marker();
	open_pipe report, program;
	std::vector<std::string> argv = {pidwarden_path(), "--tree", "--supervise", "1", "--",
					 pidwarden_path(), "--tree", "--supervise", "1", "--"};
	for (const std::string &word : command_starting(marker, report.write_end, true))
		argv.push_back(word);
	process_guard guard;
	pid_t owner = guard.add(fork_call([&] {
		pid_t outer = fork_call([&] {
			exec_or_die(argv);
			return 127;
		});
		write_pid(program.write_end, outer);
		for (;;)
			pause();
		return 0;
	}));
	report.close_write();
	program.close_write();
	pid_t outer = read_pid(program.read_end);
	groups.makers.push_back(outer);
	ASSERT_EQ(read_line(report.read_end), "started");
	std::vector<std::string> made = control_groups_named(group_name_prefix(outer));
	if (BY_CGROUP) {
		ASSERT_EQ(made.size(), 1u);
		std::string inside = own_control_group_path() + "/" + made[0];
		std::ifstream procs(inside + "/cgroup.procs");
		pid_t inner = -1;
		procs >> inner;
		ASSERT_GT(inner, 0);
		bool nested = false;
		for (int i = 0; i < 2000 && !nested; i++) {
			std::error_code ignored;
			for (const auto &entry : std::filesystem::directory_iterator(inside, ignored))
				nested = nested || (entry.is_directory() &&
						    entry.path().filename().string().rfind(
							    group_name_prefix(inner), 0) == 0);
			if (!nested)
				std::this_thread::sleep_for(milliseconds(5));
		}
		EXPECT_TRUE(nested) << "the inner program made no group inside the outer one";
	}

	kill(owner, SIGKILL);
	wait_exit(owner);
	ASSERT_TRUE(wait_gone(outer));
	EXPECT_EQ(survivors_of_kill(marker), std::vector<pid_t>{});
	kill_marked(marker);
	EXPECT_EQ(control_groups_named(group_name_prefix(outer)), std::vector<std::string>{})
		<< "the outer group, or the inner one inside it, was left behind";
}

// Other tests start programs with --tree beside ours, and every start removes the abandoned
// groups it finds there: this case runs in a group of its own, made for it and taken away after.
struct private_group {
	std::string home = own_control_group_path();
	std::string path;
	bool entered = false;
	private_group()
	{
		if (!home.empty() && home.back() == '/')
			home.pop_back();
		path = home + "/pwtest." + std::to_string(getpid());
		if (mkdir(path.c_str(), 0755) != 0)
			return;
		std::ofstream procs(path + "/cgroup.procs");
		procs << "0" << std::flush;
		entered = procs.good() && own_control_group_path() == path;
	}
	~private_group()
	{
		std::ofstream procs(home + "/cgroup.procs");
		procs << "0" << std::flush;
		procs.close();
		remove_groups(path);
	}
};

// A program killed with SIGKILL leaves its group; the next --tree start in the same place
// removes it, and leaves alone the empty group of a program that still runs.
TEST_F(EXACT_SUITE, an_abandoned_group_is_removed_by_the_next_start_and_a_live_one_is_not)
{
	if (!BY_CGROUP)
		GTEST_SKIP() << "no control group can be made here";
	private_group alone;
	ASSERT_TRUE(alone.entered) << "cannot run in a control group of its own: " << alone.path;
	std::string marker = fresh_marker();
	process_guard guard;
	// A monitor that has tracked nothing: its group is empty, and it runs. Its owner is the
	// controller's parent: us.
	int to_monitor[2];
	ASSERT_EQ(pipe(to_monitor), 0);
	open_pipe monitor_said, told;
	pid_t controller = guard.add(fork_call([&] {
		pid_t owner = getppid(), me = getpid();
		pid_t monitor = fork_call([&] {
			dup2(to_monitor[0], 0);
			dup2(monitor_said.write_end, 1);
			exec_or_die({pidwarden_path(), "--tree", "--watch", std::to_string(owner),
				     std::to_string(me)});
			return 127;
		});
		write_pid(told.write_end, monitor);
		for (;;)
			pause();
		return 0;
	}));
	(void)controller;
	close(to_monitor[0]);
	monitor_said.close_write();
	told.close_write();
	pid_t monitor = read_pid(told.read_end);
	groups.makers.push_back(monitor);
	ASSERT_EQ(read_bounded(monitor_said.read_end, 6), "READY\n");
	ASSERT_EQ(control_groups_named(group_name_prefix(monitor)).size(), 1u);

	pid_t victim = fork_call([&] {
		exec_or_die({pidwarden_path(), "--tree", "--supervise", "1", "--", "sleep", marker});
		return 127;
	});
	groups.makers.push_back(victim);
	bool made = false;
	for (int i = 0; i < 2000 && !made; i++) {
		made = !control_groups_named(group_name_prefix(victim)).empty() &&
		       !processes_marked(marker).empty();
		if (!made)
			std::this_thread::sleep_for(milliseconds(5));
	}
	ASSERT_TRUE(made);
	kill(victim, SIGKILL);
	EXPECT_EQ(wait_exit(victim), 128 + SIGKILL);
	// COMMAND dies with its parent; then the group is empty and its maker gone.
	EXPECT_EQ(survivors_of_kill(marker), std::vector<pid_t>{});
	ASSERT_EQ(control_groups_named(group_name_prefix(victim)).size(), 1u)
		<< "the killed program's group is the case under test";

	run_result next = run_pidwarden({"--tree", "--supervise", "1", "--", "true"});
	EXPECT_EQ(next.status, 0) << next.err;
	EXPECT_EQ(control_groups_named(group_name_prefix(victim)), std::vector<std::string>{})
		<< "the abandoned group was not removed";
	EXPECT_EQ(control_groups_named(group_name_prefix(monitor)).size(), 1u)
		<< "the running monitor's empty group was removed";
	close(to_monitor[1]);
	guard.kill_all();
	EXPECT_TRUE(wait_gone(monitor));
}

// The control channel is descriptor 0: a monitor started without it has no channel, and says so
// rather than read commands from whatever descriptor took that number.
TEST_F(EXACT_SUITE, watch_refuses_a_closed_standard_input)
{
	for (bool tree : {false, true}) {
		open_pipe err;
		pid_t controller = fork_call([&] {
			pid_t owner = getppid(), me = getpid();
			pid_t monitor = fork_call([&] {
				close(0);
				dup2(err.write_end, 2);
				std::vector<std::string> argv = {pidwarden_path()};
				if (tree)
					argv.push_back("--tree");
				for (const std::string &word : {std::string("--watch"), std::to_string(owner),
								std::to_string(me)})
					argv.push_back(word);
				exec_or_die(argv);
				return 127;
			});
			return wait_exit(monitor, milliseconds(5000));
		});
		err.close_write();
		EXPECT_EQ(wait_exit(controller), 70) << (tree ? "--tree" : "without --tree");
		EXPECT_EQ(read_to_end(err.read_end),
			  "pidwarden: cannot arm process ownership monitor: Bad file descriptor\n");
	}
}

} // namespace

namespace {

// What the suite leaves: a start removes every empty group whose maker has ended; any group
// still there that no running program holds locked is a tree left running, or a group the
// start could not remove.
TEST_F(EXACT_SUITE, no_abandoned_group_is_left_beside_ours)
{
	if (!BY_CGROUP)
		GTEST_SKIP() << "no control group can be made here";
	run_result start = run_pidwarden({"--tree", "--supervise", "1", "--", "true"});
	ASSERT_EQ(start.status, 0) << start.err;
	std::string home = own_control_group_path();
	for (const std::string &name : control_groups_named("pidwarden.")) {
		std::string path = home + "/" + name;
		int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			continue; // removed meanwhile by its own maker
		bool abandoned = flock(fd, LOCK_EX | LOCK_NB) == 0;
		std::ifstream procs(path + "/cgroup.procs");
		std::string first;
		procs >> first;
		close(fd);
		EXPECT_FALSE(abandoned) << "group left behind: " << name
					<< (first.empty() ? " (empty)" : " (holding processes)");
	}
}

} // namespace
