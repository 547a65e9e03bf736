#include "cli/cli.h"

#include "modes/guard/guard.h"
#include "modes/supervise/supervise.h"
#include "modes/watch/watch.h"
#include "proc/inherited.h"
#include "proc/number.h"
#include "proc/tree.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace pw {

namespace {

constexpr char USAGE_TEXT[] = "usage: pidwarden [--tree] --watch OWNER_PID CONTROLLER_PID\n"
			      "   or: pidwarden [--tree] --supervise OWNER_DEPTH -- COMMAND [ARGS...]\n"
			      "   or: pidwarden [--tree] --guard-parent -- COMMAND [ARGS...]\n";

constexpr long DEPTH_MIN = 1;
constexpr long DEPTH_MAX = 64;

int usage_exit()
{
	(void)!write(2, USAGE_TEXT, sizeof USAGE_TEXT - 1);
	return STATUS_USAGE;
}

// The three forms, with their option word in argv[1].
command_line parse_form(int argc, char **argv)
{
	command_line line = {command_form::USAGE, 0, 0, 0, nullptr, false};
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

// Supervise mode reaps what its tree orphans, where the tree is swept.
int tree_flags(command_form form)
{
	return form == command_form::SUPERVISE ? TREE_REAPER : 0;
}

} // namespace

// --tree is a word of its own before the form, which is then read as without it.
command_line parse_command_line(int argc, char **argv)
{
	if (argc < 2 || strcmp(argv[1], "--tree") != 0)
		return parse_form(argc, argv);
	command_line line = parse_form(argc - 1, argv + 1);
	line.tree = line.form != command_form::USAGE;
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
	// Where the platform cannot keep a tree by itself it sweeps: opening fails only when the
	// tree cannot be set up at all.
	tree_option tree;
	if (line.form != command_form::USAGE &&
	    open_tree(&tree, line.tree, tree_flags(line.form)) == -1) {
		report_error("cannot prepare process tree");
		return STATUS_SOFTWARE;
	}
	switch (line.form) {
	case command_form::WATCH:
		return tree_status(tree.get(),
				   run_watch_monitor(line.owner_pid, line.controller_pid, tree.get()));
	case command_form::SUPERVISE:
		return tree_status(tree.get(),
				   run_supervised_command(line.owner_depth, line.command, tree.get()));
	case command_form::GUARD_PARENT:
		return run_guarded_executable(line.command, tree.get());
	case command_form::USAGE:
		break;
	}
	return usage_exit();
}

} // namespace pw
