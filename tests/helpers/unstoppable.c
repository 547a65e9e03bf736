/* A process that SIGSTOP cannot stop: it vforks a child that never executes, and so waits for
 * it in the kernel, where a stop signal stays pending and only SIGKILL ends the wait. Reports
 * "PID CHILD_PID\n" on standard output from the child first. Its arguments are ignored, so a
 * test can mark it with any word. */
#include <stdio.h>
#include <unistd.h>

int main(void)
{
	pid_t parent = getpid();
	pid_t child = vfork();
	if (child == 0) {
		char line[64];
		int n = snprintf(line, sizeof line, "%d %d\n", (int)parent, (int)getpid());
		if (write(1, line, (size_t)n) != n)
			_exit(99);
		for (;;)
			pause();
	}
	return 0;
}
