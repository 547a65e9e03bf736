#include "proc/tree.h"

#include "proc/outcome.h"

#include <sched.h>

namespace pw {

int open_tree(tree_option *option, bool wanted, int flags)
{
	if (!wanted)
		return 0;
	if (open_process_tree(&option->tree, flags) == -1)
		return -1;
	option->opened = true;
	return 0;
}

int add_to_tree(process_tree *tree, const held_process *held)
{
	if (tree == nullptr)
		return 0;
	const process_identity *id = &held->identity;
	struct held_record expected = {id->pid, id->start_sec, id->start_usec, id->unique_id};
	return add_to_process_tree(tree, held->hold, &expected);
}

// As after every other kill, the processor is given up so that the killed can run their end.
void kill_tree(process_tree *tree)
{
	if (tree == nullptr)
		return;
	bool complete_before = tree->incomplete == 0;
	if (kill_process_tree(tree) == -1 && complete_before)
		report_error("cannot kill entire process tree");
	sched_yield();
}

int tree_status(const process_tree *tree, int status)
{
	return tree != nullptr && tree->incomplete != 0 ? STATUS_SOFTWARE : status;
}

void reap_tree_orphans(const process_tree *tree, int32_t keep)
{
	if (tree != nullptr && tree->reaper)
		(void)reap_orphans(keep);
}

} // namespace pw
