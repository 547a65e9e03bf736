#include "modes/watch/watch.h"

#include "proc/events.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace pw {

namespace {

constexpr long PID_MIN = 2;
constexpr long PID_MAX = 2147483647;

int fail(int error)
{
	errno = error;
	return -1;
}

// Check, register, then read again: a child that exits or whose pid passes to another process
// before its registration fails the second read, and one that exits after it is in the queue.
int track(control_state *state, int32_t pid, int32_t controller_pid, int queue)
{
	if (state->tracking && state->tracked.pid != pid)
		return fail(EBUSY);
	process_identity first;
	int32_t parent = 0;
	if (read_identity(pid, &first, &parent) == -1 || parent != controller_pid)
		return fail(EPERM);
	if (register_process(queue, &first, TAG_TRACKED_EXIT) != 0)
		return -1;
	process_identity again;
	if (read_identity(pid, &again, &parent) == -1 || parent != controller_pid ||
	    !same_identity(&again, &first))
		return fail(ESRCH);
	state->tracked = again;
	state->tracking = 1;
	return 0;
}

void untrack(control_state *state, int32_t pid)
{
	if (!state->tracking || state->tracked.pid != pid)
		return;
	kill(-pid, SIGKILL);
	state->tracking = 0;
}

// 0 when the line was carried out, 1 for "CLOSING", -1 on failure.
int execute_line(control_state *state, const char *line, int32_t controller_pid, int queue)
{
	if (strcmp(line, "CLOSING") == 0) {
		state->closing = 1;
		return 1;
	}
	char word[16];
	long number = 0;
	char extra = 0;
	if (sscanf(line, "%15s %ld %c", word, &number, &extra) != 2)
		return fail(EPROTO);
	if (number < PID_MIN || number > PID_MAX)
		return fail(EPROTO);
	int32_t pid = static_cast<int32_t>(number);
	if (strcmp(word, "UNTRACK") == 0) {
		untrack(state, pid);
		return 0;
	}
	if (strcmp(word, "TRACK") == 0)
		return track(state, pid, controller_pid, queue);
	return fail(EPROTO);
}

} // namespace

int consume_control(control_state *state, int32_t controller_pid, int queue)
{
	char chunk[CONTROL_READ_SIZE];
	ssize_t n = read(0, chunk, sizeof chunk);
	if (n == 0)
		return state->closing ? 1 : 2;
	if (n < 0)
		return errno == EINTR || errno == EAGAIN ? 0 : -1;
	uint64_t length = static_cast<uint64_t>(n);
	if (state->buffer_length + length > CONTROL_BUFFER_SIZE)
		return fail(EOVERFLOW);
	memcpy(state->buffer + state->buffer_length, chunk, length);
	state->buffer_length += length;

	uint64_t line_start = 0;
	for (uint64_t i = 0; i < state->buffer_length; i++) {
		if (state->buffer[i] != '\n')
			continue;
		state->buffer[i] = '\0';
		int result = execute_line(state, state->buffer + line_start, controller_pid, queue);
		if (result != 0)
			return result;
		line_start = i + 1;
	}
	if (line_start > 0) {
		memmove(state->buffer, state->buffer + line_start, state->buffer_length - line_start);
		state->buffer_length -= line_start;
	}
	return 0;
}

} // namespace pw
