/* A controller for watch-mode tests: reads one command per line on standard input and reports
 * on standard output.
 *   "spawn"  forks a child that leads a process group of its own and forks a grandchild in that
 *            group; the child reports "CHILD GRANDCHILD\n" and then sleeps until killed.
 *   "lone"   the same without a grandchild: "CHILD 0\n".
 *   "deaf"   as "spawn", with SIGTERM ignored by the child and its grandchild.
 *   "member" a child that stays in the controller's own process group, without a grandchild:
 *            "CHILD 0\n".
 *   "lead"   the controller leads a process group of its own from now on: "PID 0\n".
 *   "exit"   or end of input: exits 0.
 * Children are reaped by the kernel (SIGCHLD ignored), so none of them lingers as a zombie and
 * every one of them is the controller's direct child while it lives. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void sleep_forever(void)
{
	for (;;)
		pause();
}

static void report(pid_t pid, pid_t grandchild)
{
	char line[64];
	int n = snprintf(line, sizeof line, "%d %d\n", (int)pid, (int)grandchild);
	if (write(1, line, (size_t)n) != n)
		_exit(99);
}

static void spawn(int with_grandchild, int own_group, int deaf)
{
	pid_t child = fork();
	if (child != 0)
		return;
	signal(SIGCHLD, SIG_DFL);
	if (deaf)
		signal(SIGTERM, SIG_IGN);
	if (own_group)
		setpgid(0, 0);
	pid_t grandchild = 0;
	if (with_grandchild) {
		grandchild = fork();
		if (grandchild == 0)
			sleep_forever();
	}
	report(getpid(), grandchild);
	close(0);
	close(1);
	sleep_forever();
}

int main(void)
{
	signal(SIGCHLD, SIG_IGN);
	char line[64];
	size_t length = 0;
	for (;;) {
		char c;
		ssize_t n = read(0, &c, 1);
		if (n <= 0)
			return 0;
		if (c != '\n') {
			if (length < sizeof line - 1)
				line[length++] = c;
			continue;
		}
		line[length] = '\0';
		length = 0;
		if (strcmp(line, "spawn") == 0)
			spawn(1, 1, 0);
		else if (strcmp(line, "deaf") == 0)
			spawn(1, 1, 1);
		else if (strcmp(line, "lone") == 0)
			spawn(0, 1, 0);
		else if (strcmp(line, "member") == 0)
			spawn(0, 0, 0);
		else if (strcmp(line, "lead") == 0 && setpgid(0, 0) == 0)
			report(getpid(), 0);
		else if (strcmp(line, "exit") == 0)
			return 0;
		else
			return 2;
	}
}
