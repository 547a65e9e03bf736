// Process trees whose members leave the group they were started in, for the tests of --tree:
// a setsid child, a daemon orphaned at once, and loops that fork without pause. Every member
// carries a marker word in its arguments, so that the test finds all of them, also those it
// was never told about.
#pragma once

#include "support.h"

#include <string>
#include <vector>

#include <sys/types.h>

namespace pwtest {

// Pids the tree's root reported on its report descriptor.
struct escapee_report {
	pid_t root = -1;
	pid_t setsid_child = -1;
	pid_t daemon = -1;
	std::vector<pid_t> loops;
	bool complete() const { return root > 0 && setsid_child > 0 && daemon > 0 && loops.size() == 3; }
};

// argv as execv takes it: pointers into the strings, then a null.
std::vector<char *> c_argv(const std::vector<std::string> &argv);

// A marker no other test of this run uses.
std::string fresh_marker();

// The command of the tree's root: sh building the tree, reporting on descriptor report_fd,
// then waiting (exit_code -1) or exiting with exit_code, leaving the tree behind. A gated root
// first reports "gate PID" and reads a line from its standard input. Its own argv holds the
// marker too.
std::vector<std::string> escapee_command(int report_fd, const std::string &marker,
					 bool gated = false, int exit_code = -1);

// Reads the report lines until all pids are in, end of file or the limit.
escapee_report read_escapee_report(int fd, milliseconds limit = DEFAULT_LIMIT);

// Every live process (no zombie) whose arguments hold the marker as a whole word.
std::vector<pid_t> processes_marked(const std::string &marker);

// For a tree that has been killed: waits for every marked process found now to end, then looks
// again. What is alive at the second look was missed by the kill. Empty when all died. The pids
// in spared are known to be out of the kill's reach and are not waited for.
std::vector<pid_t> survivors_of_kill(const std::string &marker,
				     const std::vector<pid_t> &spared = {},
				     milliseconds limit = DEFAULT_LIMIT);

// SIGKILL to every marked process: the clean-up after a test, whatever it left.
void kill_marked(const std::string &marker);

// Moves this process into a private mount namespace where the cgroup2 file system is mounted
// read-only, so that no control group can be made. Must be called while single-threaded.
// Empty on success, else why it could not be done.
std::string make_cgroups_read_only();

// The same, with the cgroup2 file system unmounted there: no cgroup v2 at all.
std::string make_cgroups_absent();

// Our own control group's directory.
std::string own_control_group_path();

// The directories left under our own control group whose names start with prefix.
std::vector<std::string> control_groups_named(const std::string &prefix);

} // namespace pwtest
