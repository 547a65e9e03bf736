// The process tree where the system has kqueue and proc_pidinfo (macOS). There are no control
// groups: every tree is swept. The sweep stops the root, then walks the kernel's records for
// the children of each collected process (proc_listpids with PROC_PPID_ONLY), stopping each
// before its own children are listed, until a pass finds nothing new; then SIGKILL goes to
// every collected process. A process is held by pid and start time (the root as the mode
// recorded it), tested again before each
// signal; as with the identity-tested kill, a process that ends between the test and the
// signal and whose pid is handed out at once could take it. There is no reaper: what the
// tree orphaned before the sweep is out of reach. join_process_tree() has nothing to do.
// Written to the interface and kept compiling by the build's probes; not run here.

#include "platform/platform.h"

#include <errno.h>
#include <string.h>
#include <sys/wait.h>

namespace {

constexpr int MAX_SWEPT = 1024;
constexpr int MAX_LISTED = 512;

struct held {
	int pid;
	uint64_t start_sec;
	uint64_t start_usec;
};

struct swept {
	int count;
	held processes[MAX_SWEPT];
};

bool read_process(int pid, held *process, int *parent)
{
	struct proc_bsdinfo info;
	memset(&info, 0, sizeof info);
	if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info)
		return false;
	process->pid = pid;
	process->start_sec = info.pbi_start_tvsec;
	process->start_usec = info.pbi_start_tvusec;
	if (parent != nullptr)
		*parent = static_cast<int>(info.pbi_ppid);
	return true;
}

bool still(const held *process)
{
	held now;
	return read_process(process->pid, &now, nullptr) && now.start_sec == process->start_sec &&
	       now.start_usec == process->start_usec;
}

void signal_held(const held *process, int sig)
{
	if (still(process))
		kill(process->pid, sig);
}

bool collected(const swept *set, int pid)
{
	for (int i = 0; i < set->count; i++)
		if (set->processes[i].pid == pid)
			return true;
	return false;
}

#if defined(PW_HAVE_LIBPROC)
// How many children of parent were new, or -1 when the set is full.
int collect_children(swept *set, const held *parent)
{
	int pids[MAX_LISTED];
	int bytes = proc_listpids(PROC_PPID_ONLY, static_cast<uint32_t>(parent->pid), pids,
				  static_cast<int>(sizeof pids));
	if (bytes <= 0 || !still(parent))
		return 0;
	int found = 0;
	for (int i = 0; i < bytes / static_cast<int>(sizeof pids[0]); i++) {
		int pid = pids[i];
		if (pid <= 1 || pid == static_cast<int>(getpid()) || collected(set, pid))
			continue;
		if (set->count == MAX_SWEPT) {
			errno = ENOSPC;
			return -1;
		}
		held child;
		int child_parent = 0;
		if (!read_process(pid, &child, &child_parent) || child_parent != parent->pid)
			continue;
		kill(pid, SIGSTOP);
		set->processes[set->count++] = child;
		found++;
	}
	return found;
}
#else
int collect_children(swept *, const held *)
{
	errno = ENOSYS;
	return -1;
}
#endif

} // namespace

extern "C" int open_process_tree(struct process_tree *tree, int flags)
{
	if (tree == nullptr || (flags & ~TREE_REAPER) != 0) {
		errno = EINVAL;
		return -1;
	}
	memset(tree, 0, sizeof *tree);
	tree->group_fd = tree->parent_fd = tree->root_fd = -1;
	return 0;
}

extern "C" int join_process_tree(const struct process_tree *)
{
	return 0;
}

extern "C" int add_to_process_tree(struct process_tree *tree, int hold,
				   const struct held_record *expected)
{
	held process = {expected->pid, expected->start_sec, expected->start_usec};
	if (hold != expected->pid || expected->pid <= 1 || !still(&process)) {
		errno = ESRCH;
		return -1;
	}
	tree->root = *expected;
	return 0;
}

namespace {

// Stops the tree from its root down and collects it. 0, or -1 when the set filled up.
int collect_tree(swept *set, const held *first)
{
	kill(first->pid, SIGSTOP);
	set->processes[set->count++] = *first;
	int found;
	do {
		found = 0;
		for (int i = 0; i < set->count; i++) {
			int added = collect_children(set, &set->processes[i]);
			if (added < 0)
				return -1;
			found += added;
		}
	} while (found > 0);
	return 0;
}

} // namespace

extern "C" int kill_process_tree(struct process_tree *tree)
{
	if (tree->root.pid == 0)
		return 0;
	held first = {tree->root.pid, tree->root.start_sec, tree->root.start_usec};
	memset(&tree->root, 0, sizeof tree->root);
	swept set;
	set.count = 0;
	if (!still(&first))
		return 0;
	int result = collect_tree(&set, &first);
	for (int i = 0; i < set.count; i++)
		signal_held(&set.processes[i], SIGKILL);
	if (result == -1)
		tree->incomplete = 1;
	return result;
}

// The root stays the tree's: the kill that follows starts from it again.
extern "C" int signal_process_tree(struct process_tree *tree, int sig, int *reached)
{
	*reached = 0;
	if (tree->root.pid == 0)
		return 0;
	held first = {tree->root.pid, tree->root.start_sec, tree->root.start_usec};
	swept set;
	set.count = 0;
	if (!still(&first))
		return 0;
	int result = collect_tree(&set, &first);
	for (int i = 0; i < set.count; i++) {
		signal_held(&set.processes[i], sig);
		signal_held(&set.processes[i], SIGCONT);
	}
	*reached = set.count;
	return result;
}

extern "C" int process_tree_members(const struct process_tree *, int *, int)
{
	return 0;
}

extern "C" int process_tree_populated(const struct process_tree *tree)
{
	held first = {tree->root.pid, tree->root.start_sec, tree->root.start_usec};
	return tree->root.pid != 0 && still(&first);
}

extern "C" int close_process_tree(struct process_tree *tree)
{
	memset(&tree->root, 0, sizeof tree->root);
	return 0;
}

extern "C" int reap_orphans(int keep)
{
	int saved = errno;
#if defined(PW_HAVE_LIBPROC)
	int pids[MAX_LISTED];
	int bytes = proc_listpids(PROC_PPID_ONLY, static_cast<uint32_t>(getpid()), pids,
				  static_cast<int>(sizeof pids));
	for (int i = 0; i < bytes / static_cast<int>(sizeof pids[0]); i++)
		if (pids[i] != keep)
			waitpid(pids[i], nullptr, WNOHANG);
#else
	(void)keep;
#endif
	errno = saved;
	return 0;
}
