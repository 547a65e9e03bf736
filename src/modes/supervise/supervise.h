// Supervise mode: COMMAND runs as our child in a group of its own, tied to an owner found by
// climbing our own chain of parents.
#pragma once

#include "proc/identity.h"
#include "proc/tree.h"

#include <stdint.h>

namespace pw {

constexpr int64_t SIGNAL_GRACE_MS = 10000;

// The ancestor depth generations up (1 is our parent), each step checked by age and by reading
// the process below it again. 0 with the owner held (the caller releases it), or -1 with ESRCH,
// or with the reason no hold could be had (EMFILE, ...).
[[nodiscard]] int resolve_owner(int depth, held_process *owner);

// The mode as a whole; returns the exit status. In the child it never returns. With a tree
// (--tree), COMMAND starts in it and every kill of its group kills the tree first.
// With a grace (--grace, in milliseconds; -1 without), the end on the owner's or COMMAND's exit
// sends SIGTERM first and kills once all is gone or the time is up, and a passed-on SIGINT,
// SIGTERM or SIGHUP waits that long, not SIGNAL_GRACE_MS, before the kill.
int run_supervised_command(int depth, char **command, process_tree *tree = nullptr,
			   int64_t grace_ms = -1);

} // namespace pw
