// The command line: which form was asked for, with its numbers validated, and the dispatch to
// the one mode that runs.
#pragma once

#include "proc/outcome.h"

#include <stdint.h>

namespace pw {

enum class command_form { USAGE, WATCH, SUPERVISE, GUARD_PARENT };

struct command_line {
	command_form form;
	int32_t owner_pid;
	int32_t controller_pid;
	int owner_depth;
	char **command; // COMMAND and its arguments, null-terminated, handed to execvp unchanged
	bool tree;      // --tree: kills reach the whole tree, not only the group
	bool ack;       // --ack (watch only): each control line is answered
	int64_t grace_ms;     // --grace: SIGTERM first, SIGKILL after this long; -1 without
	const char *log_path; // --log: where the record of the run is appended; null without
};

// Recognises one of the three forms, after the options --tree, --ack (watch only), --grace
// SECONDS and --log PATH in any order, each at most once, and validates its numbers; anything
// else is USAGE.
command_line parse_command_line(int argc, char **argv);

// The whole program: takes SIGCHLD back to its default and ignores SIGPIPE, parses, runs one
// mode, returns the exit status.
int run_command_line(int argc, char **argv);

} // namespace pw
