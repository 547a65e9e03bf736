// The least any waiting process can do, a row of its own in the latency table: a pidfd on the
// owner, one poll, then the guarded group killed. No holds, no checks, no queue.
//
//   minwatch OWNER_PID GROUP_ID
#define _GNU_SOURCE
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	int owner = (int)syscall(SYS_pidfd_open, atoi(argv[1]), 0);
	if (owner < 0)
		return 1;
	struct pollfd p = {owner, POLLIN, 0};
	while (poll(&p, 1, -1) != 1)
		;
	return kill(-atoi(argv[2]), SIGKILL) == 0 ? 0 : 1;
}
