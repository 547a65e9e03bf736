#include "modes/watch/watch.h"

#include "proc/events.h"
#include "proc/log.h"
#include "proc/number.h"

#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace pw {

namespace {

constexpr size_t WORD_SIZE = 16;

int fail(int error)
{
	errno = error;
	return -1;
}

int fail_releasing(held_process *held, int error)
{
	release_identity(held);
	return fail(error);
}

// Check, register, then read again through the hold: a child that exits before its
// registration fails the second read, and one that exits after it is in the queue. The hold,
// taken first, is what every later kill of the tracked group goes through.
int track(control_state *state, int32_t pid, int32_t controller_pid, int queue)
{
	if (state->tracking && state->tracked.identity.pid != pid)
		return fail(EBUSY);
	// The monitor is the controller's child too; tracking it would have it kill itself before
	// it reached the controller.
	if (pid == static_cast<int32_t>(getpid()))
		return fail(EPERM);
	held_process candidate;
	int32_t parent = 0;
	if (hold_identity(pid, &candidate, &parent) == -1)
		return fail(errno == ESRCH ? EPERM : errno);
	if (parent != controller_pid)
		return fail_releasing(&candidate, EPERM);
	if (register_process(queue, &candidate.identity, TAG_TRACKED_EXIT) != 0)
		return fail_releasing(&candidate, errno);
	if (reread_identity(&candidate, &parent) == -1 || parent != controller_pid)
		return fail_releasing(&candidate, ESRCH);
	// Moved into the tree only once it is known to be the controller's child: nothing else
	// may ever be in a tree we kill.
	if (add_to_tree(state->tree, &candidate) == -1)
		return fail_releasing(&candidate, ESRCH);
	if (state->tracking)
		release_identity(&state->tracked);
	state->tracked = candidate;
	state->tracking = 1;
	return 0;
}

void untrack(control_state *state, int32_t pid, int queue)
{
	if (!state->tracking || state->tracked.identity.pid != pid)
		return;
	kill_tracked_group(state);
	end_tracking(state, queue);
}

// Cuts the line in place into a word and a number text, with blanks allowed around and
// between them. 0, or -1 for any other shape.
int split_line(char *line, char **word, char **number)
{
	char *fields[2];
	int count = 0;
	char *cursor = line;
	for (;;) {
		while (isspace(static_cast<unsigned char>(*cursor)))
			cursor++;
		if (*cursor == '\0')
			break;
		if (count == 2)
			return -1;
		fields[count++] = cursor;
		while (*cursor != '\0' && !isspace(static_cast<unsigned char>(*cursor)))
			cursor++;
		if (*cursor != '\0')
			*cursor++ = '\0';
	}
	if (count != 2 || strlen(fields[0]) >= WORD_SIZE)
		return -1;
	*word = fields[0];
	*number = fields[1];
	return 0;
}

void log_track(const control_state *state, int32_t pid, int error)
{
	if (error != 0) {
		log_field fields[] = {log_number("pid", pid), log_text("result", "refused"),
				      log_number("errno", error), log_text("error", strerror(error))};
		log_record("track", fields);
		errno = error;
		return;
	}
	log_field fields[] = {log_number("pid", pid), log_text("result", "accepted"),
			      log_unsigned("id", state->tracked.identity.unique_id)};
	log_record("track", fields);
}

// 0 when the line was carried out, 1 for "CLOSING", -1 on failure.
int execute_line(control_state *state, char *line, int32_t controller_pid, int queue)
{
	if (strcmp(line, "CLOSING") == 0) {
		state->closing = 1;
		return 1;
	}
	char *word = nullptr;
	char *number_text = nullptr;
	long number = 0;
	if (split_line(line, &word, &number_text) == -1 ||
	    !parse_decimal(number_text, PID_MIN, PID_MAX, &number))
		return fail(EPROTO);
	int32_t pid = static_cast<int32_t>(number);
	if (strcmp(word, "UNTRACK") == 0) {
		bool tracked = state->tracking && state->tracked.identity.pid == pid;
		log_field fields[] = {log_number("pid", pid),
				      log_text("result", tracked ? "accepted" : "not tracked")};
		log_record("untrack", fields);
		untrack(state, pid, queue);
	} else if (strcmp(word, "TRACK") == 0) {
		int result = track(state, pid, controller_pid, queue);
		log_track(state, pid, result == 0 ? 0 : errno);
		if (result == -1)
			return -1;
	} else {
		return fail(EPROTO);
	}
	return acknowledge(state, word, pid);
}

} // namespace

int acknowledge(const control_state *state, const char *word, int32_t pid)
{
	if (!state->acknowledging)
		return 0;
	char answer[32];
	int length = pid == 0 ? snprintf(answer, sizeof answer, "OK %s\n", word)
			      : snprintf(answer, sizeof answer, "OK %s %d\n", word, pid);
	if (length < 0 || static_cast<size_t>(length) >= sizeof answer)
		return fail(EOVERFLOW);
	// A pipe with room takes a write this short whole; one without room would block the
	// monitor, and with it every kill it owes, until the reader caught up.
	struct pollfd output = {1, POLLOUT, 0};
	if (poll(&output, 1, 0) != 1 || (output.revents & POLLOUT) == 0)
		return fail((output.revents & (POLLERR | POLLHUP)) != 0 ? EPIPE : EAGAIN);
	ssize_t written = write(1, answer, static_cast<size_t>(length));
	if (written != length)
		return fail(written < 0 ? errno : EIO);
	return 0;
}

void kill_tracked_group(const control_state *state)
{
	if (!state->tracking)
		return;
	kill_tree(state->tree);
	kill_held_group(&state->tracked);
}

void end_tracking(control_state *state, int queue)
{
	if (!state->tracking)
		return;
	if (!state->tracked.exited)
		(void)unregister_process(queue, &state->tracked.identity);
	release_identity(&state->tracked);
	state->tracking = 0;
}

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
