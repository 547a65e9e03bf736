// What the tests of --tree under faults share: the program started with chosen descriptors and
// a step run in the child before the exec (a mount, a filter, ptrace), a bounded hold of the
// program at its vfork, and read-only mounts over single files of a control group.
#pragma once

#include "support.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace treefault {

using pwtest::milliseconds;

// A pipe whose ends close with it; the write end can be closed first.
struct pipe_ends {
	int read_end = -1;
	int write_end = -1;
	pipe_ends();
	~pipe_ends();
	pipe_ends(const pipe_ends &) = delete;
	pipe_ends &operator=(const pipe_ends &) = delete;
	void close_write();
};

// For what no event reports (a process's state, its parent): looked at every millisecond until
// done() is true or the limit runs out. True if it came.
bool wait_until(const std::function<bool()> &done, milliseconds limit = pwtest::DEFAULT_LIMIT);

// A program started by start_program: its standard output and error come back on pipes.
struct started_program {
	pid_t pid = -1;
	int out = -1;
	int err = -1;
	started_program() = default;
	started_program(const started_program &) = delete;
	started_program &operator=(const started_program &) = delete;
	~started_program();
	std::string errors(); // standard error up to end of file
};

// Starts argv in a child. Descriptor 0 is /dev/null unless given in kept; kept maps a
// descriptor of ours to the number it has in the child; every other descriptor above 2 is
// closed. prepare runs in the child last, before the exec; a non-empty answer is its failure,
// printed on standard error, and the child exits with 99.
bool start_program(started_program *program, const std::vector<std::string> &argv,
		   const std::vector<std::pair<int, int>> &kept = {},
		   const std::function<std::string()> &prepare = {});

// Call as prepare: the program stops at its exec for hold_at_vfork.
std::string trace_me();

// The traced program runs until its vfork (before_exec: the child exists and has run nothing)
// or until that child has executed (!before_exec); there at_stop runs, then the program and
// the child go on untraced. False (and the test fails) if that point never came.
bool hold_at_vfork(pid_t pid, bool before_exec, const std::function<void()> &at_stop);

// The traced program runs until it is about to open a file whose name ends with suffix; there
// at_stop runs, and then the program makes that open and goes on untraced. False (and the test
// fails) if that point never came.
bool hold_at_open(pid_t pid, const std::string &suffix, const std::function<void()> &at_stop);

// A read-only bind mount of a file over itself: opening it for writing fails with EROFS.
// Empty on success, else why not.
std::string make_file_read_only(const std::string &path);
void undo_mount(const std::string &path);

// The line "0::PATH" of /proc/PID/cgroup ("self" for ours).
std::string cgroup_line(const std::string &pid);

// The one control group named after the program's pid, or "" while there is none.
std::string group_of_program(pid_t pid);
bool groups_left_by(pid_t pid);

// The test's own process in a mount namespace of its own, its mounts private. Empty or why not.
std::string private_mounts();

} // namespace treefault
