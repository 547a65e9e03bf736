// Everything a mode waits for is one registration on its kernel event queue, carrying a tag
// in udata that says what the event means to the mode.
#pragma once

#include "platform/platform.h"
#include "proc/identity.h"

#include <stdint.h>

namespace pw {

constexpr uintptr_t TAG_OWNER_EXIT = 1;
constexpr uintptr_t TAG_SUBJECT_EXIT = 2;
constexpr uintptr_t TAG_INPUT = 3;
constexpr uintptr_t TAG_TRACKED_EXIT = 4;
constexpr uintptr_t TAG_SIGNAL = 5;
constexpr uintptr_t TAG_MEMBER_EXIT = 6;

constexpr uint16_t REGISTRATION_FLAGS = EV_ADD | EV_ENABLE | EV_CLEAR;

// The exit of identity->pid. 0, or -1 with errno from kevent.
[[nodiscard]] int register_process(int queue, const process_identity *identity, uintptr_t tag);

// Ends the registration of identity->pid, so that a process no longer of interest costs
// nothing until it exits and reports nothing when it does. 0, or -1 with errno from kevent.
int unregister_process(int queue, const process_identity *identity);

// Registers the signal's arrivals with TAG_INPUT, so that it no longer ends or stops us: where
// the queue does not hold a registered signal back, the signal is set to SIG_IGN first (and
// not restored when the registration fails).
[[nodiscard]] int register_signal(int queue, int signal_number);

// Registers the signal's arrivals with the tag, leaving its disposition as it is.
[[nodiscard]] int watch_signal(int queue, int signal_number, uintptr_t tag);

// Registers the count signals together with the tag in one call, as register_signal does
// for one.
[[nodiscard]] int register_signals(int queue, const int *signals, int count, uintptr_t tag);

// Standard input readable, with TAG_INPUT.
[[nodiscard]] int register_input(int queue);

uintptr_t event_tag(const struct kevent *event);

// Milliseconds on the monotonic clock, or -1 when it cannot be read.
int64_t monotonic_milliseconds();

// A queue descriptor that is closed on every way out of the scope that owns it.
struct event_queue {
	int fd;

	event_queue() : fd(kqueue()) {}
	~event_queue()
	{
		if (fd >= 0)
			close_queue(fd);
	}
	event_queue(const event_queue &) = delete;
	event_queue &operator=(const event_queue &) = delete;
};

} // namespace pw
