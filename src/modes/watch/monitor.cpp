#include "modes/watch/watch.h"

#include "proc/events.h"
#include "proc/grace.h"
#include "proc/inherited.h"
#include "proc/log.h"
#include "proc/outcome.h"
#include "proc/ready.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace pw {

namespace {

constexpr int BATCH = 8;
// A terminal sends these to its whole foreground group, which we may share with the owner: the
// owner decides what the keypress means, and we follow the owner's exit as always.
constexpr int KEYPRESS_SIGNALS[] = {SIGINT, SIGQUIT};

struct batch_flags {
	bool owner_exited;
	bool controller_exited;
	bool input_ready;
	int ending_signal; // 0, or a signal that would have ended us by its default action
};

int arm(int queue, const held_process *owner, const held_process *controller)
{
	if (queue < 0)
		return -1;
	if (register_process(queue, &owner->identity, TAG_OWNER_EXIT) != 0 ||
	    register_process(queue, &controller->identity, TAG_SUBJECT_EXIT) != 0 ||
	    register_input(queue) != 0 ||
	    take_ending_signals(queue, TAG_SIGNAL, KEYPRESS_SIGNALS, 2) != 0)
		return -1;
	return 0;
}

// Registered first, read again after through the holds: an owner or controller that ended
// before its registration shows here, one that ends later is queued.
bool confirm(const held_process *owner, const held_process *controller)
{
	int32_t parent = 0;
	return reread_identity(controller, &parent) == 0 && parent == owner->identity.pid &&
	       reread_identity(owner, nullptr) == 0;
}

void kill_tracked(const control_state *state)
{
	if (!state->tracking)
		return;
	kill_tree(state->tree);
	kill_identity(&state->tracked, 1);
}

void log_control_end(int result)
{
	int error = errno;
	if (result == 1) {
		log_record("closing");
		return;
	}
	if (result == 2) {
		log_record("input_ended");
		return;
	}
	log_field fields[] = {log_number("errno", error), log_text("error", strerror(error))};
	log_record("control_failed", fields);
	errno = error;
}

// Everything a grace wait waits for is gone: the tracked process, its group and tree, and the
// controller where it is to be killed too.
bool all_gone(const control_state *state, const held_process *controller, bool controller_too)
{
	if (controller_too && !controller->exited)
		return false;
	if (!state->tracking)
		return true;
	return state->tracked.exited && !group_alive(state->tracked.identity.pid) &&
	       !tree_alive(state->tree);
}

// --grace: SIGTERM to what the kill after it reaches, then a wait until all of it is gone, the
// time is up, or a signal that would end us asks for the kill at once. A second owner-side
// event changes nothing; the control channel is no longer read.
void end_gently(int queue, held_process *controller, control_state *state, bool controller_too,
		int64_t grace_ms)
{
	if (state->tracking) {
		signal_tree(state->tree, SIGTERM);
		signal_identity(&state->tracked, 1, SIGTERM);
	}
	if (controller_too && !controller->exited)
		signal_identity(controller, 0, SIGTERM);
	grace_period period = start_grace(grace_ms);
	struct kevent events[BATCH];
	const char *reason = nullptr;
	while (reason == nullptr) {
		if (all_gone(state, controller, controller_too)) {
			reason = "gone";
			break;
		}
		if (state->tracking) {
			int32_t skip[] = {controller->identity.pid, state->tracked.identity.pid};
			watch_members(queue, state->tracked.identity.pid, state->tree, skip, 2);
		}
		int n = wait_within(queue, &period, events, BATCH);
		if (n <= 0)
			reason = n == 0 ? "timeout" : "failed";
		for (int i = 0; i < n; i++) {
			uintptr_t pid = events[i].ident;
			switch (event_tag(&events[i])) {
			case TAG_OWNER_EXIT:
				log_ended("owner_ended", static_cast<int64_t>(pid));
				break;
			case TAG_SUBJECT_EXIT:
				controller->exited = true;
				log_ended("controller_ended", static_cast<int64_t>(pid));
				break;
			case TAG_TRACKED_EXIT:
				if (state->tracking &&
				    pid == static_cast<uintptr_t>(state->tracked.identity.pid)) {
					state->tracked.exited = true;
					log_ended("tracked_ended", static_cast<int64_t>(pid));
				}
				break;
			case TAG_SIGNAL:
				log_signal_received(static_cast<int>(pid));
				reason = "signal";
				break;
			default:
				break;
			}
		}
	}
	end_grace(&period, reason);
}

batch_flags dispatch(const struct kevent *events, int n, control_state *state, int queue)
{
	batch_flags flags = {false, false, false, 0};
	for (int i = 0; i < n; i++) {
		switch (event_tag(&events[i])) {
		case TAG_OWNER_EXIT:
			flags.owner_exited = true;
			log_ended("owner_ended", static_cast<int64_t>(events[i].ident));
			break;
		case TAG_SUBJECT_EXIT:
			flags.controller_exited = true;
			log_ended("controller_ended", static_cast<int64_t>(events[i].ident));
			break;
		case TAG_INPUT:
			flags.input_ready = true;
			break;
		case TAG_SIGNAL:
			flags.ending_signal = static_cast<int>(events[i].ident);
			log_signal_received(flags.ending_signal);
			break;
		case TAG_TRACKED_EXIT:
			// What the tracked process left in its group goes with it.
			if (state->tracking &&
			    events[i].ident == static_cast<uintptr_t>(state->tracked.identity.pid)) {
				state->tracked.exited = true;
				log_ended("tracked_ended", static_cast<int64_t>(events[i].ident));
				kill_tracked_group(state);
				end_tracking(state, queue);
			}
			break;
		default:
			break;
		}
	}
	return flags;
}

// The input event fires only for new input, and one read takes at most a chunk: lines that
// arrived in a larger burst would wait for the controller's next write, and a TRACK among them
// would not protect its process if the owner died meanwhile.
bool input_left_over()
{
	struct pollfd input = {0, POLLIN, 0};
	return poll(&input, 1, 0) == 1 && (input.revents & (POLLIN | POLLHUP)) != 0;
}

// Runs until an event decides the end; returns the exit status. The controller is killed only
// while its exit has not been reported: after that its pid can name no one we guard.
int serve(int queue, int32_t controller_pid, held_process *controller, control_state *state,
	  int64_t grace_ms)
{
	struct kevent events[BATCH];
	// Input left over from the last read is served on the next pass, after that pass has
	// looked at the queue without blocking, so exits still come first.
	bool left_over = false;
	const struct timespec no_wait = {0, 0};
	for (;;) {
		int n = kevent(queue, nullptr, 0, events, BATCH, left_over ? &no_wait : nullptr);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			report_error("ownership monitor wait failed");
			kill_tracked(state);
			kill_identity(controller, 0);
			return STATUS_SOFTWARE;
		}
		batch_flags flags = dispatch(events, n, state, queue);
		if (flags.controller_exited)
			controller->exited = true;
		if (flags.owner_exited || flags.controller_exited) {
			if (grace_ms != NO_GRACE)
				end_gently(queue, controller, state, flags.owner_exited, grace_ms);
			kill_tracked(state);
			if (!flags.owner_exited)
				return STATUS_ORDERLY;
			kill_identity(controller, 0);
			// With the owner gone nobody waits for us: our own end comes after the
			// killed's.
			give_way();
			return STATUS_ORDERLY;
		}
		// What we guard goes before we do; the controller is left alone, as after CLOSING.
		if (flags.ending_signal != 0) {
			kill_tracked(state);
			return status_for_signal(flags.ending_signal);
		}
		if (!flags.input_ready && !left_over)
			continue;
		int result = consume_control(state, controller_pid, queue);
		left_over = result == 0 && input_left_over();
		if (result == 0)
			continue;
		log_control_end(result);
		kill_tracked(state);
		if (result != 1)
			kill_identity(controller, 0);
		// CLOSING has taken effect once the kill is sent; an answer that cannot be
		// written changes nothing of an end that has already happened.
		else
			(void)acknowledge(state, "CLOSING", 0);
		return result > 0 ? STATUS_ORDERLY : STATUS_SOFTWARE;
	}
}

