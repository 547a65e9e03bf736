// Supervise mode against every signal, job control without a terminal, and what the program
// inherits and holds: each case runs the real binary under an owner of the test's making, and
// after the signal the owner exits to show that the program still guards.

#include "supervise_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using svtest::describe;
using svtest::exited_with;
using svtest::killed_by;
using svtest::pipe_pair;
using svtest::supervise_test;

std::vector<std::string> supervise(std::vector<std::string> command)
{
	std::vector<std::string> argv{pwtest::pidwarden_path(), "--supervise", "1", "--"};
	argv.insert(argv.end(), command.begin(), command.end());
	return argv;
}

// An owner that starts the program (so it is the owner at depth 1) and exits when released.
// The test is a subreaper: the program, COMMAND and its grandchild all end up its children.
struct owned_run {
	pid_t owner = -1;
	pid_t pidwarden = -1;
	svtest::family command;
	pipe_pair report; // COMMAND's reports: its family line, then one line per signal
	pipe_pair release;
};

void start_owned(const std::vector<std::string> &command, pwtest::process_guard *guard,
		 owned_run *run)
{
	pipe_pair pid_pipe;
	svtest::launch how;
	how.argv = supervise(command);
	how.report_fd = run->report.w;
	run->owner = fork();
	ASSERT_GE(run->owner, 0);
	if (run->owner == 0) {
		pid_t pid = svtest::start(how);
		(void)!write(pid_pipe.w, &pid, sizeof pid);
		char byte;
		while (read(run->release.r, &byte, 1) == -1 && errno == EINTR)
			;
		_exit(0);
	}
	guard->add(run->owner);
	pid_pipe.close_write();
	run->report.close_write();
	std::string text = pwtest::read_bounded(pid_pipe.r, sizeof(pid_t));
	ASSERT_EQ(text.size(), sizeof(pid_t));
	memcpy(&run->pidwarden, text.data(), sizeof(pid_t));
	guard->add(run->pidwarden);
	std::string line = svtest::read_line(run->report.r);
	ASSERT_TRUE(svtest::parse_family(line, &run->command)) << "report: '" << line << "'";
	guard->add(run->command.pid);
	guard->add(run->command.grandchild);
}

// The owner exits: the program must still kill COMMAND's group and end with 0.
void expect_owner_exit_kills_the_group(owned_run *run)
{
	ASSERT_EQ(write(run->release.w, "x", 1), 1);
	EXPECT_EQ(describe(svtest::wait_raw(run->owner)), exited_with(0));
	EXPECT_EQ(describe(svtest::wait_raw(run->pidwarden)), exited_with(0));
	EXPECT_EQ(describe(svtest::wait_raw(run->command.grandchild)), killed_by(SIGKILL));
}

// ---- every signal ------------------------------------------------------------------------------

// Each of these ended the program by its default action, leaving COMMAND unguarded. Sent to the
// program, each must reach COMMAND, and the program must still guard afterwards. The first
// grace signal is passed on the same way (its grace period and the second one have cases of
// their own), and the owner's exit still ends the run at once. Real-time signals are taken
// above those that a C library keeps for itself, since the program's may not be the test's.
TEST_F(supervise_test, every_catchable_signal_reaches_the_command_and_the_program_still_guards)
{
	std::vector<int> signals = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
				    SIGPWR,  SIGXCPU, SIGXFSZ, SIGSTKFLT, SIGILL, SIGTRAP, SIGABRT,
				    SIGBUS,  SIGFPE,  SIGSEGV, SIGSYS,  SIGWINCH, SIGURG, SIGRTMIN + 1,
				    SIGRTMIN + 5, SIGRTMAX, SIGINT, SIGTERM, SIGHUP};
	for (int sig : signals) {
		SCOPED_TRACE("signal " + std::to_string(sig) + " (" + strsignal(sig) + ")");
		owned_run run;
		ASSERT_NO_FATAL_FAILURE(start_owned({pwtest::helper_path("family"), "catch"}, &guard, &run));
		ASSERT_EQ(kill(run.pidwarden, sig), 0);
		EXPECT_EQ(svtest::read_line(run.report.r), std::to_string(sig));
		expect_owner_exit_kills_the_group(&run);
		guard.kill_all();
	}
}

