/* The tree of the --tree benchmark: forks COUNT children that stay in its process group
 * ("group") or each lead a session of their own ("setsid"), as processes that escape a group
 * kill do. Every child reports "PID PPID\n" on the descriptor named by FD once it is where it
 * belongs, then waits to be killed; so does the root. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 4)
		return 2;
	int fd = atoi(argv[1]);
	int count = atoi(argv[2]);
	int leave = strcmp(argv[3], "setsid") == 0;
	for (int i = 0; i < count; i++) {
		pid_t child = fork();
		if (child < 0)
			return 1;
		if (child == 0) {
			if (leave && setsid() == -1)
				_exit(1);
			char line[48];
			int n = snprintf(line, sizeof line, "%d %d\n", (int)getpid(), (int)getppid());
			if (write(fd, line, (size_t)n) != n)
				_exit(1);
			close(fd);
			for (;;)
				pause();
		}
	}
	close(fd);
	for (;;)
		pause();
}
