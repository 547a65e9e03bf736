/*
 * Launches a test's child with its descriptors, signal state, environment and directory set, and
 * turns what comes back into values a test can compare. A launch is consumed by start; the
 * helper's reply goes through parse_family and the raw wait status through describe. The fixture
 * has orphaned descendants reparented to the test process and reaps ended ones afterwards.
 */
#include "supervise_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace svtest {

pipe_pair::pipe_pair()
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) == 0) {
		r = fds[0];
		w = fds[1];
	}
}

pipe_pair::~pipe_pair()
{
	close_write();
	if (r >= 0)
		close(r);
}

void pipe_pair::close_write()
{
	if (w >= 0)
		close(w);
	// Keeps the destructor from closing this number again after another open has reused it.
	w = -1;
}

pid_t start(const launch &how)
{
	// Everything the child needs is built before the fork.
	std::vector<char *> argv;
	for (const auto &a : how.argv)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	std::vector<std::string> env_text;
	for (char **e = environ; *e != nullptr; e++)
		if (strncmp(*e, "FAMILY_FD=", 10) != 0)
			env_text.emplace_back(*e);
	if (how.report_fd >= 0)
		env_text.push_back("FAMILY_FD=" + std::to_string(REPORT_FD));
	// These pointers refer into env_text, which must not change from here on.
	std::vector<char *> envp;
	for (auto &e : env_text)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	int dev_null = open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (dev_null < 0)
		return -1;

	pid_t pid = fork();
	if (pid != 0) {
		close(dev_null);
		return pid;
	}
	// Ignored signals stay ignored across exec, so the test's own dispositions would otherwise
	// leak in.
	for (int sig = 1; sig < NSIG; sig++)
		if (sig != SIGKILL && sig != SIGSTOP)
			signal(sig, SIG_DFL);
	for (int sig : how.ignored)
		signal(sig, SIG_IGN);
	sigset_t mask;
	sigemptyset(&mask);
	for (int sig : how.blocked)
		sigaddset(&mask, sig);
	sigprocmask(SIG_SETMASK, &mask, nullptr);

	// Sources are moved above every target first, so no target overwrites a source.
	const int sources[] = {dev_null, how.out_fd, how.err_fd, how.report_fd};
	const int targets[] = {0, 1, 2, REPORT_FD};
	int moved[4];
	for (int i = 0; i < 4; i++)
		moved[i] = sources[i] >= 0 ? fcntl(sources[i], F_DUPFD, 100) : -1;
	for (int i = 0; i < 4; i++)
		if (moved[i] >= 0)
			dup2(moved[i], targets[i]);
	if (!how.cwd.empty() && chdir(how.cwd.c_str()) == -1)
		_exit(126);
	// Also closes the copies made at 100 and above; with a report descriptor closing starts at 4,
	// otherwise at 3.
	close_range(how.report_fd >= 0 ? REPORT_FD + 1 : REPORT_FD, ~0U, 0);
	execvpe(argv[0], argv.data(), envp.data());
	_exit(127);
}

std::string exited_with(int code)
{
	return "exited with " + std::to_string(code);
}

std::string killed_by(int sig)
{
	return "killed by signal " + std::to_string(sig);
}

std::string describe(int raw)
{
	if (raw == -1)
		return "did not end within the limit";
	if (WIFEXITED(raw))
		return exited_with(WEXITSTATUS(raw));
	if (WIFSIGNALED(raw))
		return killed_by(WTERMSIG(raw));
	// A stopped or continued child ends up here.
	return "raw status " + std::to_string(raw);
}

bool parse_family(const std::string &line, family *out)
{
	int pid, pgid, grandchild;
	if (sscanf(line.c_str(), "%d %d %d", &pid, &pgid, &grandchild) != 3)
		return false;
	*out = {pid, pgid, grandchild};
	// Zero or a negative pid would make a later kill address a whole group or more.
	return pid > 1 && grandchild > 1;
}

void supervise_test::SetUp()
{
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

void supervise_test::TearDown()
{
	guard.kill_all();
	while (waitpid(-1, nullptr, WNOHANG) > 0)
		;
}

} // namespace svtest
