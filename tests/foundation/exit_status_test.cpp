// The error line and the exit statuses: what report_error writes on descriptor 2, and how the
// wait status of a real child becomes an exit status.
#include "cli/cli.h"

#include "namespace_sandbox.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs report_error in a forked child whose descriptor 2 is a packet socket: each write
// arrives as one record, so the records received are exactly the write calls made.
std::vector<std::string> error_writes(int error, const std::string &message)
{
	int ends[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == -1)
		return {"socketpair failed"};
	pid_t child = fork();
	if (child == 0) {
		close(ends[0]);
		if (dup2(ends[1], 2) == -1)
			_exit(99);
		errno = error;
		pw::report_error(message.c_str());
		_exit(0);
	}
	close(ends[1]);
	std::vector<std::string> writes;
	if (pwtest::wait_exit(child) != 0)
		writes.push_back("child failed");
	for (;;) {
		char record[2048];
		ssize_t n = recv(ends[0], record, sizeof record, MSG_DONTWAIT);
		if (n <= 0)
			break;
		writes.emplace_back(record, static_cast<size_t>(n));
	}
	close(ends[0]);
	return writes;
}

TEST(ErrorLine, OneWriteOfTheMessageAndTheTextOfErrno)
{
	struct error_case {
		int error;
		const char *message;
		const char *line;
	};
	const error_case cases[] = {
		{ESRCH, "cannot resolve controlling owner process",
		 "pidwarden: cannot resolve controlling owner process: No such process\n"},
		{ENOENT, "cannot execute controlled process",
		 "pidwarden: cannot execute controlled process: No such file or directory\n"},
		{EAGAIN, "cannot launch controlled process",
		 "pidwarden: cannot launch controlled process: Resource temporarily unavailable\n"},
		{EPROTO, "executable ownership guardian did not become ready",
		 "pidwarden: executable ownership guardian did not become ready: Protocol error\n"},
		{ESRCH, "%s%n", "pidwarden: %s%n: No such process\n"}, // a message is never a format
		{ESRCH, "", "pidwarden: : No such process\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		EXPECT_EQ(error_writes(c.error, c.message), std::vector<std::string>{c.line});
	}
}

// "pidwarden: " (11) + message + ": " (2) + "No such process" (15) + "\n" (1): the line is 29
// bytes longer than its message. Up to 511 bytes it is written whole; beyond, its first 511
// bytes are, and the newline is lost.
TEST(ErrorLine, LongLineIsCutToItsFirst511Bytes)
{
	for (size_t line_length : {510u, 511u, 512u, 513u, 600u, 2000u}) {
		SCOPED_TRACE(line_length);
		std::string message;
		for (size_t i = 0; message.size() < line_length - 29; i++)
			message += static_cast<char>('a' + i % 26);
		const std::string full = "pidwarden: " + message + ": No such process\n";
		ASSERT_EQ(full.size(), line_length);
		const std::string written = full.substr(0, std::min<size_t>(full.size(), 511));
		EXPECT_EQ(error_writes(ESRCH, message), std::vector<std::string>{written});
	}
}

TEST(ExitStatus, WaitForChildMapsHowARealChildEnded)
{
	struct child_case {
		const char *name;
		std::function<void()> end;
		int status;
	};
	const std::vector<child_case> cases = {
		{"exit 3", [] { _exit(3); }, 3},
		{"exit 0", [] { _exit(0); }, 0},
		{"exit 255", [] { _exit(255); }, 255},
		{"exit 127", [] { _exit(127); }, 127},
		{"SIGKILL", [] { kill(getpid(), SIGKILL); }, 137},
		{"SIGTERM", [] { signal(SIGTERM, SIG_DFL); kill(getpid(), SIGTERM); }, 143},
		{"SIGHUP", [] { signal(SIGHUP, SIG_DFL); kill(getpid(), SIGHUP); }, 129},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		pwtest::process_guard guard;
		pid_t child = fork();
		if (child == 0) {
			c.end();
			_exit(99);
		}
		ASSERT_GT(child, 0);
		guard.add(child);
		EXPECT_EQ(pw::wait_for_child(child), c.status);
		// Reaped: nothing is left to wait for.
		EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
		EXPECT_EQ(errno, ECHILD);
	}
}

TEST(ExitStatus, WaitForChildOnNoChildOfOursIs70)
{
	// Our parent exists but is not our child; a child already reaped is no longer ours.
	EXPECT_EQ(pw::wait_for_child(getppid()), 70);
	pid_t child = fork();
	if (child == 0)
		_exit(0);
	ASSERT_EQ(pwtest::wait_exit(child), 0);
	EXPECT_EQ(pw::wait_for_child(child), 70);
}

TEST(ExitStatus, StatusMapping)
{
	struct status_case {
		int raw;
		int status;
	};
	const status_case cases[] = {
		{0x7f, 70},                 // stopped
		{(SIGSTOP << 8) | 0x7f, 70},
		{(SIGTSTP << 8) | 0x7f, 70},
		{0x0000, 0},
		{0x0300, 3},
		{0xff00, 255},
		{SIGKILL, 137},
		{SIGSEGV | 0x80, 128 + SIGSEGV}, // the core-dump bit is not part of the number
		{SIGTERM | 0x80, 143},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.raw);
		EXPECT_EQ(pw::exit_status_of(c.raw), c.status);
	}
}

// The wait status of a child that really stopped.
TEST(ExitStatus, StoppedChildIs70)
{
	pwtest::process_guard guard;
	pid_t child = guard.add(foundation::spawn_paused(0));
	ASSERT_GT(child, 0);
	ASSERT_EQ(kill(child, SIGSTOP), 0);
	int raw = 0;
	ASSERT_EQ(waitpid(child, &raw, WUNTRACED), child);
	ASSERT_TRUE(WIFSTOPPED(raw));
	EXPECT_EQ(pw::exit_status_of(raw), 70);
}

} // namespace
