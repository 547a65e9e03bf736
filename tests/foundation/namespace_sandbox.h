// A private pid namespace with its own /proc, for cases that must not reach the processes of
// the machine (a stray kill(-1) or kill(0)) or that need a process whose parent is pid 1.
#pragma once

#include <functional>
#include <string>

#include <sys/types.h>

namespace foundation {

struct sandbox_result {
	bool unavailable = false; // the system refused a pid or mount namespace
	int status = -1;    // the body's return value, or 128 + signal; -1 when the limit ran out
	std::string report; // everything the body's processes wrote to report_fd
};

// Runs body as pid 1 of a fresh pid namespace, in a private mount namespace with /proc of that
// pid namespace mounted, as the leader of a session and process group of its own (id 1).
// Every process left in the namespace dies when body returns. Forked copies of the test run
// there: report through report_fd and end with _exit, never with a gtest assertion.
sandbox_result run_as_namespace_init(const std::function<int(int report_fd)> &body);

// Reports of forked processes: their status the way the tests compare it (code, or
// 128 + signal; -1 when waitpid failed).
int reap(pid_t pid);

// A forked child that waits for signals, in process group `group` (0: a group of its own).
// Both sides set the group, so it is in place when fork returns here.
pid_t spawn_paused(pid_t group);

} // namespace foundation
