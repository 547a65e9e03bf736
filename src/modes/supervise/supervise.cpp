#include "modes/supervise/supervise.h"

#include "proc/events.h"
#include "proc/inherited.h"
#include "proc/outcome.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pw {

namespace {

constexpr int BATCH = 8;
// The first of these starts the grace period; COMMAND starts with them at their defaults.
constexpr int GRACE_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Every signal we can catch reaches us as an event: none ends us while COMMAND runs. SIGCHLD
// keeps its default, so COMMAND stays ours to reap and its stops are reported; SIGPIPE stays
// ignored for our own sake and is not passed on.
int arm(int queue, const held_process *owner)
{
	if (queue < 0 || register_process(queue, &owner->identity, TAG_OWNER_EXIT) != 0 ||
	    watch_signal(queue, SIGCHLD, TAG_INPUT) != 0)
		return -1;
	int signals[MAX_SIGNALS];
	int n = list_catchable_signals(signals, MAX_SIGNALS);
	int taken[MAX_SIGNALS];
	int count = 0;
	for (int i = 0; i < n; i++)
		if (signals[i] != SIGPIPE && signals[i] != SIGCHLD)
			taken[count++] = signals[i];
	return register_signals(queue, taken, count, TAG_INPUT) == 0 ? 0 : -1;
}

// How COMMAND is started: where its group takes the terminal's foreground, and who must still
// be its parent when it is about to run.
struct launch {
	char **command;
	const sigset_t *mask;
	bool take_terminal;
	pid_t supervisor;
	const process_tree *tree; // --tree: COMMAND joins it before it can start anything
};

// In the child, which shares our memory until the exec: it writes nothing of ours but errno,
// and the queue layer's fork handling never runs in it, so it restores the mask from before the
// queue itself. The terminal is taken while SIGTTOU is still ignored, as a background group
// must; the parent-death signal is set before the check of the parent, so a supervisor that
// ends in between is still seen.
[[noreturn]] void become_command(const launch *how)
{
	setpgid(0, 0);
	// A failure to join is caught by the parent, whose own move of the child then fails too and
	// leaves the tree to the sweep.
	if (how->tree != nullptr)
		(void)join_process_tree(how->tree);
	if (how->take_terminal)
		tcsetpgrp(0, getpid());
	restore_inherited_dispositions();
	for (int sig : GRACE_SIGNALS)
		signal(sig, SIG_DFL);
	sigprocmask(SIG_SETMASK, how->mask, nullptr);
	if (die_with_parent(how->supervisor) == -1)
		_exit(STATUS_SOFTWARE);
	execvp(how->command[0], how->command);
	report_error("cannot execute controlled process");
	_exit(STATUS_CANNOT_EXECUTE);
}

// COMMAND is started with vfork, not fork: a fork copies our memory only for the exec to throw
// it away, and where every copied page costs a fault of its own, that copy is most of the
// start-up. (posix_spawn would do the same, but some C libraries let their own internal signals
// reach COMMAND ignored.) -1 when no process could be made.
pid_t start_command(char **command, bool take_terminal, const process_tree *tree)
{
	sigset_t mask;
	if (mask_before_queues(&mask) == -1)
		return -1;
	launch how = {command, &mask, take_terminal, getpid(), tree};
	pid_t child = vfork();
	if (child == 0)
		become_command(&how);
	return child;
}

// COMMAND gets the terminal only where it would have got it without us: our standard input is
// the terminal and our group is its foreground.
bool own_the_terminal()
{
	return isatty(0) == 1 && tcgetpgrp(0) == getpgrp();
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

struct supervision {
	pid_t child;
	bool terminal;   // COMMAND's group was given the terminal's foreground
	int64_t deadline; // -1 until a grace signal has been passed on
	process_tree *tree; // --tree, or null
};

// The tree first, where there is one, then COMMAND's group as always.
void kill_command(const supervision *run)
{
	kill_tree(run->tree);
	kill_unreaped_child_group(static_cast<int32_t>(run->child));
}

// A stopped COMMAND stops us too, so that whoever started us sees the job stopped; we go on
// when continued, and pass that on (continue_command).
void follow_a_stop(const supervision *run)
{
	siginfo_t info;
	info.si_pid = 0;
	// Stops and continues only: an exit stays unreaped for the end of the run.
	if (waitid(P_PID, static_cast<id_t>(run->child), &info, WSTOPPED | WCONTINUED | WNOHANG) == 0 &&
	    info.si_pid == run->child && info.si_code == CLD_STOPPED)
		kill(getpid(), SIGSTOP);
}

// Continued in the foreground (fg), we hand the terminal back to COMMAND's group; continued in
// the background (bg), we leave it alone. Either way COMMAND's group goes on with us.
void continue_command(const supervision *run)
{
	if (run->terminal && tcgetpgrp(0) == getpgrp())
		tcsetpgrp(0, run->child);
	kill(-run->child, SIGCONT);
}

void pass_on(supervision *run, int sig)
{
	switch (sig) {
	case SIGCHLD:
		follow_a_stop(run);
		reap_tree_orphans(run->tree, static_cast<int32_t>(run->child));
		return;
	case SIGCONT:
		continue_command(run);
		return;
	case SIGTSTP:
	case SIGTTIN:
	case SIGTTOU:
		// The group stops; its leader's stop then stops us (follow_a_stop).
		kill(-run->child, sig);
		return;
	default:
		break;
	}
	if (!is_member(sig, GRACE_SIGNALS, sizeof GRACE_SIGNALS / sizeof GRACE_SIGNALS[0])) {
		kill(run->child, sig);
	} else if (run->deadline < 0) {
		// The first grace signal is passed on to the command alone; it gets a grace
		// period to end before its whole group is killed.
		kill(run->child, sig);
		int64_t now = monotonic_milliseconds();
		run->deadline = now < 0 ? 0 : now + SIGNAL_GRACE_MS;
	} else {
		kill_command(run);
	}
}

struct finish {
	bool done;
	bool owner_exited;
};

// Waits for one batch and acts on it.
finish serve_batch(int queue, supervision *run)
{
	struct kevent events[BATCH];
	struct timespec timeout;
	struct timespec *wait_limit = nullptr;
	if (run->deadline >= 0) {
		int64_t remaining = run->deadline - monotonic_milliseconds();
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
			pass_on(run, static_cast<int>(events[i].ident));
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

// The terminal goes back to our group before COMMAND's group goes, so that whoever shares our
// group and reads the terminal after us is not left in the background of a group that is gone.
// Kill before reaping: until it is reaped the child's pid cannot name anyone else. With the
// owner gone nobody waits for us, and the reaping and our exit come after the killed's end.
int end_command(const supervision *run, bool owner_exited)
{
	if (run->terminal && tcgetpgrp(0) == run->child)
		tcsetpgrp(0, getpgrp());
	kill_command(run);
	if (owner_exited)
		give_way();
	return wait_for_child(run->child);
}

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
	if (arm(queue.fd, &held.owner) == -1) {
		report_error("cannot arm supervisor process monitor");
		return STATUS_SOFTWARE;
	}
	// Registered first, read again after: an owner that exited before its registration shows
	// here, and one that exits later is in the queue.
	if (reread_identity(&held.owner, nullptr) == -1)
		return STATUS_SOFTWARE;
	release_identity(&held.owner);

	supervision run = {-1, own_the_terminal(), -1, tree};
	run.child = start_command(command, run.terminal, tree);
	if (run.child < 0) {
		report_error("cannot launch controlled process");
		return STATUS_SOFTWARE;
	}
	// COMMAND has its own copy of our directory now; we need none.
	leave_working_directory();

	if (adopt_child(queue.fd, run.child, tree) == -1) {
		(void)end_command(&run, false);
		return STATUS_SOFTWARE;
	}

	finish end = {false, false};
	while (!end.done)
		end = serve_batch(queue.fd, &run);

	int status = end_command(&run, end.owner_exited);
	return end.owner_exited ? STATUS_ORDERLY : status;
}

} // namespace pw
