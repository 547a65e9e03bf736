#include "cli/cli.h"

#include "modes/guard/guard.h"
#include "modes/supervise/supervise.h"
#include "modes/watch/watch.h"
#include "proc/grace.h"
#include "proc/inherited.h"
#include "proc/log.h"
#include "proc/number.h"
#include "proc/tree.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace pw {

namespace {

constexpr char USAGE_TEXT[] =
	"usage: pidwarden [--tree] [--grace SECONDS] [--log PATH] [--ack] --watch OWNER_PID CONTROLLER_PID\n"
	"   or: pidwarden [--tree] [--grace SECONDS] [--log PATH] --supervise OWNER_DEPTH -- COMMAND [ARGS...]\n"
	"   or: pidwarden [--tree] [--grace SECONDS] [--log PATH] --guard-parent -- COMMAND [ARGS...]\n";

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
	command_line line = {command_form::USAGE, 0, 0, 0, nullptr, false, false, NO_GRACE, nullptr};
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

// The options are words of their own before the form, which is then read as without them.
// How many words they took, or -1 for a repeated option or a missing or bad value.
int parse_options(int argc, char **argv, command_line *options)
{
	int i = 1;
	while (i < argc) {
		bool tree = strcmp(argv[i], "--tree") == 0;
		bool ack = strcmp(argv[i], "--ack") == 0;
		bool grace = strcmp(argv[i], "--grace") == 0;
		bool log = strcmp(argv[i], "--log") == 0;
		if (!tree && !ack && !grace && !log)
			break;
		if ((tree && options->tree) || (ack && options->ack) ||
		    (grace && options->grace_ms != NO_GRACE) || (log && options->log_path != nullptr))
			return -1;
		if (tree || ack) {
			options->tree = options->tree || tree;
			options->ack = options->ack || ack;
			i++;
			continue;
		}
		if (i + 1 >= argc)
			return -1;
		if (grace && !parse_grace(argv[i + 1], &options->grace_ms))
			return -1;
		if (log && argv[i + 1][0] == '\0')
			return -1;
		if (log)
			options->log_path = argv[i + 1];
		i += 2;
	}
	return i - 1;
}

// Where the platform cannot keep a tree by itself it sweeps: opening fails only when the tree
// cannot be set up at all.
int run_form(const command_line *line)
{
	tree_option tree;
	if (open_tree(&tree, line->tree, tree_flags(line->form)) == -1) {
		report_error("cannot prepare process tree");
		return STATUS_SOFTWARE;
	}
	switch (line->form) {
	case command_form::WATCH:
		return tree_status(tree.get(), run_watch_monitor(line->owner_pid, line->controller_pid,
								 tree.get(), line->grace_ms, line->ack));
	case command_form::SUPERVISE:
		return tree_status(tree.get(), run_supervised_command(line->owner_depth, line->command,
								      tree.get(), line->grace_ms));
	case command_form::GUARD_PARENT:
		return run_guarded_executable(line->command, tree.get(), line->grace_ms);
	case command_form::USAGE:
		break;
	}
	return usage_exit();
}

} // namespace

command_line parse_command_line(int argc, char **argv)
{
	command_line options = {command_form::USAGE, 0, 0, 0, nullptr, false, false, NO_GRACE, nullptr};
	int taken = argc < 1 ? -1 : parse_options(argc, argv, &options);
	if (taken < 0)
		return {command_form::USAGE, 0, 0, 0, nullptr, false, false, NO_GRACE, nullptr};
	command_line line = parse_form(argc - taken, argv + taken);
	// Answers are a part of the control channel, which only watch mode has.
	if (line.form == command_form::USAGE || (options.ack && line.form != command_form::WATCH))
		return {command_form::USAGE, 0, 0, 0, nullptr, false, false, NO_GRACE, nullptr};
	line.tree = options.tree;
	line.ack = options.ack;
	line.grace_ms = options.grace_ms;
	line.log_path = options.log_path;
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
	if (line.form == command_form::USAGE)
		return usage_exit();
	// The log is opened before anything else is: a run that cannot be recorded as asked does
	// not start.
	if (line.log_path != nullptr && open_log(line.log_path) == -1) {
		report_error("cannot open log");
		return STATUS_SOFTWARE;
	}
	int status = run_form(&line);
	log_field fields[] = {log_number("status", status)};
	log_record("exit", fields);
	return status;
}

} // namespace pw
