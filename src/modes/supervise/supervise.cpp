#include "modes/supervise/supervise.h"

#include "proc/events.h"
#include "proc/grace.h"
#include "proc/inherited.h"
#include "proc/log.h"
#include "proc/outcome.h"

#include <errno.h>
#include <fcntl.h>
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
int adopt_child(int queue, pid_t child, process_tree *tree, process_identity *identity)
{
	setpgid(child, child);
	held_process held;
	int32_t parent = 0;
	if (hold_identity(static_cast<int32_t>(child), &held, &parent) == -1)
		return -1;
	*identity = held.identity;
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
	int64_t signal_grace_ms; // after a passed-on grace signal: --grace, or 10 s without it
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

void pass_to_command(const supervision *run, int sig)
{
	int result = kill(run->child, sig);
	log_signal("process", static_cast<int32_t>(run->child), sig, "pid", result == 0 ? 0 : errno);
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
	log_signal_received(sig);
	if (!is_member(sig, GRACE_SIGNALS, sizeof GRACE_SIGNALS / sizeof GRACE_SIGNALS[0])) {
		pass_to_command(run, sig);
	} else if (run->deadline < 0) {
		// The first grace signal is passed on to the command alone; it gets a grace
		// period to end before its whole group is killed.
		pass_to_command(run, sig);
		int64_t now = monotonic_milliseconds();
		run->deadline = now < 0 ? 0 : now + run->signal_grace_ms;
	} else {
		kill_command(run);
	}
}

struct finish {
	bool done;
	bool owner_exited;
	bool on_exit; // ended on the owner's or COMMAND's exit, where --grace applies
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
			return {true, false, false};
		timeout.tv_sec = static_cast<time_t>(remaining / 1000);
		timeout.tv_nsec = static_cast<long>((remaining % 1000) * 1000000);
		wait_limit = &timeout;
	}
	int n = kevent(queue, nullptr, 0, events, BATCH, wait_limit);
	if (n < 0)
		return {errno != EINTR, false, false};
	for (int i = 0; i < n; i++) {
		switch (event_tag(&events[i])) {
		case TAG_INPUT:
			pass_on(run, static_cast<int>(events[i].ident));
			break;
		case TAG_SUBJECT_EXIT:
			log_ended("command_ended", static_cast<int64_t>(events[i].ident));
			return {true, false, true};
		case TAG_OWNER_EXIT:
			log_ended("owner_ended", static_cast<int64_t>(events[i].ident));
			return {true, true, true};
		default:
			break;
		}
	}
	return {false, false, false};
}

// --grace: SIGTERM to the tree and COMMAND's group, then a wait until all of it is gone, the
// time is up, or a signal that would end us by default asks for the kill at once. COMMAND
// stays unreaped throughout, so its pid and group id name no one else.
void end_gently(int queue, supervision *run, bool command_exited, int64_t grace_ms)
{
	signal_tree(run->tree, SIGTERM);
	signal_unreaped_child_group(static_cast<int32_t>(run->child), SIGTERM);
	grace_period period = start_grace(grace_ms);
	struct kevent events[BATCH];
	const char *reason = nullptr;
	while (reason == nullptr) {
		if (command_exited && !group_alive(static_cast<int32_t>(run->child)) &&
		    !tree_alive(run->tree)) {
			reason = "gone";
			break;
		}
		int32_t skip[] = {static_cast<int32_t>(run->child)};
		watch_members(queue, static_cast<int32_t>(run->child), run->tree, skip, 1);
		int n = wait_within(queue, &period, events, BATCH);
		if (n <= 0)
			reason = n == 0 ? "timeout" : "failed";
		for (int i = 0; i < n; i++) {
			int sig = static_cast<int>(events[i].ident);
			switch (event_tag(&events[i])) {
			case TAG_SUBJECT_EXIT:
				command_exited = true;
				log_ended("command_ended", static_cast<int64_t>(events[i].ident));
				break;
			case TAG_OWNER_EXIT:
				log_ended("owner_ended", static_cast<int64_t>(events[i].ident));
				break;
			case TAG_INPUT:
				if (sig == SIGCHLD) {
					reap_tree_orphans(run->tree, static_cast<int32_t>(run->child));
				} else if (ends_by_default(sig)) {
					log_signal_received(sig);
					reason = "signal";
				}
				break;
			default:
				break;
			}
		}
	}
	end_grace(&period, reason);
}

// What starting and adopting COMMAND opens at once: its hold, and beside it its record, its
// registration or its tree's file (the child's own joining of the tree takes one). Taken while
// arming and given back just before COMMAND starts, so that a lack of descriptors is an arming
// failure, not a COMMAND started only to be killed.
constexpr int ADOPTION_DESCRIPTORS = 2;

struct descriptor_room {
	int fds[ADOPTION_DESCRIPTORS] = {-1, -1};
	descriptor_room() = default;
	~descriptor_room() { give_back(); }
	descriptor_room(const descriptor_room &) = delete;
	descriptor_room &operator=(const descriptor_room &) = delete;
	void give_back()
	{
		for (int &fd : fds) {
			if (fd >= 0)
				close(fd);
			fd = -1;
		}
	}
};

// Copies of any open descriptor of ours hold the room.
int keep_room(descriptor_room *room, int any_fd)
{
	for (int &fd : room->fds) {
		fd = fcntl(any_fd, F_DUPFD_CLOEXEC, 0);
		if (fd == -1)
			return -1;
	}
	return 0;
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

void log_armed(const process_identity *owner, const process_identity *child, char **command,
	       const process_tree *tree, int64_t grace_ms)
{
	log_field fields[] = {log_text("mode", "supervise"),
			      log_number("owner_pid", owner->pid),
			      log_unsigned("owner_id", owner->unique_id),
			      log_number("command_pid", child->pid),
			      log_unsigned("command_id", child->unique_id),
			      log_words("command", command),
			      log_text("tree", tree_mechanism(tree)),
			      log_number("grace_ms", grace_ms)};
	log_record("armed", fields);
}

} // namespace

int run_supervised_command(int depth, char **command, process_tree *tree, int64_t grace_ms)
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
	descriptor_room room;
	if (keep_room(&room, queue.fd) == -1) {
		report_error("cannot arm supervisor process monitor");
		return STATUS_SOFTWARE;
	}

	supervision run = {-1, own_the_terminal(), -1, tree,
			   grace_ms != NO_GRACE ? grace_ms : SIGNAL_GRACE_MS};
	room.give_back();
	run.child = start_command(command, run.terminal, tree);
	if (run.child < 0) {
		report_error("cannot launch controlled process");
		return STATUS_SOFTWARE;
	}
	// COMMAND has its own copy of our directory now; we need none.
	leave_working_directory();

	process_identity child;
	if (adopt_child(queue.fd, run.child, tree, &child) == -1) {
		(void)end_command(&run, false);
		return STATUS_SOFTWARE;
	}
	log_armed(&held.owner.identity, &child, command, tree, grace_ms);

	finish end = {false, false, false};
	while (!end.done)
		end = serve_batch(queue.fd, &run);

	if (end.on_exit && grace_ms != NO_GRACE)
		end_gently(queue.fd, &run, !end.owner_exited, grace_ms);
	int status = end_command(&run, end.owner_exited);
	log_field fields[] = {log_number("pid", run.child), log_number("status", status)};
	log_record("command_status", fields);
	return end.owner_exited ? STATUS_ORDERLY : status;
}

} // namespace pw
