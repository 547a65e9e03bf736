#include "modes/supervise/supervise.h"

#include "proc/events.h"
#include "proc/outcome.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

namespace pw {

namespace {

constexpr int BATCH = 8;
constexpr int FORWARDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

int arm(int queue, const held_process *owner, const process_tree *tree)
{
	if (queue < 0 || register_process(queue, &owner->identity, TAG_OWNER_EXIT) != 0)
		return -1;
	for (int sig : FORWARDED_SIGNALS)
		if (register_signal(queue, sig) != 0)
			return -1;
	if (tree != nullptr && tree->reaper && register_orphans(queue) != 0)
		return -1;
	return 0;
}

// In the child, which shares our memory until the exec: it writes nothing of ours but errno,
// and the queue layer's fork handling never runs in it, so it restores the mask from before the
// queue itself.
[[noreturn]] void become_command(char **command, const sigset_t *mask, const process_tree *tree)
{
	sigprocmask(SIG_SETMASK, mask, nullptr);
	for (int sig : FORWARDED_SIGNALS)
		signal(sig, SIG_DFL);
	setpgid(0, 0);
	// In the tree before COMMAND can start anything; a failure here is caught by the parent,
	// whose own move of the child then fails too and leaves the tree to the sweep.
	if (tree != nullptr)
		(void)join_process_tree(tree);
	execvp(command[0], command);
	report_error("cannot execute controlled process");
	_exit(STATUS_CANNOT_EXECUTE);
}

// COMMAND is started with vfork, not fork: a fork copies our memory only for the exec to throw
// it away, and where every copied page costs a fault of its own, that copy is most of the
// start-up. (posix_spawn would do the same, but some C libraries let their own internal signals
// reach COMMAND ignored.) -1 when no process could be made.
pid_t start_command(char **command, const process_tree *tree)
{
	sigset_t mask;
	if (mask_before_queues(&mask) == -1)
		return -1;
	pid_t child = vfork();
	if (child == 0)
		become_command(command, &mask, tree);
	return child;
}

// The child must be ours and its exit watched before the loop may rely on its exit event.
int adopt_child(int queue, pid_t child, process_tree *tree)
{
	setpgid(child, child);
	held_process held;
	int32_t parent = 0;
	if (hold_identity(static_cast<int32_t>(child), &held, &parent) == -1)
		return -1;
	int result = parent == static_cast<int32_t>(getpid()) && add_to_tree(tree, &held) == 0 &&
			     register_process(queue, &held.identity, TAG_SUBJECT_EXIT) == 0
		     ? 0
		     : -1;
	release_identity(&held);
	return result;
}

void kill_command(pid_t child, process_tree *tree)
{
	kill_tree(tree);
	kill_unreaped_child_group(static_cast<int32_t>(child));
}

struct finish {
	bool done;
	bool owner_exited;
};

// Waits for one batch and acts on it. The deadline is -1 until a signal has been forwarded.
finish serve_batch(int queue, pid_t child, int64_t *deadline, process_tree *tree)
{
	struct kevent events[BATCH];
	struct timespec timeout;
	struct timespec *wait_limit = nullptr;
	if (*deadline >= 0) {
		int64_t remaining = *deadline - monotonic_milliseconds();
		if (remaining <= 0)
			return {true, false};
		timeout.tv_sec = static_cast<time_t>(remaining / 1000);
		timeout.tv_nsec = static_cast<long>((remaining % 1000) * 1000000);
		wait_limit = &timeout;
	}
	int n = kevent(queue, nullptr, 0, events, BATCH, wait_limit);
	if (n < 0)
		return {errno != EINTR, false};
	for (int i = 0; i < n; i++) {
		switch (event_tag(&events[i])) {
		case TAG_INPUT:
			if (*deadline < 0) {
				// The first signal is passed on to the command alone; it gets a grace
				// period to end before its whole group is killed.
				kill(child, static_cast<int>(events[i].ident));
				int64_t now = monotonic_milliseconds();
				*deadline = now < 0 ? 0 : now + SIGNAL_GRACE_MS;
			} else {
				kill_command(child, tree);
			}
			break;
		case TAG_ORPHAN_EXIT:
			reap_tree_orphans(tree, static_cast<int32_t>(child));
			break;
		case TAG_SUBJECT_EXIT:
			return {true, false};
		case TAG_OWNER_EXIT:
			return {true, true};
		default:
			break;
		}
	}
	return {false, false};
}

// The owner is only watched, never killed; its hold makes the reading after the registration
// exact and is given back on every way out.
struct owner_hold {
	held_process owner = NOTHING_HELD;
	owner_hold() = default;
	~owner_hold() { release_identity(&owner); }
	owner_hold(const owner_hold &) = delete;
	owner_hold &operator=(const owner_hold &) = delete;
};

} // namespace

int run_supervised_command(int depth, char **command, process_tree *tree)
{
	owner_hold held;
	// A process that could not be held is one that could not be watched: that is an arming
	// failure, not a missing owner.
	if (resolve_owner(depth, &held.owner) == -1) {
		report_error(errno == ESRCH ? "cannot resolve controlling owner process"
					    : "cannot arm supervisor process monitor");
		return STATUS_SOFTWARE;
	}

	event_queue queue;
	if (arm(queue.fd, &held.owner, tree) == -1) {
		report_error("cannot arm supervisor process monitor");
		return STATUS_SOFTWARE;
	}
	// Registered first, read again after: an owner that exited before its registration shows
	// here, and one that exits later is in the queue.
	if (reread_identity(&held.owner, nullptr) == -1)
		return STATUS_SOFTWARE;
	release_identity(&held.owner);

	pid_t child = start_command(command, tree);
	if (child < 0) {
		report_error("cannot launch controlled process");
		return STATUS_SOFTWARE;
	}

	if (adopt_child(queue.fd, child, tree) == -1) {
		kill_command(child, tree);
		(void)wait_for_child(child);
		return STATUS_SOFTWARE;
	}

	int64_t deadline = -1;
	finish end = {false, false};
	while (!end.done)
		end = serve_batch(queue.fd, child, &deadline, tree);

	// Kill before reaping: until it is reaped the child's pid cannot name anyone else.
	kill_command(child, tree);
	int status = wait_for_child(child);
	return end.owner_exited ? STATUS_ORDERLY : status;
}

} // namespace pw
