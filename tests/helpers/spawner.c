/* A controller that keeps its children as zombies until asked to reap them, for tests that
 * need a tracked process to have ended without its pid being free. One byte per command on
 * standard input:
 *   's'  forks a child that leads a process group of its own and forks one more member into it;
 *        the child reports "CHILD MEMBER\n" on standard output and sleeps until killed.
 *   'r'  reaps every child that has ended (members come here too: this process is a subreaper)
 *        and answers "r\n".
 * End of input: exits 0. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static void sleep_forever(void)
{
	for (;;)
		pause();
}

int main(void)
{
	prctl(PR_SET_CHILD_SUBREAPER, 1);
	char command;
	while (read(0, &command, 1) == 1) {
		if (command == 's') {
			if (fork() != 0)
				continue;
			setpgid(0, 0);
			pid_t member = fork();
			if (member == 0)
				sleep_forever();
			char line[48];
			int n = snprintf(line, sizeof line, "%d %d\n", (int)getpid(), (int)member);
			if (write(1, line, (size_t)n) != n)
				_exit(1);
			sleep_forever();
		} else if (command == 'r') {
			while (waitpid(-1, NULL, WNOHANG) > 0) {
			}
			if (write(1, "r\n", 2) != 2)
				return 1;
		}
	}
	return 0;
}
