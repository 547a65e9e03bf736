// How a run ends, for every mode alike: the exit statuses, the one error line and the reaping
// of a child.
#pragma once

#include <sys/types.h>

namespace pw {

constexpr int STATUS_ORDERLY = 0;
constexpr int STATUS_USAGE = 64;
constexpr int STATUS_SOFTWARE = 70;
constexpr int STATUS_CANNOT_EXECUTE = 127;

// "pidwarden: MESSAGE: strerror(errno)\n" in one write to descriptor 2, cut to 511 bytes.
void report_error(const char *message);

// Waits for and reaps the child, and turns its wait status into an exit status.
int wait_for_child(pid_t pid);
int exit_status_of(int wait_status);

} // namespace pw
