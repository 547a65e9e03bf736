// Processes are known by identity: a pid together with the start time the kernel reports for
// it, so that a pid handed to a new process is never taken for the old one.
#pragma once

#include <stdint.h>

namespace pw {

struct process_identity {
	int32_t pid;
	uint64_t start_sec;
	uint64_t start_usec;
};

// 0, or -1 with ESRCH whatever the kernel's reason; on failure nothing is written.
[[nodiscard]] int read_identity(int32_t pid, process_identity *identity, int32_t *parent);

bool same_identity(const process_identity *a, const process_identity *b);

// True when a started no later than b: a may be b's owner or parent.
bool not_younger_than(const process_identity *a, const process_identity *b);

// SIGKILL to the process (its group first when group is set), only if its pid still names
// the recorded process. Null or a pid below 2: nothing.
void kill_identity(const process_identity *identity, int group);

// SIGKILL to the group named by the pid without a test, then to the process after the test.
void kill_guarded_group(const process_identity *identity);

// SIGKILL to the group and the process of a child not yet reaped: its pid cannot have passed
// to anyone else, so no test is needed.
void kill_unreaped_child_group(int32_t pid);

} // namespace pw
