// The command line, the error line, exit statuses and the reaping of children.
#pragma once

#include <stdint.h>
#include <sys/types.h>

namespace pw {

constexpr int STATUS_ORDERLY = 0;
constexpr int STATUS_USAGE = 64;
constexpr int STATUS_SOFTWARE = 70;
constexpr int STATUS_CANNOT_EXECUTE = 127;

enum class command_form { USAGE, WATCH, SUPERVISE, GUARD_PARENT };

struct command_line {
	command_form form;
	int32_t owner_pid;
	int32_t controller_pid;
	int owner_depth;
	char **command; // COMMAND and its arguments, null-terminated, handed to execvp unchanged
};

// Recognises one of the three forms and validates its numbers; anything else is USAGE.
command_line parse_command_line(int argc, char **argv);

// The whole program: takes SIGCHLD back to its default and ignores SIGPIPE, parses, runs one
// mode, returns the exit status.
int run_command_line(int argc, char **argv);

// "pidwarden: MESSAGE: strerror(errno)\n" in one write to descriptor 2, cut to 511 bytes.
void report_error(const char *message);

// Waits for and reaps the child, and turns its wait status into an exit status.
int wait_for_child(pid_t pid);
int exit_status_of(int wait_status);

} // namespace pw
