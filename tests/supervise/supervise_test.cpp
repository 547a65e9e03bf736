// Supervise mode end to end: the real binary runs COMMAND under an owner that the test makes,
// with a grandchild in COMMAND's group. The test is a subreaper, so a grandchild orphaned by
// COMMAND's death becomes the test's child and the signal that killed it can be read.

#include "supervise_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using svtest::describe;
using svtest::exited_with;
using svtest::killed_by;
using svtest::pipe_pair;
using svtest::supervise_test;

std::vector<std::string> supervise(int depth, std::vector<std::string> command)
{
	std::vector<std::string> argv{pwtest::pidwarden_path(), "--supervise", std::to_string(depth),
				      "--"};
	argv.insert(argv.end(), command.begin(), command.end());
	return argv;
}

// pidwarden started by the test itself (the owner at depth 1), with COMMAND reporting on a pipe.
struct supervised {
	pid_t pid = -1;
	svtest::family command;
};

void start_supervised(const std::vector<std::string> &command, pipe_pair *report,
		      pwtest::process_guard *guard, supervised *out)
{
	svtest::launch how;
	how.argv = supervise(1, command);
	how.report_fd = report->w;
	out->pid = guard->add(svtest::start(how));
	ASSERT_GT(out->pid, 0);
	report->close_write();
	std::string line = svtest::read_line(report->r);
	ASSERT_TRUE(svtest::parse_family(line, &out->command)) << "report: '" << line << "'";
	guard->add(out->command.pid);
	guard->add(out->command.grandchild);
}

// ---- status -----------------------------------------------------------------------------------

TEST_F(supervise_test, the_command_status_passes_through)
{
	struct {
		const char *script;
		std::string expected;
	} const cases[] = {
		{"exit 0", exited_with(0)},
		{"exit 3", exited_with(3)},
		{"kill -SEGV $$", exited_with(139)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.script);
		pipe_pair err;
		svtest::launch how;
		how.argv = supervise(1, {"sh", "-c", c.script});
		how.err_fd = err.w;
		pid_t pid = guard.add(svtest::start(how));
		ASSERT_GT(pid, 0);
		err.close_write();
		EXPECT_EQ(pwtest::read_to_end(err.r), "");
		EXPECT_EQ(describe(svtest::wait_raw(pid)), c.expected);
	}
}

TEST_F(supervise_test, what_the_command_leaves_in_its_group_is_killed_when_it_exits)
{
	pipe_pair report;
	supervised run;
	ASSERT_NO_FATAL_FAILURE(start_supervised({pwtest::helper_path("family"), "3"}, &report, &guard, &run));
	EXPECT_EQ(run.command.pgid, run.command.pid);
	EXPECT_EQ(describe(svtest::wait_raw(run.pid)), exited_with(3));
	EXPECT_EQ(describe(svtest::wait_raw(run.command.grandchild)), killed_by(SIGKILL));
}

// The release program allocates nothing, and its C library's one allocation (the record of
// the event queue's fork handler) comes from static memory: an armed supervisor has set up no
// heap. Only the program linked statically against musl is built so.
TEST_F(supervise_test, an_armed_release_program_has_set_up_no_heap)
{
	if (!PW_PROGRAM_MUSL)
		GTEST_SKIP() << "the program is not linked statically against musl";
	pipe_pair report;
	supervised run;
	ASSERT_NO_FATAL_FAILURE(start_supervised({pwtest::helper_path("family")}, &report, &guard, &run));
	std::ifstream file("/proc/" + std::to_string(run.pid) + "/maps");
	std::stringstream text;
	text << file.rdbuf();
	const std::string maps = text.str();
	ASSERT_FALSE(maps.empty());
	EXPECT_EQ(maps.find("[heap]"), std::string::npos) << maps;
	ASSERT_EQ(kill(run.pid, SIGKILL), 0);
	EXPECT_EQ(describe(svtest::wait_raw(run.pid)), killed_by(SIGKILL));
}

TEST_F(supervise_test, a_command_that_cannot_be_found_is_127_with_one_error_line)
{
	pipe_pair out, err;
	svtest::launch how;
	how.argv = supervise(1, {"pidwarden-no-such-command"});
	how.out_fd = out.w;
	how.err_fd = err.w;
	pid_t pid = guard.add(svtest::start(how));
	ASSERT_GT(pid, 0);
	out.close_write();
	err.close_write();
	EXPECT_EQ(pwtest::read_to_end(err.r),
		  "pidwarden: cannot execute controlled process: No such file or directory\n");
	EXPECT_EQ(pwtest::read_to_end(out.r), "");
	EXPECT_EQ(describe(svtest::wait_raw(pid)), exited_with(127));
}

