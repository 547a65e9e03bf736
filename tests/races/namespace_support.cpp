/*
 * Runs a test body as pid 1 of a fresh pid namespace and lets it pick the pid a coming fork gets.
 * Two forks separate caller and body: the outer child unshares, and its own child becomes init.
 * One pipe carries the report, another init's pid, and the exit status passes up through the outer
 * child.
 */
#include "namespace_support.h"

#include "support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace race {

namespace {

bool write_all(int fd, const void *data, size_t size)
{
	const char *p = static_cast<const char *>(data);
	while (size > 0) {
		ssize_t n = write(fd, p, size);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

} // namespace

namespace_result in_pid_namespace(const std::function<int(int report_fd)> &body,
				  std::chrono::milliseconds limit)
{
	namespace_result result;
	int report[2], init_pid[2];
	if (pipe2(report, O_CLOEXEC) != 0 || pipe2(init_pid, O_CLOEXEC) != 0)
		return result;
	pid_t outer = fork();
	if (outer == 0) {
		close(report[0]);
		close(init_pid[0]);
		if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
			dprintf(report[1], "unshare: %s\n", strerror(errno));
			_exit(100);
		}
		// unshare does not move its caller into the new pid namespace; the first child forked
		// afterwards becomes its pid 1.
		pid_t init = fork();
		if (init == 0) {
			close(init_pid[1]);
			// /proc of this namespace, seen only here: the program and the test read
			// the pids of the namespace.
			if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
			    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
				  nullptr) != 0) {
				dprintf(report[1], "mount: %s\n", strerror(errno));
				_exit(100);
			}
			_exit(body(report[1]));
		}
		(void)write_all(init_pid[1], &init, sizeof init);
		close(report[1]);
		int raw = 0;
		while (waitpid(init, &raw, 0) == -1 && errno == EINTR) {
		}
		// Death by SIGKILL (9) comes back as 137.
		_exit(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw));
	}
	// While this process holds a write end, neither pipe can reach end of file.
	close(report[1]);
	close(init_pid[1]);
	pid_t init = -1;
	// The pid as numbered out here, since init sees itself as 1. If unshare failed, nothing
	// arrives and init stays -1, which skips the kill below.
	std::string got = pwtest::read_bounded(init_pid[0], sizeof init);
	if (got.size() == sizeof init)
		memcpy(&init, got.data(), sizeof init);
	close(init_pid[0]);
	result.report = pwtest::read_to_end(report[0], limit);
	close(report[0]);
	// Killing the namespace's init ends every process in the namespace.
	if (init > 1 && pwtest::alive(init) &&
	    !pwtest::wait_gone(init, std::chrono::milliseconds(1000)))
		kill(init, SIGKILL);
	result.status = pwtest::wait_exit(outer);
	return result;
}

bool next_pid_will_be(pid_t pid)
{
	int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	// The kernel continues from the last pid handed out, so 499 is written to get 500.
	std::string text = std::to_string(pid - 1);
	bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	return ok;
}

} // namespace race
