#include "namespace_sandbox.h"

#include "support.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace foundation {

namespace {

constexpr int SANDBOX_BROKEN = 120;
constexpr int SANDBOX_UNAVAILABLE = 121;

[[noreturn]] void be_namespace_init(const std::function<int(int)> &body, int report_fd)
{
	// The outer process is the only one the test holds: if it is killed, this init and with
	// it the whole namespace go too.
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == -1)
		_exit(SANDBOX_UNAVAILABLE);
	if (setsid() == -1)
		_exit(SANDBOX_BROKEN);
	_exit(body(report_fd));
}

} // namespace

int reap(pid_t pid)
{
	int raw = 0;
	pid_t r;
	do
		r = waitpid(pid, &raw, 0);
	while (r == -1 && errno == EINTR);
	if (r != pid)
		return -1;
	if (WIFEXITED(raw))
		return WEXITSTATUS(raw);
	if (WIFSIGNALED(raw))
		return 128 + WTERMSIG(raw);
	return -1;
}

pid_t spawn_paused(pid_t group)
{
	pid_t pid = fork();
	if (pid == 0) {
		signal(SIGTERM, SIG_DFL);
		setpgid(0, group);
		for (;;)
			pause();
	}
	if (pid > 0)
		setpgid(pid, group == 0 ? pid : group);
	return pid;
}

sandbox_result run_as_namespace_init(const std::function<int(int)> &body)
{
	sandbox_result result;
	int report[2];
	if (pipe2(report, O_CLOEXEC) == -1)
		return result;
	pwtest::process_guard guard;
	pid_t outer = fork();
	if (outer == 0) {
		close(report[0]);
		if (unshare(CLONE_NEWPID | CLONE_NEWNS) == -1 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
			_exit(SANDBOX_UNAVAILABLE);
		pid_t init = fork();
		if (init == 0)
			be_namespace_init(body, report[1]);
		close(report[1]);
		int status = init > 0 ? reap(init) : SANDBOX_BROKEN;
		_exit(status < 0 ? SANDBOX_BROKEN : status);
	}
	close(report[1]);
	if (outer < 0) {
		close(report[0]);
		return result;
	}
	guard.add(outer);
	result.report = pwtest::read_to_end(report[0]);
	close(report[0]);
	result.status = pwtest::wait_exit(outer);
	result.unavailable = result.status == SANDBOX_UNAVAILABLE;
	return result;
}

} // namespace foundation
