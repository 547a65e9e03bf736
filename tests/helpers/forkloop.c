/* A tree that never stops forking: forkloop MARKER FORKERS RING MEGABYTES. The root first
 * fills MEGABYTES of memory of its own, which makes each fork copy that much of page tables and
 * so spend longer in the kernel, where a stop signal waits for the fork to end. It starts FORKERS
 * forkers, each in a session of its own, writes "ready\n" on standard output and then forks
 * without pause like each of them. A forker keeps RING children alive: with that many, it kills
 * and reaps the oldest before its next fork, so the tree stays bounded while its forks never
 * end. Each child starts a session of its own and waits until killed. SIGINT is ignored
 * throughout; every process carries MARKER in its arguments. */
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_RING 256

static void fork_forever(int ring)
{
	pid_t children[MAX_RING];
	int count = 0;
	int oldest = 0;
	for (;;) {
		if (count == ring) {
			kill(children[oldest], SIGKILL);
			waitpid(children[oldest], NULL, 0);
			oldest = (oldest + 1) % ring;
			count--;
		}
		pid_t child = fork();
		if (child == 0) {
			setsid();
			for (;;)
				pause();
		}
		if (child > 0) {
			children[(oldest + count) % ring] = child;
			count++;
		}
	}
}

int main(int argc, char **argv)
{
	if (argc != 5)
		return 2;
	int forkers = atoi(argv[2]);
	int ring = atoi(argv[3]);
	if (ring < 1 || ring > MAX_RING)
		return 2;
	size_t size = (size_t)atoi(argv[4]) << 20;
	char *memory = size > 0 ? malloc(size) : NULL;
	if (memory != NULL)
		memset(memory, 1, size);
	signal(SIGINT, SIG_IGN);
	for (int i = 0; i < forkers; i++) {
		if (fork() == 0) {
			setsid();
			fork_forever(ring);
		}
	}
	if (write(1, "ready\n", 6) != 6)
		return 99;
	fork_forever(ring);
}