// Everything held for the run, given back on every way out of it.
struct monitor_holds {
	held_process owner = NOTHING_HELD;
	held_process controller = NOTHING_HELD;
	control_state state;

	monitor_holds() { memset(&state, 0, sizeof state); }
	~monitor_holds()
	{
		if (state.tracking)
			release_identity(&state.tracked);
		release_identity(&controller);
		release_identity(&owner);
	}
	monitor_holds(const monitor_holds &) = delete;
	monitor_holds &operator=(const monitor_holds &) = delete;
};

void log_armed(const held_process *owner, const held_process *controller,
	       const process_tree *tree, int64_t grace_ms)
{
	log_field fields[] = {log_text("mode", "watch"),
			      log_number("owner_pid", owner->identity.pid),
			      log_unsigned("owner_id", owner->identity.unique_id),
			      log_number("controller_pid", controller->identity.pid),
			      log_unsigned("controller_id", controller->identity.unique_id),
			      log_text("tree", tree_mechanism(tree)),
			      log_number("grace_ms", grace_ms)};
	log_record("armed", fields);
}

} // namespace

int validate_relationship(int32_t owner_pid, int32_t controller_pid, held_process *owner,
			  held_process *controller)
{
	int32_t parent = 0;
	if (hold_identity(controller_pid, controller, &parent) == -1)
		return -1;
	if (parent != owner_pid || hold_identity(owner_pid, owner, nullptr) == -1) {
		int error = parent != owner_pid ? ESRCH : errno;
		release_identity(controller);
		errno = error;
		return -1;
	}
	if (!not_younger_than(&owner->identity, &controller->identity)) {
		release_identity(owner);
		release_identity(controller);
		errno = ESRCH;
		return -1;
	}
	return 0;
}

