/*
 * Formats the error line and folds wait statuses into exit statuses; wait_for_child passes what it
 * reaps through exit_status_of.
 */
#include "proc/outcome.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pw {

void report_error(const char *message)
{
	char line[512];
	int n = snprintf(line, sizeof line, "pidwarden: %s: %s\n", message, strerror(errno));
	if (n <= 0)
		return;
	// snprintf returns the uncut length: for 600, only the 511 bytes before the terminator are
	// written.
	size_t length = n > 511 ? 511 : static_cast<size_t>(n);
	(void)!write(2, line, length);
}

int exit_status_of(int wait_status)
{
	// The low seven bits hold the ending signal, 0 after a normal exit: 9 gives 137, 0x0300 gives
	// 3.
	int low = wait_status & 0x7f;
	if (low == 0x7f)
		return STATUS_SOFTWARE;
	if (low != 0)
		return 128 + low;
	return (wait_status >> 8) & 0xff;
}

int wait_for_child(pid_t pid)
{
	for (;;) {
		int status = 0;
		pid_t reaped = waitpid(pid, &status, 0);
		if (reaped == pid)
			return exit_status_of(status);
		if (reaped == -1 && errno == EINTR)
			continue;
		return STATUS_SOFTWARE;
	}
}

} // namespace pw
