// Watch mode: a monitor beside an owner and its direct child, the controller, which names at
// most one further process to track through line commands on standard input.
#pragma once

#include "proc/identity.h"
#include "proc/tree.h"

#include <stdint.h>

namespace pw {

constexpr uint64_t CONTROL_BUFFER_SIZE = 512;
constexpr uint64_t CONTROL_READ_SIZE = 256;

struct control_state {
	char buffer[CONTROL_BUFFER_SIZE]; // at most the start of one unfinished line between calls
	uint64_t buffer_length;
	held_process tracked; // its hold and registration are given back when tracking ends
	uint32_t tracking;
	uint32_t closing;
	uint32_t acknowledging; // --ack: a line on standard output for each line carried out
	process_tree *tree; // --tree: the tracked process's tree, killed with its group; or null
};

// One read of standard input, then every line it completes. 0: go on waiting; 1: "CLOSING"
// was received; 2: end of input without it; -1: failure, errno tells which (EPROTO, EBUSY,
// EPERM, ESRCH, EOVERFLOW, or that of read or kevent).
int consume_control(control_state *state, int32_t controller_pid, int queue);

// With --ack, the answer to a control line that has taken effect: "OK", the command word and
// the pid as a plain decimal ("OK TRACK 1234"), or "OK CLOSING" for pid 0, and a newline, in
// one write to standard output. It never waits: a reader that has gone or has left the pipe
// full fails it (EPIPE, EAGAIN), and the line then counts as refused. 0 or -1.
[[nodiscard]] int acknowledge(const control_state *state, const char *word, int32_t pid);

// What the tracked process leaves behind: its tree, where there is one, and its group.
void kill_tracked_group(const control_state *state);

// Ends tracking: gives back the tracked process's hold and its registration, if any.
void end_tracking(control_state *state, int queue);

// The controller must be the owner's direct child, and the owner no younger than it. Both are
// held on success (the caller releases them); 0, or -1 with ESRCH, or with the reason no hold
// could be had.
[[nodiscard]] int validate_relationship(int32_t owner_pid, int32_t controller_pid,
					held_process *owner, held_process *controller);

// The mode as a whole; returns 0 or 70. With a tree (--tree), a tracked process is moved into
// it at TRACK, and every kill of its group kills the tree first. With a grace (--grace, in
// milliseconds; -1 without), the end on the owner's or the controller's exit sends SIGTERM
// first and kills once all is gone or the time is up. With ack (--ack), standard output stays
// open after the token and carries one answer per control line.
int run_watch_monitor(int32_t owner_pid, int32_t controller_pid, process_tree *tree = nullptr,
		      int64_t grace_ms = -1, bool ack = false);

} // namespace pw
