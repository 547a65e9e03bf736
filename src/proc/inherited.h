// What the program was started with and changes for itself: the dispositions of signals, which
// a command it starts gets back, and the working directory, which a waiting process lets go.
// Also which signals a process can catch and what they do by default.
#pragma once

#include <signal.h>
#include <stdint.h>

namespace pw {

// Room for every signal the system numbers, real-time signals included, and no more: the
// guardian registers them on a stack that should stay within the one page its start touched.
constexpr int MAX_SIGNALS = 64;
static_assert(NSIG - 1 <= MAX_SIGNALS, "room for every signal");

// Every signal a process can catch, standard ones first, then the real-time range. Fills out
// with at most room numbers and returns how many.
int list_catchable_signals(int *out, int room);

// Whether the signal is one of the count in set.
bool is_member(int signal_number, const int *set, int count);

// True when the default action of the signal ends the process (with or without a core).
bool ends_by_default(int signal_number);

// signal(), remembering the disposition the signal had when the program started, the first
// time the program changes it. 0, or -1 with errno.
[[nodiscard]] int set_disposition(int signal_number, void (*handler)(int));

// In a child about to execute a command: every disposition the program changed goes back to
// what the program was started with (SIG_IGN or SIG_DFL, the only two an exec passes on).
void restore_inherited_dispositions();

// The same, from a record kept aside earlier: for a process that shares its memory with a
// child which changes dispositions of its own meanwhile (the guard launcher and its guardian).
struct inherited_dispositions {
	sigset_t changed;
	sigset_t ignored_at_start;
};
void save_inherited_dispositions(inherited_dispositions *saved);
void restore_inherited_dispositions(const inherited_dispositions *saved);

// Signals that ended a waiting process: 128 + the number, as a shell reports it.
int status_for_signal(int signal_number);

// Registers every signal whose default action ends the process, except SIGPIPE (kept ignored
// for the program's own writes) and the count signals in spared (ignored and never reported),
// on the queue with the tag; each is set to SIG_IGN first. 0, or -1 with errno.
[[nodiscard]] int take_ending_signals(int queue, uintptr_t tag, const int *spared, int count);

// A process that waits holds no directory of its caller's: one that a command has left can be
// unmounted. Paths the program reads are absolute.
void leave_working_directory();

} // namespace pw
