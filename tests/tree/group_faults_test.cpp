// --tree with a control group, where one step of it goes wrong at a time: COMMAND must be in
// the group before it runs anything, the group is found below a mount that shows only part of
// the hierarchy, a group that cannot be killed as a whole is not used, a kill or a move that
// fails leaves the tree to the sweep, and the group's descriptors survive whatever a mode does
// with the standard ones and with those it inherited. Each case looks at what the program does
// from outside: which group COMMAND is in, what dies, what is left.
//
// The whole binary runs in a mount namespace of its own, so that the mounts a case makes over
// single files of a group (read-only, so that a write to them fails) reach the program and
// nothing else on the machine.

#include "fault_support.h"
#include "support.h"
#include "syscall_filter.h"
#include "tree_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pwtest;
using namespace treefault;

namespace {

// Before any test and while the process has one thread; the program inherits the namespace.
const std::string SETUP_FAILURE = private_mounts();

// Where our own group is: "/" here, or a path when the test runs inside a group.
std::string own_group()
{
	return cgroup_line("self").substr(3);
}

std::string below_own(const std::string &name)
{
	std::string own = own_group();
	return (own == "/" ? own : own + "/") + name;
}

// COMMAND ignores SIGINT, so that the second signal, SIGTERM, kills its tree while COMMAND,
// the tree's root, is still alive.
std::vector<std::string> supervised_escapees(int report_fd, const std::string &marker)
{
	std::vector<std::string> argv = {pidwarden_path(), "--tree", "--supervise", "1", "--",
					 "sh", "-c", "trap '' INT; exec \"$@\"", "ignoring"};
	std::vector<std::string> tree = escapee_command(report_fd, marker);
	argv.insert(argv.end(), tree.begin(), tree.end());
	return argv;
}

class TreeGroupFaults : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(SETUP_FAILURE, ""); }
	void TearDown() override { kill_marked(marker); }
	std::string marker = fresh_marker();
};

// COMMAND is in the group from its first instruction: the program is held at the moment its
// child has executed, before it could move that child itself, and COMMAND's own look at its
// group must already show the tree's group.
TEST_F(TreeGroupFaults, CommandIsInTheGroupBeforeItRuns)
{
	started_program program;
	ASSERT_TRUE(start_program(&program,
				  {pidwarden_path(), "--tree", "--supervise", "1", "--", "grep", "^0::",
				   "/proc/self/cgroup"},
				  {}, trace_me));
	std::string seen;
	ASSERT_TRUE(hold_at_vfork(program.pid, false, [&] { seen = read_line(program.out); }));
	EXPECT_EQ(seen.rfind("0::" + below_own("pidwarden." + std::to_string(program.pid) + "."), 0),
		  0u)
		<< "COMMAND saw itself in " << seen;
	EXPECT_EQ(wait_exit(program.pid), 0) << program.errors();
	program.pid = -1;
}

