/* A process with a family: forks a grandchild that stays in its process group, reports
 * "PID PGID GRANDCHILD_PID\n" on the descriptor named by FAMILY_FD (default 1), then sleeps
 * until killed, or exits with the code given as argv[1] once the report is written. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	const char *fd_text = getenv("FAMILY_FD");
	int fd = fd_text ? atoi(fd_text) : 1;
	pid_t grandchild = fork();
	if (grandchild == 0) {
		for (;;)
			pause();
	}
	char line[64];
	int n = snprintf(line, sizeof line, "%d %d %d\n", (int)getpid(), (int)getpgrp(),
			 (int)grandchild);
	if (write(fd, line, (size_t)n) != n)
		return 99;
	if (fd != 1 && fd != 2)
		close(fd);
	if (argc > 1)
		return atoi(argv[1]);
	for (;;)
		pause();
}