int run_watch_monitor(int32_t owner_pid, int32_t controller_pid, process_tree *tree,
		      int64_t grace_ms, bool ack)
{
	leave_working_directory();
	// The control channel is standard input: were it closed, the first descriptor we make
	// (a hold) would take its number and be read as the channel.
	if (fcntl(0, F_GETFD) == -1) {
		report_error("cannot arm process ownership monitor");
		return STATUS_SOFTWARE;
	}
	monitor_holds held;
	held.state.tree = tree;
	held.state.acknowledging = ack ? 1 : 0;
	// A process that could not be held is one that could not be watched: that is an arming
	// failure, not a broken relationship.
	if (validate_relationship(owner_pid, controller_pid, &held.owner, &held.controller) == -1) {
		report_error(errno == ESRCH ? "owner/controller relationship is no longer valid"
					    : "cannot arm process ownership monitor");
		return STATUS_SOFTWARE;
	}
	event_queue queue;
	if (arm(queue.fd, &held.owner, &held.controller) == -1) {
		report_error("cannot arm process ownership monitor");
		return STATUS_SOFTWARE;
	}
	if (!confirm(&held.owner, &held.controller))
		return STATUS_SOFTWARE;
	log_armed(&held.owner, &held.controller, tree, grace_ms);
	if (write_ready() == -1)
		return STATUS_SOFTWARE;
	// Without --ack nothing more is ever written: the reader sees end of file right after
	// the token. With it, the answers follow, and end of file means the monitor has ended.
	if (!ack)
		close(1);
	return serve(queue.fd, controller_pid, &held.controller, &held.state, grace_ms);
}

} // namespace pw
