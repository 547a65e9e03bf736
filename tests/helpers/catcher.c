/* A command that takes every signal it can as a report: forks a grandchild that stays in its
 * process group with default dispositions, reports "PID PGID GRANDCHILD_PID\n" on the
 * descriptor named by FAMILY_FD (default 1), then reports each signal it receives as
 * "NUMBER\n" on the same descriptor, until killed. SIGCHLD is not reported (the grandchild is
 * its own), and the job-control signals keep their default actions, so it stops and
 * continues as any command would. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(void)
{
	const char *fd_text = getenv("FAMILY_FD");
	int fd = fd_text ? atoi(fd_text) : 1;
	pid_t grandchild = fork();
	if (grandchild == 0) {
		for (;;)
			pause();
	}
	/* Taken before the report, so a signal sent once the report is read is not lost. */
	sigset_t set;
	sigfillset(&set);
	sigdelset(&set, SIGCHLD);
	sigdelset(&set, SIGCONT);
	sigdelset(&set, SIGTSTP);
	sigdelset(&set, SIGTTIN);
	sigdelset(&set, SIGTTOU);
	sigprocmask(SIG_BLOCK, &set, NULL);
	char line[64];
	int n = snprintf(line, sizeof line, "%d %d %d\n", (int)getpid(), (int)getpgrp(),
			 (int)grandchild);
	if (write(fd, line, (size_t)n) != n)
		return 99;
	for (;;) {
		int sig = sigwaitinfo(&set, NULL);
		if (sig <= 0)
			continue;
		n = snprintf(line, sizeof line, "%d\n", sig);
		if (write(fd, line, (size_t)n) != n)
			return 98;
	}
}
