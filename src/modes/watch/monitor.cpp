#include "modes/watch/watch.h"

#include "proc/events.h"
#include "proc/inherited.h"
#include "proc/outcome.h"
#include "proc/ready.h"

#include <errno.h>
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

batch_flags dispatch(const struct kevent *events, int n, control_state *state, int queue)
{
	batch_flags flags = {false, false, false, 0};
	for (int i = 0; i < n; i++) {
		switch (event_tag(&events[i])) {
		case TAG_OWNER_EXIT:
			flags.owner_exited = true;
			break;
		case TAG_SUBJECT_EXIT:
			flags.controller_exited = true;
			break;
		case TAG_INPUT:
			flags.input_ready = true;
			break;
		case TAG_SIGNAL:
			flags.ending_signal = static_cast<int>(events[i].ident);
			break;
		case TAG_TRACKED_EXIT:
			// What the tracked process left in its group goes with it.
			if (state->tracking &&
			    events[i].ident == static_cast<uintptr_t>(state->tracked.identity.pid)) {
				state->tracked.exited = true;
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
int serve(int queue, int32_t controller_pid, held_process *controller, control_state *state)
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
		kill_tracked(state);
		if (result != 1)
			kill_identity(controller, 0);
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

int run_watch_monitor(int32_t owner_pid, int32_t controller_pid, process_tree *tree)
{
	leave_working_directory();
	monitor_holds held;
	held.state.tree = tree;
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
	if (write_ready() == -1)
		return STATUS_SOFTWARE;
	close(1);
	return serve(queue.fd, controller_pid, &held.controller, &held.state);
}

} // namespace pw
