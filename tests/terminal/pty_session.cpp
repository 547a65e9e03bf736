/*
 * Runs a program on a pseudo-terminal and drives it from the master side. A successful start sets
 * the master descriptor and the leader's pid, which the other methods rely on. Output collects in
 * one buffer that expect searches and consumes from the front, so waits must be written in the
 * order the text appears. The leader's pid doubles as the session id by which end finds what to
 * kill through /proc.
 */
#include "pty_session.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace ttytest {

namespace {

// The state and the session of a process, from /proc/PID/stat (fields 3 and 6).
bool stat_fields(pid_t pid, char *state, pid_t *session)
{
	std::string text = pwtest::read_proc("/proc/" + std::to_string(pid) + "/stat");
	// The command name may itself hold spaces and parentheses, as in "7 (a) b) S 1 7 7", so fields
	// are counted from the last one.
	size_t paren = text.rfind(')');
	if (paren == std::string::npos)
		return false;
	std::istringstream rest(text.substr(paren + 2));
	long ppid = 0, pgrp = 0, sid = 0;
	rest >> *state >> ppid >> pgrp >> sid;
	*session = static_cast<pid_t>(sid);
	return static_cast<bool>(rest);
}

} // namespace

std::vector<pid_t> members_of_session(pid_t sid)
{
	std::vector<pid_t> members;
	DIR *dir = opendir("/proc");
	if (dir == nullptr)
		return members;
	while (dirent *entry = readdir(dir)) {
		// Names that are not numbers give 0 and are skipped below.
		pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
		char state = '?';
		pid_t session = -1;
		if (pid > 0 && stat_fields(pid, &state, &session) && session == sid)
			members.push_back(pid);
	}
	closedir(dir);
	return members;
}

bool pty_session::start(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
	std::vector<std::string> env_text;
	for (char **e = environ; *e != nullptr; e++)
		env_text.emplace_back(*e);
	env_text.insert(env_text.end(), env.begin(), env.end());
	std::vector<char *> envp;
	// Pointers are taken only once env_text is complete: growing it could move the strings.
	for (auto &e : env_text)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	struct winsize size = {24, 80, 0, 0};
	int master = -1;
	pid_t pid = forkpty(&master, nullptr, nullptr, &size);
	if (pid < 0)
		return false;
	if (pid == 0) {
		// Ignored signals and the blocked mask would survive the exec.
		for (int sig = 1; sig < NSIG; sig++)
			signal(sig, SIG_DFL);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		close_range(3, ~0U, 0);
		execvpe(args[0], args.data(), envp.data());
		// By now start has returned true in the parent, so a failed exec shows only as an expect
		// that fails.
		_exit(127);
	}
	fcntl(master, F_SETFD, FD_CLOEXEC);
	master_ = master;
	leader = pid;
	return true;
}

bool pty_session::type(const std::string &text)
{
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(master_, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

// With "ok\r\npw$ " buffered, waiting for "pw$ " finds it at 4 and consumes 8 characters. The
// buffer is searched before the deadline is checked, so text already read matches even when no
// time is left.
bool pty_session::expect(const std::string &text, pwtest::milliseconds limit)
{
	auto deadline = std::chrono::steady_clock::now() + pwtest::scaled(limit);
	for (;;) {
		size_t at = buffer_.find(text);
		if (at != std::string::npos) {
			seen_ = buffer_.substr(0, at + text.size());
			buffer_.erase(0, at + text.size());
			return true;
		}
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0) {
			seen_ = buffer_;
			return false;
		}
		pollfd p{master_, POLLIN, 0};
		int ready = poll(&p, 1, static_cast<int>(left.count()));
		if (ready < 0 && errno == EINTR)
			continue;
		// A timeout goes back to the top, where the deadline check ends the wait.
		if (ready <= 0)
			continue;
		char chunk[4096];
		ssize_t n = read(master_, chunk, sizeof chunk);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// The other side is gone (EIO): nothing more will come.
			seen_ = buffer_;
			return false;
		}
		buffer_.append(chunk, static_cast<size_t>(n));
	}
}

bool pty_session::resize(unsigned short rows, unsigned short cols)
{
	struct winsize size = {rows, cols, 0, 0};
	return ioctl(master_, TIOCSWINSZ, &size) == 0;
}

void pty_session::end()
{
	if (leader > 0) {
		// Everything of the session, whatever group it is in: killed twice over, since a
		// process may start another while the first pass runs.
		for (int pass = 0; pass < 2; pass++)
			for (pid_t pid : members_of_session(leader))
				kill(pid, SIGKILL);
		// Reaped only after both passes: until then the leader's pid, and so the session id,
		// cannot be reused.
		pwtest::wait_exit(leader);
		// Orphans of the session that were handed to us (the tests are subreapers).
		while (waitpid(-1, nullptr, WNOHANG) > 0)
			;
		leader = -1;
	}
	if (master_ >= 0)
		close(master_);
	master_ = -1;
}

pty_session::~pty_session()
{
	end();
}

} // namespace ttytest
