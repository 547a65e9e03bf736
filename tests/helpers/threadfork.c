/* A process whose first thread has ended while another forks without pause:
 *   threadfork MIB REPORT_FD EXIT MARKER
 * It fills MIB MiB of memory, so that each fork takes long enough to be caught under way, then
 * starts a thread that forks again and again (at most 2,000 times); each child leads a session
 * of its own and executes "sleep MARKER". Once the first few children exist, "ready MIB\n" goes to REPORT_FD and the
 * first thread ends (pthread_exit), leaving the process to the forking thread. EXIT is unused
 * (the process never exits by itself). */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char *marker;
static volatile int forked;

static void *fork_forever(void *unused)
{
	(void)unused;
	for (int i = 0; i < 2000; i++) {
		pid_t child = fork();
		if (child == 0) {
			setsid();
			execlp("sleep", "sleep", marker, (char *)NULL);
			_exit(127);
		}
		if (child > 0)
			__atomic_add_fetch(&forked, 1, __ATOMIC_SEQ_CST);
	}
	for (;;)
		pause();
	return NULL;
}

int main(int argc, char **argv)
{
	if (argc < 5)
		return 64;
	size_t size = (size_t)atoi(argv[1]) << 20;
	int fd = atoi(argv[2]);
	marker = argv[4];
	char *memory = malloc(size);
	if (memory == NULL)
		return 71;
	memset(memory, 1, size);
	pthread_t thread;
	if (pthread_create(&thread, NULL, fork_forever, NULL) != 0)
		return 71;
	while (__atomic_load_n(&forked, __ATOMIC_SEQ_CST) < 3)
		usleep(1000);
	char line[32];
	int n = snprintf(line, sizeof line, "ready %d\n", atoi(argv[1]));
	(void)!write(fd, line, (size_t)n);
	close(fd);
	pthread_exit(NULL);
}
