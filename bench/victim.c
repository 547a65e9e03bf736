// The guarded process of every benchmark: reports "PID PPID\n" on the descriptor named by its
// argument, so the harness learns who it is and who started it, then waits to be killed. It
// keeps the default disposition of every signal, so a forwarded SIGTERM ends it as SIGKILL does.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	int fd = atoi(argv[1]);
	char line[48];
	int n = snprintf(line, sizeof line, "%d %d\n", (int)getpid(), (int)getppid());
	if (write(fd, line, (size_t)n) != n)
		return 1;
	close(fd);
	for (;;)
		pause();
}
