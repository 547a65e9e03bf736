// A private pid namespace for tests that need pids to be handed out on purpose, or every
// process of a run to be counted.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <sys/types.h>

namespace race {

// Runs body as pid 1 of a new pid namespace, with a private mount namespace and a fresh /proc
// mounted, and returns what body wrote to the descriptor it is given together with its exit
// status. Every process of the namespace is gone when this returns.
struct namespace_result {
	int status = -1;
	std::string report;
};
namespace_result in_pid_namespace(const std::function<int(int report_fd)> &body,
				  std::chrono::milliseconds limit = std::chrono::seconds(60));

// Makes the next fork in this pid namespace get pid, if pid is free then. Needs the namespace's
// /proc.
bool next_pid_will_be(pid_t pid);

} // namespace race
