#include "namespace_sandbox.h"

#include <cerrno>
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

namespace foundation {

int reap(pid_t pid)
{
	int raw = 0;
	pid_t r;
	do
		r = waitpid(pid, &raw, 0);
	while (r == -1 && errno == EINTR);
	if (r != pid)
		return -1;
	if (WIFEXITED(raw))
		return WEXITSTATUS(raw);
	if (WIFSIGNALED(raw))
		return 128 + WTERMSIG(raw);
	return -1;
}

pid_t spawn_paused(pid_t group)
{
	pid_t pid = fork();
	if (pid == 0) {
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
