// What the guard-parent tests share: a test process that adopts every orphan it makes (the
// guardian outlives its parent, COMMAND, by design), the guardian found among COMMAND's
// children, and a private pid namespace where the test is process 1.
#pragma once

#include "support.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

namespace guardtest {

using pwtest::milliseconds;

// Descriptors for the launcher's 0, 1 and 2; -1 leaves the inherited one.
struct stdio_plan {
	int in = -1;
	int out = -1;
	int err = -1;
};

// In a forked child: puts io in place and executes pidwarden OPTIONS --guard-parent -- COMMAND.
// Process group and signal state are the caller's to arrange before.
[[noreturn]] void exec_guard_parent(const std::vector<std::string> &command, stdio_plan io,
				    const std::vector<std::string> &options = {});

// A pipe whose ends are close-on-exec, so only what is put on 0, 1 or 2 reaches a program.
struct pipe_ends {
	int r = -1;
	int w = -1;
	pipe_ends();
	~pipe_ends();
	pipe_ends(const pipe_ends &) = delete;
	pipe_ends &operator=(const pipe_ends &) = delete;
	void close_r();
	void close_w();
};

// Fields of /proc/PID/stat; -1 when the process is gone, even while being read.
pid_t parent_of(pid_t pid);
pid_t group_of(pid_t pid);
// Every process (zombies included) whose parent is pid, read from /proc.
std::vector<pid_t> children_of(pid_t parent);
// Every process whose process group is pgid.
std::vector<pid_t> members_of_group(pid_t pgid);
// The guardian of a running COMMAND: its one child outside its process group; -1 unless
// there is exactly one.
pid_t find_guardian(pid_t command);

// One line without its newline; a limit that runs out first fails the test.
using pwtest::read_line;
// Reads and discards until end of file; false when the limit ran out first.
bool reaches_end_of_file(int fd, milliseconds limit = pwtest::DEFAULT_LIMIT);

// True when the calling process has no child left at all, reaped or not.
bool no_child_left();
// Kills and reaps every child, then every orphan that this passes up to us.
void sweep_children();

std::string escaped(const std::string &text); // newlines as \n, for a one-line report value

// The test process adopts orphans (a child subreaper), so the guardian, whose parent COMMAND
// ends first, is ours to reap and its status ours to check. Every test starts and ends with
// no child left.
class guard_test : public ::testing::Test {
protected:
	static void SetUpTestSuite();
	void SetUp() override;
	void TearDown() override;
	pwtest::process_guard procs;
};

// Runs body as process 1 of a new pid namespace with its own /proc (pwtest::in_pid_namespace),
// and returns the "key=value" lines it returned, as a map; "setup" says why there was no such
// namespace, "holder_status" how the namespace ended. Needs root.
using report = std::map<std::string, std::string>;
report run_as_namespace_init(const std::function<std::string()> &body,
			     milliseconds limit = milliseconds(60000));

} // namespace guardtest
