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
	bool tree;      // --tree came first: kills reach the whole tree, not only the group
	bool ack;       // --ack came first (watch only): each control line is answered
};

// Recognises one of the three forms, after the options --tree and --ack (each at most once, in
// any order, --ack with --watch only), and validates its numbers; anything else is USAGE.
command_line parse_command_line(int argc, char **argv);

// The whole program: takes SIGCHLD back to its default and ignores SIGPIPE, parses, runs one
// mode, returns the exit status.
int run_command_line(int argc, char **argv);

} // namespace pw