// The program with the family helper as COMMAND, reporting each signal it takes; the test is
// COMMAND's owner.
struct catching_run {
	pid_t pid = -1;
	svtest::family command;
	pipe_pair report; // COMMAND's family line, then one line per signal
};

void start_catching(pwtest::process_guard *guard, catching_run *run)
{
	svtest::launch how;
	how.argv = supervise({pwtest::helper_path("family"), "catch"});
	how.report_fd = run->report.w;
	run->pid = guard->add(svtest::start(how));
	ASSERT_GT(run->pid, 0);
	run->report.close_write();
	ASSERT_TRUE(svtest::parse_family(svtest::read_line(run->report.r), &run->command));
	guard->add(run->command.pid);
	guard->add(run->command.grandchild);
}

// Waits for a stop or a continue of a child of ours, bounded; the raw status, or -1.
int wait_for_change(pid_t pid, pwtest::milliseconds limit = pwtest::DEFAULT_LIMIT)
{
	sigset_t chld;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigset_t before;
	sigprocmask(SIG_BLOCK, &chld, &before);
	auto deadline = std::chrono::steady_clock::now() + limit;
	int result = -1;
	for (;;) {
		int raw = 0;
		pid_t r = waitpid(pid, &raw, WUNTRACED | WCONTINUED | WNOHANG);
		if (r == pid) {
			result = raw;
			break;
		}
		auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
			deadline - std::chrono::steady_clock::now());
		if (r == -1 || left.count() <= 0)
			break;
		timespec wait = {static_cast<time_t>(left.count() / 1000000000),
				 static_cast<long>(left.count() % 1000000000)};
		sigtimedwait(&chld, nullptr, &wait);
	}
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return result;
}

char state_of(pid_t pid)
{
	std::string stat = pwtest::read_to_end(open(("/proc/" + std::to_string(pid) + "/stat").c_str(),
						    O_RDONLY | O_CLOEXEC));
	size_t paren = stat.rfind(')');
	return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// Waits until a process of COMMAND's group is stopped (or no longer is), looking every
// millisecond: a group signal reaches each member in its own time, and nothing reports the
// stop of a process that is not our child. True if it came within the limit.
bool wait_for_state(pid_t pid, bool stopped, pwtest::milliseconds limit = pwtest::DEFAULT_LIMIT)
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	while ((state_of(pid) == 'T') != stopped) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		usleep(1000);
	}
	return true;
}

// Without a terminal, a stop sent to the program stops COMMAND first and then the program, so
// whoever started it sees it stopped; SIGCONT to the program continues both. Both signals go to
// COMMAND's whole group.
TEST_F(supervise_test, a_stop_sent_to_the_program_stops_the_command_then_the_program_and_cont_continues_both)
{
	for (int stop : {SIGTSTP, SIGTTIN, SIGTTOU}) {
		SCOPED_TRACE(strsignal(stop));
		catching_run run;
		ASSERT_NO_FATAL_FAILURE(start_catching(&guard, &run));
		const pid_t pid = run.pid;
		const svtest::family &command = run.command;
		pipe_pair &report = run.report;

		ASSERT_EQ(kill(pid, stop), 0);
		int raw = wait_for_change(pid);
		ASSERT_TRUE(raw != -1 && WIFSTOPPED(raw)) << describe(raw);
		// The program stops only once it has seen COMMAND stopped.
		EXPECT_EQ(state_of(command.pid), 'T');
		// The stop went to COMMAND's group: its grandchild there stops with it.
		EXPECT_TRUE(wait_for_state(command.grandchild, true)) << "the grandchild runs on";

		ASSERT_EQ(kill(pid, SIGCONT), 0);
		raw = wait_for_change(pid);
		ASSERT_TRUE(raw != -1 && WIFCONTINUED(raw)) << describe(raw);
		// A stopped COMMAND could not report this; both run again.
		ASSERT_EQ(kill(pid, SIGUSR1), 0);
		EXPECT_EQ(svtest::read_line(report.r), std::to_string(SIGUSR1));
		// And so does the rest of its group.
		EXPECT_TRUE(wait_for_state(command.grandchild, false)) << "the grandchild stays stopped";

		ASSERT_EQ(kill(pid, SIGKILL), 0);
		guard.kill_all();
	}
}

// ---- inherited state ---------------------------------------------------------------------------