// ---- the owner exits --------------------------------------------------------------------------

class owner_exit : public supervise_test, public ::testing::WithParamInterface<int> {};

// The owner is a process of the test's making: at depth 1 it starts pidwarden itself, at depth
// 2 it starts an intermediate process that starts pidwarden and passes on its status. The owner
// exits when the test writes to `release`; whatever it leaves is reparented to the test.
TEST_P(owner_exit, kills_the_command_and_its_group_and_ends_with_0)
{
	const int depth = GetParam();
	pipe_pair pids, release, report;
	svtest::launch how;
	how.argv = supervise(depth, {pwtest::helper_path("family")});
	how.report_fd = report.w;

	pid_t owner = fork();
	ASSERT_GE(owner, 0);
	if (owner == 0) {
		pid_t parent_of_pidwarden = getpid();
		if (depth == 2 && (parent_of_pidwarden = fork()) == 0) {
			pid_t ids[2] = {getpid(), svtest::start(how)};
			(void)!write(pids.w, ids, sizeof ids);
			int raw = 0;
			while (waitpid(ids[1], &raw, 0) == -1 && errno == EINTR)
				;
			_exit(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw));
		}
		if (depth == 1) {
			pid_t ids[2] = {0, svtest::start(how)};
			ids[0] = ids[1];
			(void)!write(pids.w, ids, sizeof ids);
		}
		char byte;
		while (read(release.r, &byte, 1) == -1 && errno == EINTR)
			;
		_exit(0);
	}
	guard.add(owner);
	pids.close_write();
	report.close_write();
	pid_t ids[2];
	std::string text = pwtest::read_bounded(pids.r, sizeof ids);
	ASSERT_EQ(text.size(), sizeof ids);
	memcpy(ids, text.data(), sizeof ids);
	const pid_t waited = guard.add(ids[0]); // pidwarden, or the intermediate at depth 2
	const pid_t pidwarden = guard.add(ids[1]);
	svtest::family command;
	std::string line = svtest::read_line(report.r);
	ASSERT_TRUE(svtest::parse_family(line, &command)) << "report: '" << line << "'";
	guard.add(command.pid);
	guard.add(command.grandchild);
	ASSERT_EQ(pwtest::parent_of(depth == 1 ? pidwarden : waited), owner);

	// Traced by the test, COMMAND's death is told to the test first although pidwarden reaps it.
	ASSERT_EQ(ptrace(PTRACE_SEIZE, command.pid, 0, 0), 0) << strerror(errno);
	ASSERT_EQ(write(release.w, "x", 1), 1);

	EXPECT_EQ(describe(svtest::wait_raw(owner)), exited_with(0));
	EXPECT_EQ(describe(svtest::wait_raw(command.pid)), killed_by(SIGKILL));
	EXPECT_EQ(describe(svtest::wait_raw(waited)), exited_with(0));
	EXPECT_EQ(describe(svtest::wait_raw(command.grandchild)), killed_by(SIGKILL));
}

INSTANTIATE_TEST_SUITE_P(depth, owner_exit, ::testing::Values(1, 2));

// ---- signals ----------------------------------------------------------------------------------

TEST_F(supervise_test, one_sigint_reaches_the_command_alone)
{
	pipe_pair report;
	supervised run;
	ASSERT_NO_FATAL_FAILURE(start_supervised({pwtest::helper_path("family")}, &report, &guard, &run));
	ASSERT_EQ(kill(run.pid, SIGINT), 0);
	// The program exits with the command's status; it is not killed by SIGINT itself.
	EXPECT_EQ(describe(svtest::wait_raw(run.pid)), exited_with(130));
	// The grandchild, in the same group, was spared the forwarded signal and killed at the end.
	EXPECT_EQ(describe(svtest::wait_raw(run.command.grandchild)), killed_by(SIGKILL));
}

TEST_F(supervise_test, a_second_signal_within_the_grace_period_kills_the_group_at_once)
{
	pipe_pair report;
	supervised run;
	ASSERT_NO_FATAL_FAILURE(
		start_supervised({pwtest::helper_path("family"), "hold"}, &report, &guard, &run));
	ASSERT_EQ(kill(run.pid, SIGTERM), 0);
	ASSERT_EQ(svtest::read_line(report.r), std::to_string(SIGTERM)) << "SIGTERM was not forwarded";
	ASSERT_EQ(kill(run.pid, SIGHUP), 0);
	// Bounded well inside the 10000 ms grace period: only the second signal can end it here.
	EXPECT_EQ(describe(svtest::wait_raw(run.pid, pwtest::milliseconds(5000))), exited_with(137));
	EXPECT_EQ(describe(svtest::wait_raw(run.command.grandchild)), killed_by(SIGKILL));
	EXPECT_EQ(pwtest::read_to_end(report.r), "") << "the second signal was forwarded";
}

