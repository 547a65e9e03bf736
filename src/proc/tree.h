// --tree: besides its group, a mode kills the whole tree of the process it guards, whatever
// group or session its descendants moved to. Every call does nothing without a tree (null), so
// that a mode without the option runs exactly as before.
#pragma once

#include "platform/platform.h"
#include "proc/identity.h"

namespace pw {

// The tree of one run, opened before the mode starts and closed, with whatever the platform
// made for it taken away, on every way out of the scope that owns it.
struct tree_option {
	process_tree tree;
	bool opened = false;

	tree_option() = default;
	~tree_option()
	{
		if (opened)
			(void)close_process_tree(&tree);
	}
	tree_option(const tree_option &) = delete;
	tree_option &operator=(const tree_option &) = delete;
	process_tree *get() { return opened ? &tree : nullptr; }
};

// Opens the tree when wanted. 0, or -1 with errno.
[[nodiscard]] int open_tree(tree_option *option, bool wanted, int flags);

// The held process becomes the tree's root. 0, or -1 with errno (ESRCH: it is gone).
[[nodiscard]] int add_to_tree(process_tree *tree, const held_process *held);

// SIGKILL to the whole tree. A kill that may have left some of it says so on standard error.
void kill_tree(process_tree *tree);

// The run's exit status: status, or STATUS_SOFTWARE once a kill of the tree may have left some
// of it.
int tree_status(const process_tree *tree, int status);

// sig (a gentle one: SIGTERM) to the whole tree, whose root stays held for the kill after it.
void signal_tree(process_tree *tree, int sig);

// Whether anything of the tree the platform can reach is still alive; false without a tree.
bool tree_alive(const process_tree *tree);

// How the tree is kept and killed, for the log: "cgroup", "sweep", "cgroup+sweep" where the
// root could not be moved into the control group, or "none" without a tree.
const char *tree_mechanism(const process_tree *tree);

// The ended children of ours that a reaper tree brought back, all but keep, are reaped.
void reap_tree_orphans(const process_tree *tree, int32_t keep);

} // namespace pw
