// The program on a real terminal, as a user meets it: a pseudo-terminal with an interactive
// shell with job control as its session leader (or a script, or the watch example), the test
// typing keys and reading the screen. Typed command lines are written so that the text the test
// waits for appears only in output, never in the echo of what was typed.
#include "pty_session.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using pwtest::wait_gone;
using ttytest::pty_session;

const std::string PROMPT = "pw$ ";

class terminal : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

	// An interactive bash with job control, as a user's login shell would be.
	void start_shell()
	{
		ASSERT_TRUE(tty.start({"bash", "--norc", "--noprofile", "-i"},
				      {"PS1=" + PROMPT, "TERM=dumb", "PIDWARDEN=" + pwtest::pidwarden_path(),
				       "CATCHER=" + pwtest::helper_path("family")}));
		ASSERT_TRUE(tty.expect(PROMPT)) << tty.seen();
	}

	// Runs a command line and waits for the next prompt.
	void run_line(const std::string &line)
	{
		ASSERT_TRUE(tty.type(line + "\n"));
		ASSERT_TRUE(tty.expect(PROMPT)) << tty.seen();
	}

	void expect_status(int status)
	{
		ASSERT_TRUE(tty.type("echo \"status $?\"\n"));
		EXPECT_TRUE(tty.expect("status " + std::to_string(status) + "\r\n")) << tty.seen();
	}

	// The number that follows marker on the screen, up to the end of its line.
	long number_after(const std::string &marker)
	{
		if (!tty.expect(marker) || !tty.expect("\r\n"))
			return -1;
		return strtol(tty.seen().c_str(), nullptr, 10);
	}

	void TearDown() override { tty.end(); }

	pty_session tty;
};

// COMMAND reads the terminal: it must be in the terminal's foreground, or it is stopped by
// SIGTTIN and the run hangs. At its end the shell gets the terminal back.
TEST_F(terminal, an_interactive_shell_as_command_reads_a_line_and_exits_0)
{
	ASSERT_NO_FATAL_FAILURE(start_shell());
	ASSERT_TRUE(tty.type("\"$PIDWARDEN\" --supervise 1 -- env PS1='in''ner$ ' sh -i\n"));
	ASSERT_TRUE(tty.expect("inner$ ")) << tty.seen();
	ASSERT_TRUE(tty.type("read x; echo \"got $x\"\n"));
	ASSERT_TRUE(tty.type("hello\n"));
	ASSERT_TRUE(tty.expect("got hello")) << tty.seen();
	ASSERT_TRUE(tty.expect("inner$ ")) << tty.seen();
	ASSERT_TRUE(tty.type("exit 0\n"));
	ASSERT_TRUE(tty.expect(PROMPT)) << tty.seen();
	expect_status(0);
}

// Ctrl-C and Ctrl-\ go to the terminal's foreground group, which is COMMAND's: COMMAND ends by
// the signal, the program reports it, and nothing it ran is left.
TEST_F(terminal, ctrl_c_and_ctrl_backslash_end_the_command_and_the_status_says_so)
{
	struct {
		const char *key;
		int status;
	} const cases[] = {{"\x03", 128 + SIGINT}, {"\x1c", 128 + SIGQUIT}};
	ASSERT_NO_FATAL_FAILURE(start_shell());
	for (const auto &c : cases) {
		SCOPED_TRACE(c.status);
		ASSERT_TRUE(tty.type("\"$PIDWARDEN\" --supervise 1 -- sh -c 'echo \"ar\"med $$; exec cat'\n"));
		long command = number_after("armed ");
		ASSERT_GT(command, 1) << tty.seen();
		ASSERT_TRUE(tty.type(c.key));
		ASSERT_TRUE(tty.expect(PROMPT)) << tty.seen();
		expect_status(c.status);
		EXPECT_TRUE(wait_gone(static_cast<pid_t>(command)));
	}
}

// Ctrl-Z stops COMMAND and then the program, so the shell sees its job stopped; fg continues
// both and COMMAND has the terminal again.
TEST_F(terminal, ctrl_z_stops_the_job_and_fg_resumes_it_with_the_terminal)
{
	ASSERT_NO_FATAL_FAILURE(start_shell());
	ASSERT_TRUE(tty.type("\"$PIDWARDEN\" --supervise 1 -- sh -c 'echo ar\"med\"; read x; echo \"got $x\"'\n"));
	ASSERT_TRUE(tty.expect("armed")) << tty.seen();
	ASSERT_TRUE(tty.type("\x1a"));
	ASSERT_TRUE(tty.expect("Stopped")) << tty.seen();
	ASSERT_TRUE(tty.expect(PROMPT)) << tty.seen();
	// The shell has its terminal back while the job is stopped.
	ASSERT_TRUE(tty.type("echo \"shell \"ok\n"));
	ASSERT_TRUE(tty.expect("shell ok")) << tty.seen();
	ASSERT_TRUE(tty.expect(PROMPT)) << tty.seen();
	ASSERT_TRUE(tty.type("fg\n"));
	ASSERT_TRUE(tty.type("hello\n"));
	ASSERT_TRUE(tty.expect("got hello")) << tty.seen();
	ASSERT_TRUE(tty.expect(PROMPT)) << tty.seen();
	expect_status(0);
}

