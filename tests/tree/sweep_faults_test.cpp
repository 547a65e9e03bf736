// --tree where no control group can be made, so that the program sweeps, and supervise mode
// is the reaper of what its tree orphans: a tree that forks without pause while it is swept,
// and the orphans that come back, reaped while COMMAND runs and never COMMAND itself. Each case
// looks from outside: what is left alive, what is left unreaped, which status comes back.
//
// The whole binary runs in a mount namespace where the cgroup2 file system is read-only.

#include "fault_support.h"
#include "support.h"
#include "tree_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace pwtest;
using namespace treefault;

namespace {

// Before any test and while the process has one thread; the program inherits the namespace.
const std::string SETUP_FAILURE = make_cgroups_read_only();

char state_of(pid_t pid)
{
	std::string text = pwtest::read_proc("/proc/" + std::to_string(pid) + "/stat");
	size_t close_paren = text.rfind(')');
	return close_paren == std::string::npos || close_paren + 2 >= text.size()
		       ? '\0'
		       : text[close_paren + 2];
}

// A state the kernel reports of a process that we cannot wait for (a stop, a zombie not ours,
// the end of /proc/PID once reaped: '\0').
bool wait_state(pid_t pid, char state)
{
	return wait_until([&] { return state_of(pid) == state; });
}

// The parent of a process that was orphaned: reparenting follows the end of the old parent.
bool wait_parent(pid_t pid, pid_t parent)
{
	return wait_until([&] { return parent_of(pid) == parent; });
}

// What a kill left alive: survivors_of_kill, less those that a SIGKILL has reached already and
// that are still on their way out (a process that tears down a large memory takes a while).
std::vector<pid_t> left_unkilled(const std::string &marker)
{
	std::vector<pid_t> left;
	for (pid_t pid : survivors_of_kill(marker))
		if (untouched(pid))
			left.push_back(pid);
	return left;
}

class TreeSweepFaults : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(SETUP_FAILURE, ""); }
	void TearDown() override { kill_marked(marker); }
	std::string marker = fresh_marker();
};

// Starts the program in front of forkloop and kills its tree once the loop runs: supervise
// mode by a second signal (SIGINT goes on to COMMAND, which ignores it), guard-parent by the
// end of its owner, a fork of ours. False if it did not come to the kill or its end.
using tree_start = bool (*)(const std::string &marker);

bool supervise_then_signal(const std::string &marker)
{
	started_program program;
	if (!start_program(&program, {pidwarden_path(), "--tree", "--supervise", "1", "--",
				      helper_path("forkloop"), marker, "6", "16", "64"}) ||
	    read_line(program.out) != "ready")
		return false;
	kill(program.pid, SIGINT);
	kill(program.pid, SIGTERM);
	int status = wait_exit(program.pid);
	program.pid = -1;
	return status != -1;
}

bool guard_parent_then_owner_ends(const std::string &marker)
{
	pipe_ends out;
	std::vector<std::string> argv = {pidwarden_path(), "--tree", "--guard-parent", "--",
					 helper_path("forkloop"), marker, "6", "16", "64"};
	std::vector<char *> args = c_argv(argv);
	process_guard guard;
	pid_t owner = guard.add(fork());
	if (owner == 0) {
		if (fork() == 0) {
			setsid();
			dup2(out.write_end, 1);
			execv(args[0], args.data());
			_exit(127);
		}
		for (;;)
			pause();
	}
	out.close_write();
	if (read_line(out.read_end) != "ready")
		return false;
	kill(owner, SIGKILL);
	return wait_exit(owner) == 128 + SIGKILL;
}

struct forking_case {
	const char *name;
	tree_start start;
	int rounds; // at most, within the time budget
};

// The root and six forkers in sessions of their own fork without pause while the program
// sweeps: only a sweep that stops each process as it takes it (the root first), and ends once
// all have stopped, leaves nothing behind. guard-parent is not the reaper of the tree's orphans,
// so what a sweep misses there is out of reach of any later one. A miss is a matter of timing,
// so rounds repeat within a time budget; every round must leave nothing.
TEST_F(TreeSweepFaults, ATreeThatForksWithoutPauseIsSweptWhole)
{
	constexpr auto BUDGET = std::chrono::seconds(15);
	const forking_case cases[] = {
		{"supervise, second signal", supervise_then_signal, 10},
		{"guard-parent, owner ends", guard_parent_then_owner_ends, 30},
	};
	for (const forking_case &c : cases) {
		SCOPED_TRACE(c.name);
		auto start = std::chrono::steady_clock::now();
		int rounds = 0;
		while (rounds < c.rounds && std::chrono::steady_clock::now() - start < BUDGET) {
			SCOPED_TRACE("round " + std::to_string(rounds));
			EXPECT_TRUE(c.start(marker));
			std::vector<pid_t> left = left_unkilled(marker);
			std::string described;
			for (pid_t pid : left)
				described += " [" + std::to_string(pid) + " parent " +
					     std::to_string(parent_of(pid)) + " state " + state_of(pid) + "]";
			EXPECT_TRUE(left.empty())
				<< left.size() << " processes of the tree were left alive:" << described;
			kill_marked(marker);
			rounds++;
			if (!left.empty())
				break;
		}
		printf("%s: %d rounds\n", c.name, rounds);
		EXPECT_GE(rounds, 1);
	}
}