// With SIGCHLD ignored, the kernel reaped COMMAND itself: its status was lost and its pid free
// for a newcomer while the program still meant to kill it.
TEST_F(supervise_test, sigchld_ignored_at_start_still_gives_the_command_status)
{
	struct {
		std::vector<std::string> command;
		std::string status;
		std::string error;
	} const cases[] = {
		{{"sh", "-c", "exit 3"}, exited_with(3), ""},
		{{"sh", "-c", "kill -TERM $$"}, exited_with(128 + SIGTERM), ""},
		{{"pidwarden-no-such-command"}, exited_with(127),
		 "pidwarden: cannot execute controlled process: No such file or directory\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.command.back());
		pipe_pair err;
		svtest::launch how;
		how.argv = supervise(c.command);
		how.err_fd = err.w;
		how.ignored = {SIGCHLD};
		pid_t pid = guard.add(svtest::start(how));
		ASSERT_GT(pid, 0);
		err.close_write();
		EXPECT_EQ(pwtest::read_to_end(err.r), c.error);
		EXPECT_EQ(describe(svtest::wait_raw(pid)), c.status);
	}
}

// A pipeline inside COMMAND relies on SIGPIPE's default: the writer ends quietly by the signal.
TEST_F(supervise_test, a_pipeline_inside_the_command_ends_its_writer_by_sigpipe)
{
	pipe_pair out, err;
	svtest::launch how;
	how.argv = supervise({"sh", "-c", "yes | head -c 1; kill -0 $$"});
	how.out_fd = out.w;
	how.err_fd = err.w;
	pid_t pid = guard.add(svtest::start(how));
	ASSERT_GT(pid, 0);
	out.close_write();
	err.close_write();
	EXPECT_EQ(pwtest::read_to_end(out.r), "y");
	EXPECT_EQ(pwtest::read_to_end(err.r), "") << "the writer saw a write error, not SIGPIPE";
	EXPECT_EQ(describe(svtest::wait_raw(pid)), exited_with(0));
}

std::string cwd_of(pid_t pid)
{
	char target[PATH_MAX];
	ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), target, sizeof target);
	return n < 0 ? std::string("unreadable") : std::string(target, static_cast<size_t>(n));
}

// COMMAND starts where the program was started; the program, which waits, holds no directory.
TEST_F(supervise_test, the_command_starts_in_the_caller_directory_and_the_program_holds_none)
{
	char dir_template[] = "/tmp/pidwarden-cwd-XXXXXX";
	ASSERT_NE(mkdtemp(dir_template), nullptr);
	const std::string dir = dir_template;
	pipe_pair report;
	svtest::launch how;
	how.cwd = dir;
	how.argv = supervise(
		{"sh", "-c", "pwd >&3; exec \"$0\" \"$@\"", pwtest::helper_path("family"), "catch"});
	how.report_fd = report.w;
	pid_t pid = guard.add(svtest::start(how));
	ASSERT_GT(pid, 0);
	report.close_write();
	EXPECT_EQ(svtest::read_line(report.r), dir);
	svtest::family command;
	ASSERT_TRUE(svtest::parse_family(svtest::read_line(report.r), &command));
	guard.add(command.pid);
	guard.add(command.grandchild);
	// A signal passed on shows that the program is in its loop, long past leaving the directory.
	ASSERT_EQ(kill(pid, SIGUSR1), 0);
	ASSERT_EQ(svtest::read_line(report.r), std::to_string(SIGUSR1));
	EXPECT_EQ(cwd_of(pid), "/");
	EXPECT_EQ(cwd_of(command.pid), dir);
	guard.kill_all();
	rmdir(dir.c_str());
}

// ---- the program killed ------------------------------------------------------------------------

// SIGKILL cannot be caught; the kernel's parent-death signal takes COMMAND with the program.
// It reaches COMMAND alone: its grandchild lives on, as documented.
TEST_F(supervise_test, sigkill_of_the_program_takes_the_command_with_it)
{
	catching_run run;
	ASSERT_NO_FATAL_FAILURE(start_catching(&guard, &run));
	const pid_t pid = run.pid;
	const svtest::family &command = run.command;
	ASSERT_EQ(kill(pid, SIGKILL), 0);
	EXPECT_EQ(describe(svtest::wait_raw(pid)), killed_by(SIGKILL));
	EXPECT_EQ(describe(svtest::wait_raw(command.pid)), killed_by(SIGKILL));
	EXPECT_TRUE(pwtest::alive(command.grandchild));
}

} // namespace
