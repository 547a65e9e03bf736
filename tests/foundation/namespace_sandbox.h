// What the foundation tests run inside a private pid namespace (pwtest::in_pid_namespace) and
// around it: reaping forked copies of the test, and processes that wait for signals.
#pragma once

#include "namespace.h"

#include <sys/types.h>

namespace foundation {

// Reports of forked processes: their status the way the tests compare it (code, or
// 128 + signal; -1 when waitpid failed).
using pwtest::reap;

// A forked child that waits for signals, in process group `group` (0: a group of its own).
// Both sides set the group, so it is in place when fork returns here.
pid_t spawn_paused(pid_t group);

} // namespace foundation