// COMMAND and an orphan of its tree end together: once the orphan has come back to the
// program and ended, the program is held as it is about to look for its ended children, and
// COMMAND ends right then. The orphan is reaped, and COMMAND's status is still the one that
// comes back. The program is traced from a thread of its own, which forks it (only the thread
// that forked a tracee may trace it), while this one drives the tree.
TEST_F(TreeSweepFaults, AnOrphanEndingWithCommandLeavesCommandsStatus)
{
	pipe_ends report, orphan_gate, command_gate, held, release;
	std::atomic<pid_t> program_pid{-1};
	std::atomic<int> status{-1};
	std::thread tracer([&] {
		started_program program;
		bool started = start_program(
			&program,
			{pidwarden_path(), "--tree", "--supervise", "1", "--", "sh", "-c",
			 "sh -c 'cat <&4 >/dev/null & echo $! >&3'; echo $$ >&3; exec 3>&- 4<&-; "
			 "cat <&5 >/dev/null; exit 7"},
			{{report.write_end, 3}, {orphan_gate.read_end, 4}, {command_gate.read_end, 5}},
			trace_me);
		program_pid = started ? program.pid : 0;
		if (started && hold_at_open(program.pid, "/children", [&] {
			    (void)!write(held.write_end, "h", 1);
			    (void)read_bounded(release.read_end, 1, milliseconds(120000));
		    }))
			status = wait_exit(program.pid);
		held.close_write();
	});
	// Whatever happens below, the tracer is let go and joined.
	struct joiner {
		std::thread *thread;
		pipe_ends *release;
		~joiner()
		{
			release->close_write();
			if (thread != nullptr)
				thread->join();
		}
	} join_at_end{&tracer, &release};

	pid_t orphan = static_cast<pid_t>(strtol(read_line(report.read_end).c_str(), nullptr, 10));
	pid_t command = static_cast<pid_t>(strtol(read_line(report.read_end).c_str(), nullptr, 10));
	ASSERT_GT(orphan, 0);
	ASSERT_GT(command, 0);
	ASSERT_TRUE(wait_parent(orphan, program_pid)) << "the orphan did not come back";
	orphan_gate.close_write();
	ASSERT_EQ(read_bounded(held.read_end, 1, milliseconds(120000)), "h")
		<< "the program never looked for its ended children";
	command_gate.close_write();
	EXPECT_TRUE(wait_state(command, 'Z')) << "COMMAND did not end";
	release.close_write();
	tracer.join();
	join_at_end.thread = nullptr;
	EXPECT_EQ(status, 7) << "COMMAND's status was lost";
}

// An orphan that ends while COMMAND runs is reaped then, not left a zombie until the end.
TEST_F(TreeSweepFaults, OrphansAreReapedWhileCommandRuns)
{
	pipe_ends report, gate, end;
	started_program program;
	ASSERT_TRUE(start_program(
		&program,
		{pidwarden_path(), "--tree", "--supervise", "1", "--", "sh", "-c",
		 "sh -c 'cat <&4 >/dev/null & echo $! >&3'; exec 3>&- 4<&-; exec cat <&5 >/dev/null"},
		{{report.write_end, 3}, {gate.read_end, 4}, {end.read_end, 5}}));
	report.close_write();
	pid_t orphan = static_cast<pid_t>(strtol(read_line(report.read_end).c_str(), nullptr, 10));
	ASSERT_GT(orphan, 0);
	ASSERT_TRUE(wait_state(orphan, 'S')) << "the orphan did not start waiting";
	ASSERT_TRUE(wait_parent(orphan, program.pid)) << "the orphan did not come back";

	gate.close_write();
	EXPECT_TRUE(wait_state(orphan, '\0')) << "the orphan is still a zombie of the supervisor";
	end.close_write();
	EXPECT_EQ(wait_exit(program.pid), 0);
	program.pid = -1;
}

} // namespace
