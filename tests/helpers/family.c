/* A process with a family: forks a grandchild that stays in its process group with default
 * dispositions, reports "PID PGID GRANDCHILD_PID\n" on the descriptor named by FAMILY_FD
 * (default 1), and then does what its one argument says:
 *   (none)  sleeps until killed;
 *   CODE    (a number) exits with that code;
 *   catch   reports each signal it can take as "NUMBER\n" on the same descriptor, until killed.
 *           SIGCHLD is not reported (the grandchild is its own), and the job-control signals
 *           keep their default actions, so it stops and continues as any command would;
 *   hold    the same for SIGINT, SIGTERM and SIGHUP alone, which it outlasts.
 * The signals it reports are taken before the report, so one sent once the report is read is
 * neither lost nor able to end it. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void take_signals(const char *mode, sigset_t *set)
{
	if (strcmp(mode, "catch") == 0) {
		sigfillset(set);
		sigdelset(set, SIGCHLD);
		sigdelset(set, SIGCONT);
		sigdelset(set, SIGTSTP);
		sigdelset(set, SIGTTIN);
		sigdelset(set, SIGTTOU);
	} else {
		sigemptyset(set);
		sigaddset(set, SIGINT);
		sigaddset(set, SIGTERM);
		sigaddset(set, SIGHUP);
	}
	sigprocmask(SIG_BLOCK, set, NULL);
}

static int report_signals(int fd, const sigset_t *set)
{
	for (;;) {
		int sig = sigwaitinfo(set, NULL);
		if (sig <= 0)
			continue;
		char line[16];
		int n = snprintf(line, sizeof line, "%d\n", sig);
		if (write(fd, line, (size_t)n) != n)
			return 98;
	}
}

int main(int argc, char **argv)
{
	const char *fd_text = getenv("FAMILY_FD");
	int fd = fd_text ? atoi(fd_text) : 1;
	const char *mode = argc > 1 ? argv[1] : "";
	int reports = strcmp(mode, "catch") == 0 || strcmp(mode, "hold") == 0;
	pid_t grandchild = fork();
	if (grandchild == 0) {
		for (;;)
			pause();
	}
	sigset_t set;
	if (reports)
		take_signals(mode, &set);
	char line[64];
	int n = snprintf(line, sizeof line, "%d %d %d\n", (int)getpid(), (int)getpgrp(),
			 (int)grandchild);
	if (write(fd, line, (size_t)n) != n)
		return 99;
	if (reports)
		return report_signals(fd, &set);
	if (fd != 1 && fd != 2)
		close(fd);
	if (argc > 1)
		return atoi(argv[1]);
	for (;;)
		pause();
}