// A sub-group bind-mounted as the only cgroup2 mount: the mount's root is our own group, so
// our path relative to the mount is empty, and the tree's group is made right below the mount
// point. The case runs in a child of its own, which moves into the sub-group and mounts it.
TEST_F(TreeGroupFaults, GroupIsFoundBelowAMountOfASubGroup)
{
	std::string name = "pwtest-root." + std::to_string(getpid());
	std::string sub = own_control_group_path() + "/" + name;
	ASSERT_EQ(mkdir(sub.c_str(), 0755), 0) << strerror(errno);
	char point_template[] = "/tmp/pwtest-cgroup.XXXXXX";
	ASSERT_NE(mkdtemp(point_template), nullptr);
	std::string point = point_template;
	started_program program;
	ASSERT_TRUE(start_program(
		&program,
		{pidwarden_path(), "--tree", "--supervise", "1", "--", "grep", "^0::", "/proc/self/cgroup"},
		{}, [&]() -> std::string {
			std::string failure = private_mounts();
			if (!failure.empty())
				return failure;
			int fd = open((sub + "/cgroup.procs").c_str(), O_WRONLY);
			if (fd < 0 || write(fd, "0", 1) != 1)
				return "joining " + sub + ": " + strerror(errno);
			close(fd);
			if (mount(sub.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0)
				return "binding " + sub + ": " + strerror(errno);
			// Every other cgroup2 mount goes, the one above included.
			std::ifstream in("/proc/self/mountinfo");
			std::string line;
			std::vector<std::string> others;
			while (std::getline(in, line)) {
				if (line.find(" - cgroup2 ") == std::string::npos)
					continue;
				std::istringstream fields(line);
				std::string skip, where;
				fields >> skip >> skip >> skip >> skip >> where;
				if (where != point)
					others.push_back(where);
			}
			for (const std::string &where : others)
				if (umount2(where.c_str(), MNT_DETACH) != 0)
					return "unmounting " + where + ": " + strerror(errno);
			return {};
		}));
	std::string seen = read_line(program.out);
	int status = wait_exit(program.pid);
	std::string errors = program.errors();
	program.pid = -1;
	EXPECT_EQ(status, 0) << errors;
	EXPECT_EQ(seen.rfind("0::" + below_own(name) + "/pidwarden.", 0), 0u)
		<< "COMMAND ran in " << seen << " (" << errors << ")";
	// The program is gone, and so must be the group it made: then the sub-group is empty.
	bool removed = rmdir(sub.c_str()) == 0;
	if (!removed) {
		ADD_FAILURE() << "a group was left in " << sub << ": " << strerror(errno);
		std::string remove = "find " + sub + " -mindepth 1 -depth -type d -exec rmdir {} +";
		(void)!system(remove.c_str());
		rmdir(sub.c_str());
	}
	rmdir(point.c_str());
}

// Removes what a case's program left behind, so that no group outlives the test; true if it
// had left anything.
bool remove_groups_left_by(pid_t pid)
{
	std::vector<std::string> names =
		control_groups_named("pidwarden." + std::to_string(pid) + ".");
	for (const std::string &name : names)
		rmdir((own_control_group_path() + "/" + name).c_str());
	return !names.empty();
}

// A kernel without cgroup.kill, as the program sees it when its check of the file finds
// nothing: such a group cannot be killed as a whole, so none is used and COMMAND stays in ours.
TEST_F(TreeGroupFaults, AGroupThatCannotBeKilledAsAWholeIsNotUsed)
{
	started_program program;
	ASSERT_TRUE(start_program(
		&program,
		{pidwarden_path(), "--tree", "--supervise", "1", "--", "grep", "^0::", "/proc/self/cgroup"},
		{}, [] {
			std::vector<syscall_rule> rules = {
				{SYS_faccessat, -1, 0, 0, SECCOMP_RET_ERRNO | ENOENT},
				{SYS_faccessat2, -1, 0, 0, SECCOMP_RET_ERRNO | ENOENT}};
			return install_syscall_filter(rules) == 0 ? std::string()
								  : std::string("seccomp: ") +
									    strerror(errno);
		}));
	std::string seen = read_line(program.out);
	int status = wait_exit(program.pid);
	std::string errors = program.errors();
	EXPECT_EQ(status, 0) << errors;
	EXPECT_EQ(seen, "0::" + own_group()) << "COMMAND ran in a group without cgroup.kill";
	EXPECT_FALSE(remove_groups_left_by(program.pid));
	program.pid = -1;
}

// A file of the group made read-only, so that the program's write to it fails: cgroup.kill
// once the tree is built (the kill fails), or cgroup.procs while the program is held at its
// vfork (COMMAND's move fails, its own and the program's). Either way the tree is left to the
// sweep, which kills it from its root, COMMAND. The daemon, orphaned to init before the kill,
// is out of a sweep's reach and is left. The file stays read-only to the end: no later write
// may stand in for the sweep.
TEST_F(TreeGroupFaults, AFailedWriteToTheGroupLeavesTheTreeToTheSweep)
{
	struct failing_write {
		const char *file;
		bool at_vfork;
	};
	for (failing_write w : {failing_write{"cgroup.kill", false}, failing_write{"cgroup.procs", true}}) {
		SCOPED_TRACE(w.file);
		struct marked_tree {
			std::string marker = fresh_marker();
			~marked_tree() { kill_marked(marker); }
		} tree;
		pipe_ends report;
		started_program program;
		ASSERT_TRUE(start_program(&program, supervised_escapees(3, tree.marker),
					  {{report.write_end, 3}},
					  w.at_vfork ? trace_me : std::function<std::string()>()));
		report.close_write();
		std::string path, failure;
		auto make_read_only = [&] {
			std::string group = group_of_program(program.pid);
			path = own_control_group_path() + "/" + group + "/" + w.file;
			failure = group.empty() ? "no group was made" : make_file_read_only(path);
		};
		if (w.at_vfork) {
			ASSERT_TRUE(hold_at_vfork(program.pid, true, make_read_only));
		}
		escapee_report got = read_escapee_report(report.read_end);
		ASSERT_TRUE(got.complete());
		if (!w.at_vfork)
			make_read_only();
		ASSERT_EQ(failure, "");
		if (w.at_vfork) {
			ASSERT_EQ(cgroup_line(std::to_string(got.root)).find("pidwarden."),
				  std::string::npos)
				<< "COMMAND was moved all the same";
		}

		kill(program.pid, SIGINT);
		kill(program.pid, SIGTERM);
		bool swept = wait_gone(got.loops[0], milliseconds(5000));
		EXPECT_TRUE(swept) << "the tree was not swept after the write to " << w.file << " failed";
		std::vector<pid_t> spared = {got.daemon};
		EXPECT_EQ(survivors_of_kill(tree.marker, spared), spared);
		kill_marked(tree.marker);
		EXPECT_NE(wait_exit(program.pid), -1);
		undo_mount(path);
		EXPECT_FALSE(remove_groups_left_by(program.pid));
		program.pid = -1;
	}
}

// What a monitor started with standard input (its control channel) closed did: what it wrote,
// and how its controller, a child of ours, ended once told to exit by itself.
struct monitor_run {
	std::string token;
	std::string err;
	int controller_status = -1;
	bool group_left = true;
};

monitor_run run_monitor_without_input(bool with_tree)
{
	pipe_ends out, err, told, go;
	monitor_run run;
	std::vector<std::string> argv = {pidwarden_path()};
	if (with_tree)
		argv.push_back("--tree");
	argv.insert(argv.end(), {"--watch", std::to_string(getpid())});
	pid_t controller = fork();
	if (controller == 0) {
		argv.push_back(std::to_string(getpid()));
		std::vector<char *> args = c_argv(argv);
		pid_t monitor = fork();
		if (monitor == 0) {
			dup2(out.write_end, 1);
			dup2(err.write_end, 2);
			close(0);
			syscall(SYS_close_range, 3, ~0u, 0);
			execv(args[0], args.data());
			_exit(127);
		}
		// Only the monitor holds its output: its end is end of file there.
		close(out.write_end);
		close(err.write_end);
		(void)!write(told.write_end, &monitor, sizeof monitor);
		char byte;
		_exit(read(go.read_end, &byte, 1) == 1 ? 0 : 1);
	}
	out.close_write();
	err.close_write();
	told.close_write();
	pid_t monitor = -1;
	std::string got = read_bounded(told.read_end, sizeof monitor);
	if (got.size() == sizeof monitor)
		memcpy(&monitor, got.data(), sizeof monitor);
	run.token = read_line(out.read_end);
	(void)!write(go.write_end, "g", 1);
	run.controller_status = wait_exit(controller);
	// The monitor ends with its controller, and with it every copy of its error output.
	run.err = read_to_end(err.read_end);
	run.group_left = monitor > 0 && remove_groups_left_by(monitor);
	return run;
}

// A monitor without standard input has no control channel and refuses to run. With --tree
// the tree's first descriptor must not take 0: the monitor would take it for its channel, say
// READY and read commands from a control group.
TEST_F(TreeGroupFaults, WatchWithoutStandardInputEndsAsWithoutTheTree)
{
	monitor_run plain = run_monitor_without_input(false);
	monitor_run tree = run_monitor_without_input(true);
	EXPECT_EQ(plain.token, "");
	EXPECT_EQ(plain.err, "pidwarden: cannot arm process ownership monitor: Bad file descriptor\n");
	EXPECT_EQ(tree.token, plain.token);
	EXPECT_EQ(tree.controller_status, plain.controller_status)
		<< "with --tree the monitor killed the controller";
	EXPECT_EQ(tree.err, plain.err);
	EXPECT_FALSE(tree.group_left);
}

// guard-parent with nothing open but 0-2: the group's descriptors come right above them, among
// the ones the guardian closes as the launcher's; the guardian must keep them, or it cannot
// take the group away at its end.
TEST_F(TreeGroupFaults, GuardianStartedWithOnlyTheStandardDescriptorsRemovesItsGroup)
{
	pipe_ends gate;
	started_program program;
	ASSERT_TRUE(start_program(&program,
				  {pidwarden_path(), "--tree", "--guard-parent", "--", "sh", "-c",
				   "echo $$; exec cat >/dev/null"},
				  {{gate.read_end, 0}}, [] {
					  setsid();
					  return std::string();
				  }));
	pid_t command = static_cast<pid_t>(strtol(read_line(program.out).c_str(), nullptr, 10));
	ASSERT_EQ(command, program.pid);
	// COMMAND runs only after the guardian's token: the guardian is its one child by now.
	std::ifstream in("/proc/" + std::to_string(command) + "/task/" + std::to_string(command) +
			 "/children");
	pid_t guardian = -1;
	in >> guardian;
	ASSERT_GT(guardian, 0);
	ASSERT_NE(group_of_program(command), "");
	gate.close_write();
	EXPECT_EQ(wait_exit(program.pid), 0);
	program.pid = -1;
	ASSERT_TRUE(wait_gone(guardian));
	EXPECT_FALSE(remove_groups_left_by(command)) << "the guardian left its group behind";
}

} // namespace
