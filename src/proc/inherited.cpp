/*
 * Changes signal dispositions so that they can be put back, and moves signals that would end the
 * process onto an event queue. set_disposition notes the first change of each signal in two
 * file-wide sets, which saving copies and restoring reads; a change made by calling signal
 * directly is not noted. take_ending_signals picks the signals and leaves registering them to
 * register_signals, which may itself call set_disposition.
 */
#include "proc/inherited.h"

#include "proc/events.h"

#include <signal.h>
#include <unistd.h>

namespace pw {

namespace {

// SIGKILL and SIGSTOP are absent because neither can be caught or ignored.
constexpr int STANDARD_SIGNALS[] = {
	SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,  SIGUSR1,
	SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD,   SIGCONT, SIGTSTP, SIGTTIN,
	SIGTTOU, SIGURG,  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, SIGIO, SIGSYS,
#if defined(SIGSTKFLT)
	SIGSTKFLT,
#endif
#if defined(SIGPWR)
	SIGPWR,
#endif
#if defined(SIGEMT)
	SIGEMT,
#endif
#if defined(SIGINFO)
	SIGINFO,
#endif
};

// Zero-filled before main runs, which is the empty set: nothing changed yet.
sigset_t changed;
sigset_t ignored_at_start;

} // namespace

bool is_member(int signal_number, const int *set, int count)
{
	for (int i = 0; i < count; i++)
		if (set[i] == signal_number)
			return true;
	return false;
}

int list_catchable_signals(int *out, int room)
{
	int n = 0;
	for (int sig : STANDARD_SIGNALS)
		if (n < room)
			out[n++] = sig;
#if defined(SIGRTMIN) && defined(SIGRTMAX)
	for (int sig = SIGRTMIN; sig <= SIGRTMAX && n < room; sig++)
		out[n++] = sig;
#endif
	return n;
}

bool ends_by_default(int signal_number)
{
	switch (signal_number) {
	case SIGCHLD:
	case SIGURG:
	case SIGWINCH:
	case SIGCONT:
	case SIGTSTP:
	case SIGTTIN:
	case SIGTTOU:
#if defined(SIGINFO)
	case SIGINFO:
#endif
		return false;
	case SIGIO:
		return SIGIO_ENDS_BY_DEFAULT;
	default:
		return true;
	}
}

int set_disposition(int signal_number, void (*handler)(int))
{
	void (*before)(int) = signal(signal_number, handler);
	if (before == SIG_ERR)
		return -1;
	// Only the first change shows what was inherited: if SIGHUP is set twice, before holds our own
	// earlier setting the second time and must not be recorded.
	if (sigismember(&changed, signal_number) == 1)
		return 0;
	sigaddset(&changed, signal_number);
	if (before == SIG_IGN)
		sigaddset(&ignored_at_start, signal_number);
	return 0;
}

void save_inherited_dispositions(inherited_dispositions *saved)
{
	saved->changed = changed;
	saved->ignored_at_start = ignored_at_start;
}

// A changed signal that was not ignored at first goes to SIG_DFL, since exec never passes on a
// handler. The sets are left as they are, so restoring twice gives the same result.
void restore_inherited_dispositions(const inherited_dispositions *saved)
{
	int signals[MAX_SIGNALS];
	int n = list_catchable_signals(signals, MAX_SIGNALS);
	for (int i = 0; i < n; i++)
		if (sigismember(&saved->changed, signals[i]) == 1)
			signal(signals[i], sigismember(&saved->ignored_at_start, signals[i]) == 1
						   ? SIG_IGN
						   : SIG_DFL);
}

void restore_inherited_dispositions()
{
	inherited_dispositions now;
	save_inherited_dispositions(&now);
	restore_inherited_dispositions(&now);
}

int status_for_signal(int signal_number)
{
	// The shell's convention: SIGTERM, 15, gives 143.
	return 128 + signal_number;
}

int take_ending_signals(int queue, uintptr_t tag, const int *spared, int count)
{
	int signals[MAX_SIGNALS];
	int n = list_catchable_signals(signals, MAX_SIGNALS);
	int taken[MAX_SIGNALS];
	int kept = 0;
	for (int i = 0; i < n; i++) {
		int sig = signals[i];
		if (sig == SIGPIPE || !ends_by_default(sig))
			continue;
		if (is_member(sig, spared, count)) {
			// A spared signal is ignored, so it cannot end the process, and gets no registration
			// with this tag.
			if (set_disposition(sig, SIG_IGN) == -1)
				return -1;
		} else {
			taken[kept++] = sig;
		}
	}
	return register_signals(queue, taken, kept, tag);
}

// A working directory keeps its file system from being unmounted, so the process moves off it.
// Relative paths resolve from the root afterwards.
void leave_working_directory()
{
	// The root always exists; a failure would leave things as they were, which is harmless.
	(void)!chdir("/");
}

} // namespace pw
