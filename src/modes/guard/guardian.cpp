#include "modes/guard/guard.h"

#include "proc/events.h"
#include "proc/grace.h"
#include "proc/inherited.h"
#include "proc/log.h"
#include "proc/outcome.h"
#include "proc/ready.h"

#include <errno.h>
#include <unistd.h>

namespace pw {

namespace {

constexpr int BATCH = 4;
constexpr int INHERITED_DESCRIPTORS = 5;

// Registered by the pids of the launcher's holds, then read again through the holds: a
// process that ended or whose pid passed to another before its registration fails the
// reading, and one that ends after it is waiting in the queue. The launcher's parent must
// still be the owner: an owner that ended has left it to another parent.
int arm(int queue, const held_process *owner, const held_process *guarded)
{
	int32_t guarded_parent = 0;
	if (register_process(queue, &owner->identity, TAG_OWNER_EXIT) != 0 ||
	    register_process(queue, &guarded->identity, TAG_SUBJECT_EXIT) != 0 ||
	    take_ending_signals(queue, TAG_SIGNAL, nullptr, 0) != 0)
		return -1;
	if (reread_identity(owner, nullptr) == -1 ||
	    reread_identity(guarded, &guarded_parent) == -1 ||
	    guarded_parent != owner->identity.pid)
		return -1;
	return 0;
}

void log_event(const struct kevent *event)
{
	uintptr_t tag = event_tag(event);
	if (tag == TAG_SIGNAL)
		log_signal_received(static_cast<int>(event->ident));
	else if (tag == TAG_OWNER_EXIT || tag == TAG_SUBJECT_EXIT)
		log_ended(tag == TAG_OWNER_EXIT ? "owner_ended" : "command_ended",
			  static_cast<int64_t>(event->ident));
}

// --grace: SIGTERM to the tree and the guarded group, then a wait until all of it is gone, the
// time is up, or a signal that would end us asks for the kill at once.
void end_gently(int queue, held_process *guarded, int32_t owner_pid, process_tree *tree,
		int64_t grace_ms)
{
	signal_tree(tree, SIGTERM);
	signal_identity(guarded, 1, SIGTERM);
	grace_period period = start_grace(grace_ms);
	struct kevent events[BATCH];
	const char *reason = nullptr;
	while (reason == nullptr) {
		if (guarded->exited && !group_alive(guarded->identity.pid) && !tree_alive(tree)) {
			reason = "gone";
			break;
		}
		int32_t skip[] = {guarded->identity.pid, owner_pid};
		watch_members(queue, guarded->identity.pid, tree, skip, 2);
		int n = wait_within(queue, &period, events, BATCH);
		if (n <= 0)
			reason = n == 0 ? "timeout" : "failed";
		for (int i = 0; i < n; i++) {
			uintptr_t tag = event_tag(&events[i]);
			if (tag == TAG_SUBJECT_EXIT)
				guarded->exited = true;
			if (tag == TAG_SIGNAL)
				reason = "signal";
			log_event(&events[i]);
		}
	}
	end_grace(&period, reason);
}

void log_armed(const held_process *owner, const held_process *guarded,
	       const process_tree *tree, int64_t grace_ms)
{
	log_field fields[] = {log_text("mode", "guard-parent"),
			      log_number("owner_pid", owner->identity.pid),
			      log_unsigned("owner_id", owner->identity.unique_id),
			      log_number("command_pid", guarded->identity.pid),
			      log_unsigned("command_id", guarded->identity.unique_id),
			      log_text("tree", tree_mechanism(tree)),
			      log_number("grace_ms", grace_ms)};
	log_record("armed", fields);
}

// Waits for either exit. COMMAND's own exit is remembered, so that only its group is
// signalled: its pid has no process of ours left to reach. on_exit says that an exit ended the
// watch, owner_exited that it was the owner's: after it, nobody waits for us.
int watch(int queue, held_process *guarded, bool *on_exit, bool *owner_exited)
{
	struct kevent events[BATCH];
	for (;;) {
		int n = kevent(queue, nullptr, 0, events, BATCH, nullptr);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return STATUS_SOFTWARE;
		bool decided = false;
		int signalled = 0;
		for (int i = 0; i < n; i++) {
			uintptr_t tag = event_tag(&events[i]);
			if (tag == TAG_SUBJECT_EXIT)
				guarded->exited = true;
			if (tag == TAG_OWNER_EXIT)
				*owner_exited = true;
			decided = decided || tag == TAG_OWNER_EXIT || tag == TAG_SUBJECT_EXIT;
			if (tag == TAG_SIGNAL && signalled == 0)
				signalled = static_cast<int>(events[i].ident);
			log_event(&events[i]);
		}
		*on_exit = decided;
		if (decided)
			return STATUS_ORDERLY;
		// A signal that would have ended us by default ends us only after the kill.
		if (signalled != 0)
			return status_for_signal(signalled);
	}
}

// The holds of the guardian's run, taken over from the launcher and given back on every way
// out of it.
struct guardian_holds {
	held_process owner;
	held_process guarded;
	guardian_holds(const held_process *o, const held_process *g) : owner(*o), guarded(*g) {}
	~guardian_holds()
	{
		release_identity(&guarded);
		release_identity(&owner);
	}
	guardian_holds(const guardian_holds &) = delete;
	guardian_holds &operator=(const guardian_holds &) = delete;
};

} // namespace

void close_inherited_descriptors(const int *kept, int count, const process_tree *tree)
{
	for (int fd = 0; fd < INHERITED_DESCRIPTORS; fd++) {
		bool of_tree = tree != nullptr && (fd == tree->group_fd || fd == tree->parent_fd);
		bool ours = of_tree || fd == log_descriptor();
		for (int i = 0; i < count && !ours; i++)
			ours = fd == kept[i];
		if (!ours)
			close(fd);
	}
}

int run_exec_guardian(const held_process *owner, const held_process *guarded, int ready_fd,
		      process_tree *tree, int64_t grace_ms)
{
	guardian_holds held(owner, guarded);
	// The guardian writes nowhere but the pipe, and must hold nothing of the launcher's
	// output: a reader of COMMAND's output sees its end as soon as COMMAND's group is gone.
	int kept[] = {ready_fd, held.owner.hold, held.guarded.hold};
	close_inherited_descriptors(kept, 3, tree);
	leave_working_directory();
	event_queue queue;
	if (queue.fd < 0) {
		close(ready_fd);
		return STATUS_SOFTWARE;
	}
	// The launcher waits for the token and starts nothing before it: once it is in the tree,
	// so is everything COMMAND will start.
	if (arm(queue.fd, &held.owner, &held.guarded) == -1 ||
	    add_to_tree(tree, &held.guarded) == -1) {
		close(ready_fd);
		return STATUS_SOFTWARE;
	}
	log_armed(&held.owner, &held.guarded, tree, grace_ms);
	if (write_ready_to(ready_fd) == -1) {
		close(ready_fd);
		return STATUS_SOFTWARE;
	}
	close(ready_fd);
	bool on_exit = false;
	bool owner_exited = false;
	int status = watch(queue.fd, &held.guarded, &on_exit, &owner_exited);
	if (on_exit && grace_ms != NO_GRACE)
		end_gently(queue.fd, &held.guarded, held.owner.identity.pid, tree, grace_ms);
	kill_tree(tree);
	kill_guarded_group(&held.guarded);
	// With the owner gone nobody waits for us: our own end comes after the killed's.
	if (owner_exited)
		give_way();
	return status;
}

} // namespace pw
