// Guard-parent mode: COMMAND runs in place of the launcher, same pid and group, while a
// guardian in a group of its own kills that group when the owner (our parent) exits.
#pragma once

#include "proc/identity.h"
#include "proc/tree.h"

#include <stdint.h>

namespace pw {

// The guardian, in the forked child: takes over the launcher's holds on the owner and on the
// guarded process, arms, writes the token to ready_fd, waits for either exit or for a signal
// that would end it, kills the guarded group. 0 after acting on an exit, 128 + the signal after
// acting on one, 70 on any failure. With a tree (--tree), the guarded process is moved into it
// before the token, and the tree is killed before the group. With a grace (--grace, in
// milliseconds; -1 without), the end on an exit sends SIGTERM first and kills once all is gone
// or the time is up.
int run_exec_guardian(const held_process *owner, const held_process *guarded, int ready_fd,
		      process_tree *tree = nullptr, int64_t grace_ms = -1);

// The launcher. Does not return once COMMAND runs; otherwise returns 70 or 127.
int run_guarded_executable(char **command, process_tree *tree = nullptr, int64_t grace_ms = -1);

// The guardian's first step: closes 0 to 4 except the count descriptors kept (the readiness
// pipe's write end and the holds), the tree's own descriptors and the log's.
void close_inherited_descriptors(const int *kept, int count, const process_tree *tree = nullptr);

} // namespace pw