// ---- what COMMAND starts with -----------------------------------------------------------------

TEST_F(supervise_test, the_command_has_a_group_of_its_own_and_the_program_keeps_its_own)
{
	pipe_pair report;
	supervised run;
	ASSERT_NO_FATAL_FAILURE(start_supervised({pwtest::helper_path("family")}, &report, &guard, &run));
	EXPECT_EQ(run.command.pgid, run.command.pid);
	EXPECT_EQ(pwtest::group_of(run.command.grandchild), run.command.pid);
	EXPECT_EQ(pwtest::group_of(run.pid), getpgrp()) << "the program left the group it started in";
	ASSERT_EQ(kill(run.pid, SIGTERM), 0);
	EXPECT_EQ(describe(svtest::wait_raw(run.pid)), exited_with(128 + SIGTERM));
	EXPECT_EQ(describe(svtest::wait_raw(run.command.grandchild)), killed_by(SIGKILL));
}

struct probe_report {
	uint64_t blocked = 0;
	uint64_t ignored = 0;
	std::string fds;
	pid_t pid = -1;
	pid_t pgid = -1;
};

probe_report parse_probe(const std::string &text)
{
	probe_report out;
	std::istringstream lines(text);
	std::string line;
	while (std::getline(lines, line)) {
		auto colon = line.find(':');
		if (colon == std::string::npos)
			continue;
		std::string key = line.substr(0, colon), value = line.substr(colon + 1);
		if (key == "SigBlk")
			out.blocked = std::stoull(value, nullptr, 16);
		else if (key == "SigIgn")
			out.ignored = std::stoull(value, nullptr, 16);
		else if (key == "fds")
			out.fds = value;
		else if (key == "pid")
			out.pid = std::stoi(value);
		else if (key == "pgid")
			out.pgid = std::stoi(value);
	}
	return out;
}

uint64_t bit(int sig)
{
	return uint64_t{1} << (sig - 1);
}

probe_report run_probe(svtest::launch how, pwtest::process_guard *guard)
{
	pipe_pair out;
	how.out_fd = out.w;
	pid_t pid = guard->add(svtest::start(how));
	out.close_write();
	std::string text = pwtest::read_to_end(out.r);
	EXPECT_EQ(describe(svtest::wait_raw(pid)), exited_with(0)) << text;
	return parse_probe(text);
}

// The probe reports what it was started with: once started directly in a given state, once as
// COMMAND of a program started in that same state. Only the grace signals may differ, which
// COMMAND gets at their defaults; every other disposition, SIGPIPE and SIGCHLD included, is
// what the program was started with, although it changed them all for itself.
TEST_F(supervise_test, the_command_starts_with_the_program_state_minus_what_it_changed)
{
	struct {
		const char *what;
		std::vector<int> ignored;
		std::vector<int> blocked;
	} const cases[] = {
		{"defaults", {}, {}},
		{"inherited dispositions and mask", {SIGINT, SIGHUP, SIGUSR2}, {SIGUSR1, SIGALRM}},
		// The program blocks the signals it forwards in order to read them; COMMAND gets
		// them blocked exactly when the program was started with them blocked.
		{"SIGTERM blocked at start", {}, {SIGTERM}},
		{"forwarded signals blocked at start", {SIGINT}, {SIGINT, SIGHUP, SIGTERM, SIGUSR1}},
		{"SIGPIPE, SIGCHLD and others ignored", {SIGPIPE, SIGCHLD, SIGQUIT, SIGTSTP, SIGWINCH}, {}},
	};
	pipe_pair extra; // an inherited descriptor beyond the standard three
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		svtest::launch how;
		how.ignored = c.ignored;
		how.blocked = c.blocked;
		how.report_fd = extra.w;
		how.argv = {pwtest::helper_path("probe")};
		probe_report direct = run_probe(how, &guard);
		how.argv = supervise(1, {pwtest::helper_path("probe")});
		probe_report command = run_probe(how, &guard);

		const uint64_t forwarded = bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP);
		EXPECT_EQ(command.blocked, direct.blocked);
		EXPECT_EQ(command.ignored, direct.ignored & ~forwarded);
		EXPECT_EQ(command.fds, direct.fds) << "descriptors the program opened reached COMMAND";
		EXPECT_EQ(direct.fds, " 0 1 2 3");
		EXPECT_EQ(command.pgid, command.pid);
	}
}

} // namespace
