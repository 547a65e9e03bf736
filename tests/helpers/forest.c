/* A large tree for the tests of --tree: forest SHAPE COUNT REPORT_FD [EXIT] [MARKER...]
 *   wide     COUNT children that sleep until killed
 *   deep     a chain of COUNT descendants, one below the other, each sleeping until killed
 *   orphans  COUNT children that each start a grandchild and exit, so that the grandchildren
 *            are orphaned
 * Every member but the first leads a session of its own, out of reach of a kill of the first's
 * process group, so that only a kill of the whole tree reaches it; and every member keeps this
 * argv, so a marker word among the trailing arguments finds them all.
 * Once every member exists, "ready N\n" goes to REPORT_FD (N: how many were made); then the
 * first process exits with EXIT, or sleeps until killed when EXIT is -1 or missing. A fork
 * that fails ends the making early: the report says how many were made. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static void sleep_forever(void)
{
	for (;;)
		pause();
}

static void leave_and_sleep(void)
{
	setsid();
	sleep_forever();
}

static void report(int fd, int made)
{
	char line[32];
	int n = snprintf(line, sizeof line, "ready %d\n", made);
	(void)!write(fd, line, (size_t)n);
	close(fd);
}

static int make_wide(int count)
{
	int made = 0;
	while (made < count) {
		pid_t child = fork();
		if (child == 0)
			leave_and_sleep();
		if (child < 0)
			break;
		made++;
	}
	return made;
}

static int make_orphans(int count)
{
	int made = 0;
	while (made < count) {
		pid_t child = fork();
		if (child == 0) {
			pid_t grandchild = fork();
			if (grandchild == 0)
				leave_and_sleep();
			_exit(grandchild < 0 ? 1 : 0);
		}
		int status = 0;
		if (child < 0 || waitpid(child, &status, 0) != child || status != 0)
			break;
		made++;
	}
	return made;
}

/* Each link starts the next and sleeps; the last one reports how deep the chain went through
 * a pipe that every link holds, so the first learns it once the last has written. */
static int make_deep(int count)
{
	int ends[2];
	if (pipe(ends) != 0)
		return 0;
	int depth = 0;
	pid_t first_child = -1;
	for (;;) {
		if (depth == count)
			break;
		pid_t child = fork();
		if (child < 0 && depth == 0)
			return 0;
		if (child < 0)
			break;
		if (child > 0) {
			if (depth == 0) {
				first_child = child;
				break;
			}
			close(ends[1]);
			close(ends[0]);
			leave_and_sleep();
		}
		depth++;
	}
	if (first_child < 0) {
		/* The last link: everything above it exists. */
		(void)!write(ends[1], &depth, sizeof depth);
		close(ends[1]);
		close(ends[0]);
		leave_and_sleep();
	}
	close(ends[1]);
	int made = 0;
	if (read(ends[0], &made, sizeof made) != (ssize_t)sizeof made)
		made = 0;
	close(ends[0]);
	return made;
}

int main(int argc, char **argv)
{
	if (argc < 4)
		return 64;
	int count = atoi(argv[2]);
	int fd = atoi(argv[3]);
	int code = argc > 4 ? atoi(argv[4]) : -1;
	signal(SIGCHLD, SIG_DFL);
	int made = 0;
	if (strcmp(argv[1], "wide") == 0)
		made = make_wide(count);
	else if (strcmp(argv[1], "deep") == 0)
		made = make_deep(count);
	else if (strcmp(argv[1], "orphans") == 0)
		made = make_orphans(count);
	else
		return 64;
	report(fd, made);
	if (code < 0)
		sleep_forever();
	return code;
}
