#include "cli/cli.h"

#include "modes/guard/guard.h"
#include "modes/supervise/supervise.h"
#include "modes/watch/watch.h"
#include "proc/inherited.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pw {

namespace {

constexpr char USAGE_TEXT[] = "usage: pidwarden --watch OWNER_PID CONTROLLER_PID\n"
			      "   or: pidwarden --supervise OWNER_DEPTH -- COMMAND [ARGS...]\n"
			      "   or: pidwarden --guard-parent -- COMMAND [ARGS...]\n";

constexpr long PID_MIN = 2;
constexpr long PID_MAX = 2147483647;
constexpr long DEPTH_MIN = 1;
constexpr long DEPTH_MAX = 64;

// Whatever strtol accepts (leading blanks, a sign, leading zeros) stays accepted; anything
// after the digits, an overflow or a value outside [low, high] is refused.
bool parse_decimal(const char *text, long low, long high, long *value)
{
	errno = 0;
	char *end = nullptr;
	long parsed = strtol(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high)
		return false;
	*value = parsed;
	return true;
}

int usage_exit()
{
	(void)!write(2, USAGE_TEXT, sizeof USAGE_TEXT - 1);
	return STATUS_USAGE;
}

} // namespace

command_line parse_command_line(int argc, char **argv)
{
	command_line line = {command_form::USAGE, 0, 0, 0, nullptr};
	if (argc < 4)
		return line;
	if (argc == 4 && strcmp(argv[1], "--watch") == 0) {
		long owner = 0;
		long controller = 0;
		if (parse_decimal(argv[2], PID_MIN, PID_MAX, &owner) &&
		    parse_decimal(argv[3], PID_MIN, PID_MAX, &controller)) {
			line.form = command_form::WATCH;
			line.owner_pid = static_cast<int32_t>(owner);
			line.controller_pid = static_cast<int32_t>(controller);
		}
		return line;
	}
	if (argc >= 5 && strcmp(argv[1], "--supervise") == 0 && strcmp(argv[3], "--") == 0) {
		long depth = 0;
		if (parse_decimal(argv[2], DEPTH_MIN, DEPTH_MAX, &depth)) {
			line.form = command_form::SUPERVISE;
			line.owner_depth = static_cast<int>(depth);
			line.command = argv + 4;
		}
		return line;
	}
	if (strcmp(argv[1], "--guard-parent") == 0 && strcmp(argv[2], "--") == 0) {
		line.form = command_form::GUARD_PARENT;
		line.command = argv + 3;
	}
	return line;
}

int run_command_line(int argc, char **argv)
{
	// Before anything else: our children are ours to reap, whatever our parent set for
	// SIGCHLD, and a reader that goes away must fail a write, not end the run. Both are
	// remembered, so that COMMAND starts with them as we did.
	(void)set_disposition(SIGCHLD, SIG_DFL);
	(void)set_disposition(SIGPIPE, SIG_IGN);
	command_line line = parse_command_line(argc, argv);
	switch (line.form) {
	case command_form::WATCH:
		return run_watch_monitor(line.owner_pid, line.controller_pid);
	case command_form::SUPERVISE:
		return run_supervised_command(line.owner_depth, line.command);
	case command_form::GUARD_PARENT:
		return run_guarded_executable(line.command);
	case command_form::USAGE:
		break;
	}
	return usage_exit();
}

void report_error(const char *message)
{
	char line[512];
	int n = snprintf(line, sizeof line, "pidwarden: %s: %s\n", message, strerror(errno));
	if (n <= 0)
		return;
	size_t length = n > 511 ? 511 : static_cast<size_t>(n);
	(void)!write(2, line, length);
}

int exit_status_of(int wait_status)
{
	int low = wait_status & 0x7f;
	if (low == 0x7f)
		return STATUS_SOFTWARE;
	if (low != 0)
		return 128 + low;
	return (wait_status >> 8) & 0xff;
}

int wait_for_child(pid_t pid)
{
	for (;;) {
		int status = 0;
		pid_t reaped = waitpid(pid, &status, 0);
		if (reaped == pid)
			return exit_status_of(status);
		if (reaped == -1 && errno == EINTR)
			continue;
		return STATUS_SOFTWARE;
	}
}

} // namespace pw
