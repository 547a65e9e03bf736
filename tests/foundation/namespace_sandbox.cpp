/*
 * Forks children that sleep until signalled, in a chosen process group.
 */
#include "namespace_sandbox.h"

#include <csignal>

#include <unistd.h>

namespace foundation {

pid_t spawn_paused(pid_t group)
{
	pid_t pid = fork();
	if (pid == 0) {
		// An inherited ignored SIGTERM would otherwise leave the child running.
		signal(SIGTERM, SIG_DFL);
		setpgid(0, group);
		for (;;)
			pause();
	}
	if (pid > 0)
		setpgid(pid, group == 0 ? pid : group);
	return pid;
}

} // namespace foundation