// A window resize sends SIGWINCH to the terminal's foreground group: a full-screen COMMAND
// must get it to follow the new size.
TEST_F(terminal, a_resized_terminal_reaches_the_command_with_sigwinch)
{
	ASSERT_NO_FATAL_FAILURE(start_shell());
	ASSERT_TRUE(tty.type("FAMILY_FD=1 \"$PIDWARDEN\" --supervise 1 -- sh -c 'echo ar\"med\"; exec \"$CATCHER\" catch'\n"));
	ASSERT_TRUE(tty.expect("armed\r\n")) << tty.seen();
	ASSERT_TRUE(tty.expect("\r\n")) << tty.seen(); // COMMAND's family line: it waits now
	ASSERT_TRUE(tty.resize(40, 132));
	EXPECT_TRUE(tty.expect(std::to_string(SIGWINCH) + "\r\n")) << tty.seen();
}

// Started in the background, the program leaves the terminal to the shell, and COMMAND, which
// reads nothing from it, runs on.
TEST_F(terminal, a_background_program_reading_nothing_keeps_running)
{
	char dir_template[] = "/tmp/pidwarden-tty-XXXXXX";
	ASSERT_NE(mkdtemp(dir_template), nullptr);
	const std::string fifo = std::string(dir_template) + "/go";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	ASSERT_NO_FATAL_FAILURE(start_shell());
	run_line("\"$PIDWARDEN\" --supervise 1 -- sh -c 'read x <\"$0\"; echo \"bg got $x\"' " + fifo +
		 " &");
	ASSERT_TRUE(tty.type("echo \"ali\"ve\n"));
	ASSERT_TRUE(tty.expect("alive")) << "the shell lost its terminal: " << tty.seen();
	// Opened for reading and writing, the pipe never blocks us and keeps the line for COMMAND.
	int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "go\n", 3), 3);
	EXPECT_TRUE(tty.expect("bg got go")) << tty.seen();
	ASSERT_TRUE(tty.type("wait $!; echo \"status $?\"\n"));
	EXPECT_TRUE(tty.expect("status 0\r\n")) << tty.seen();
	close(fd);
	unlink(fifo.c_str());
	rmdir(dir_template);
}

// A script without job control shares the program's group; COMMAND takes the foreground, and
// at its end the program hands it back, so the script can read the terminal after it.
TEST_F(terminal, a_script_without_job_control_reads_the_terminal_after_the_command)
{
	ASSERT_TRUE(tty.start({"sh", "-c",
			       "\"$PIDWARDEN\" --supervise 1 -- sh -c 'read x; echo \"got $x\"'; "
			       "echo \"status $?\"; read y; echo \"after $y\""},
			      {"PIDWARDEN=" + pwtest::pidwarden_path()}));
	ASSERT_TRUE(tty.type("one\n"));
	ASSERT_TRUE(tty.expect("got one\r\n")) << tty.seen();
	ASSERT_TRUE(tty.expect("status 0\r\n")) << tty.seen();
	ASSERT_TRUE(tty.type("two\n"));
	EXPECT_TRUE(tty.expect("after two\r\n")) << tty.seen();
}

// Ctrl-C or Ctrl-\ at the watch example: the terminal signals its whole foreground group, the
// owner, its controller and the monitor. The monitor must follow the owner's end, not the
// keypress, so that nothing outlives the owner.
TEST_F(terminal, a_keypress_at_the_watch_example_leaves_nothing_behind)
{
	if (system("python3 -c '' 2>/dev/null") != 0)
		GTEST_SKIP() << "no python3 here";
	for (const char *key : {"\x03", "\x1c"}) {
		SCOPED_TRACE(key[0] == '\x03' ? "Ctrl-C" : "Ctrl-\\");
		ASSERT_TRUE(tty.start({"python3", std::string(PW_SOURCE_DIR) + "/examples/watch-owner.py"},
				      {"PIDWARDEN=" + pwtest::pidwarden_path()}));
		ASSERT_TRUE(tty.expect("monitor ")) << tty.seen();
		ASSERT_TRUE(tty.expect("\r\n")) << tty.seen();
		int monitor = 0, controller = 0, worker = 0, helper = 0;
		ASSERT_EQ(sscanf(tty.seen().c_str(), "%d controller %d worker %d helper %d", &monitor,
				 &controller, &worker, &helper),
			  4)
			<< tty.seen();
		ASSERT_TRUE(tty.type(key));
		EXPECT_TRUE(wait_gone(worker)) << "the worker outlived the keypress";
		EXPECT_TRUE(wait_gone(helper)) << "the helper outlived the keypress";
		EXPECT_TRUE(wait_gone(controller));
		EXPECT_TRUE(wait_gone(monitor));
		// Whether the owner itself ends is the interpreter's business: a SIGINT that lands
		// just before Python blocks in its terminal read is acted on only when the read
		// returns (seen about 1 run in 20). What it started must be gone all the same.
		tty.end();
	}
}

} // namespace
