/*
 * Builds kevent change records for process exits, signals and readable input, and hands them to
 * the queue passed in. No call here collects events, as each gives kevent no room for them;
 * whoever does can use event_tag to get back the tag that went in through udata. Single
 * registrations share submit, while a batch of signals goes in as one change list.
 */
#include "proc/events.h"

#include "proc/inherited.h"

#include <errno.h>
#include <signal.h>

namespace pw {

namespace {

int submit(int queue, uintptr_t ident, int16_t filter, uint32_t fflags, uintptr_t tag)
{
	struct kevent change;
	change.ident = ident;
	change.filter = filter;
	change.flags = REGISTRATION_FLAGS;
	change.fflags = fflags;
	change.data = 0;
	change.udata = reinterpret_cast<void *>(tag);
	return kevent(queue, &change, 1, nullptr, 0, nullptr);
}

} // namespace

int register_process(int queue, const process_identity *identity, uintptr_t tag)
{
	return submit(queue, static_cast<uintptr_t>(identity->pid), EVFILT_PROC, NOTE_EXIT, tag);
}

int unregister_process(int queue, const process_identity *identity)
{
	struct kevent change;
	// kqueue finds a registration by ident and filter together, so the tag it was made with is not
	// needed here.
	change.ident = static_cast<uintptr_t>(identity->pid);
	change.filter = EVFILT_PROC;
	change.flags = EV_DELETE;
	change.fflags = 0;
	change.data = 0;
	change.udata = nullptr;
	return kevent(queue, &change, 1, nullptr, 0, nullptr);
}

int register_signal(int queue, int signal_number)
{
	return register_signals(queue, &signal_number, 1, TAG_INPUT);
}

int watch_signal(int queue, int signal_number, uintptr_t tag)
{
	return submit(queue, static_cast<uintptr_t>(signal_number), EVFILT_SIGNAL, 0, tag);
}

int register_signals(int queue, const int *signals, int count, uintptr_t tag)
{
	struct kevent changes[MAX_SIGNALS];
	if (count > MAX_SIGNALS) {
		errno = EINVAL;
		return -1;
	}
	for (int i = 0; i < count; i++) {
		// Ignoring comes before registering, so that a signal arriving between the two cannot take
		// its default action.
		if (!QUEUE_HOLDS_SIGNALS && set_disposition(signals[i], SIG_IGN) == -1)
			return -1;
		changes[i].ident = static_cast<uintptr_t>(signals[i]);
		changes[i].filter = EVFILT_SIGNAL;
		changes[i].flags = REGISTRATION_FLAGS;
		changes[i].fflags = 0;
		changes[i].data = 0;
		changes[i].udata = reinterpret_cast<void *>(tag);
	}
	return kevent(queue, changes, count, nullptr, 0, nullptr);
}

int register_input(int queue)
{
	return submit(queue, 0, EVFILT_READ, 0, TAG_INPUT);
}

uintptr_t event_tag(const struct kevent *event)
{
	return reinterpret_cast<uintptr_t>(event->udata);
}

int64_t monotonic_milliseconds()
{
	struct timespec now;
	if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
		return -1;
	// Widened before multiplying, so that a narrow time_t cannot overflow: 12 s and 345678901 ns
	// give 12345.
	return static_cast<int64_t>(now.tv_sec) * 1000 + static_cast<int64_t>(now.tv_nsec) / 1000000;
}

} // namespace pw
