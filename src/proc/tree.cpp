/*
 * Ties the platform's process tree to a run: open_tree prepares it, add_to_tree gives it a root,
 * and the kill and signal calls act on it and log the outcome. The tree's incomplete mark outlives
 * the kill, and tree_status later turns it into the exit status.
 */
#include "proc/tree.h"

#include "proc/log.h"
#include "proc/outcome.h"

#include <errno.h>
#include <sched.h>
#include <string.h>

namespace pw {

int open_tree(tree_option *option, bool wanted, int flags)
{
	if (!wanted)
		return 0;
	if (open_process_tree(&option->tree, flags) == -1)
		return -1;
	// Set only after success, since the destructor closes the tree whenever this is true.
	option->opened = true;
	return 0;
}

int add_to_tree(process_tree *tree, const held_process *held)
{
	if (tree == nullptr)
		return 0;
	const process_identity *id = &held->identity;
	// A pid can be reused, so the start time and unique id go with it.
	struct held_record expected = {id->pid, id->start_sec, id->start_usec, id->unique_id};
	return add_to_process_tree(tree, held->hold, &expected);
}

// As after every other kill, the processor is given up so that the killed can run their end.
void kill_tree(process_tree *tree)
{
	if (tree == nullptr)
		return;
	int32_t root = tree->root.pid;
	// Read before the kill: a failure on a tree already incomplete is logged but prints no error
	// line.
	bool complete_before = tree->incomplete == 0;
	int result = kill_process_tree(tree);
	log_signal("tree", root, SIGKILL, tree_mechanism(tree), result == 0 ? 0 : errno);
	if (result == -1 && complete_before)
		report_error("cannot kill entire process tree");
	sched_yield();
}

int tree_status(const process_tree *tree, int status)
{
	return tree != nullptr && tree->incomplete != 0 ? STATUS_SOFTWARE : status;
}

void signal_tree(process_tree *tree, int sig)
{
	if (tree == nullptr)
		return;
	int reached = 0;
	int result = signal_process_tree(tree, sig, &reached);
	int error = result == 0 ? 0 : errno;
	const char *name = signal_name(sig);
	log_field fields[] = {log_text("target", "tree"), log_number("pid", tree->root.pid),
			      name != nullptr ? log_text("signal", name) : log_number("signal", sig),
			      log_text("via", tree_mechanism(tree)), log_number("reached", reached),
			      log_number("errno", error),
			      log_text("error", error != 0 ? strerror(error) : nullptr)};
	// The error text comes last, so a count of 6 leaves it out on success.
	log_record("signal", fields, error != 0 ? 7 : 6);
}

bool tree_alive(const process_tree *tree)
{
	// A result other than 1, a failed query included, counts as not alive.
	return tree != nullptr && process_tree_populated(tree) == 1;
}

const char *tree_mechanism(const process_tree *tree)
{
	if (tree == nullptr)
		return "none";
	if (tree->group_fd < 0)
		return "sweep";
	return tree->sweep ? "cgroup+sweep" : "cgroup";
}

void reap_tree_orphans(const process_tree *tree, int32_t keep)
{
	if (tree != nullptr && tree->reaper)
		(void)reap_orphans(keep);
}

} // namespace pw
