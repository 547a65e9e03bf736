// kqueue() and kevent() for Linux: exactly the subset the core uses, nothing more.
//
//   EVFILT_PROC + NOTE_EXIT  a pidfd in the epoll set. The exit is reported once, then the
//                            registration is dropped; its pidfd is closed at the queue's next
//                            call, not between the wake-up and the caller's answer to the
//                            exit. A pid that does not exist is refused with ESRCH. An exec is
//                            no exit.
//   EVFILT_SIGNAL            the signal is blocked (its disposition is left alone) and read
//                            through the queue's one signalfd, whose mask grows with each
//                            signal registered, so a signal set to SIG_IGN is still recorded;
//                            every arrival between two waits comes back as one event. Closing
//                            the queue discards arrivals it has not reported before the mask
//                            is given back, so a registered signal never acts on its arrival
//                            while the queue is open.
//   EVFILT_READ              EPOLLIN|EPOLLRDHUP|EPOLLET: a new event only for new input or a
//                            hang-up, which is what EV_CLEAR means. A descriptor that epoll
//                            refuses (a regular file, /dev/null) is readable at every wait.
//
// Changes must carry EV_ADD and nothing but EV_ENABLE and EV_CLEAR beside it, or be EV_DELETE
// alone for a process (ENOENT when it has no registration). An EV_ADD for an (ident, filter)
// already on the queue replaces its udata (and, for a pid, watches the process the pid names
// now) instead of adding a second registration. Results carry ident, filter, the
// registration's flags and fflags, and udata; data is always 0. Anything else (EV_DELETE of a
// signal or input, EV_DISABLE, EV_ONESHOT, other filters or notes) fails with EINVAL.
//
// Every descriptor opened here is close-on-exec. In a forked child the registrations and the
// signal mask the layer set are dropped, as a kqueue does not pass across fork; a child made by
// vfork, which runs no fork handler, restores mask_before_queues() itself.

#include "platform/linux/pidfd.h"
#include "platform/platform.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>

namespace {

constexpr int MAX_QUEUES = 8;
// Far more than any mode registers (a process no longer watched is deleted at once). Slots are
// taken from the front and scans stop at the highest slot ever used, so unused room costs no
// resident page.
constexpr int MAX_REGISTRATIONS = 1024;
constexpr int MAX_BATCH = 64;

enum class source : uint8_t { FREE, PROCESS, SIGNAL, INPUT, ALWAYS_READY };

struct registration {
	source kind;
	bool arrived; // SIGNAL: read from the signalfd and not yet returned by a wait
	bool reported; // PROCESS: its exit was returned; dropped at the queue's next call
	int queue;
	int fd; // the pidfd owned here, or the watched descriptor for INPUT
	uintptr_t ident;
	int16_t filter;
	uint16_t flags;
	uint32_t fflags;
	void *udata;
};

registration registrations[MAX_REGISTRATIONS];
int slots_used; // registrations[slots_used] and above have never been used

struct used_slots {
	registration *begin() const { return registrations; }
	registration *end() const { return registrations + slots_used; }
};
int queues[MAX_QUEUES] = {-1, -1, -1, -1, -1, -1, -1, -1};

// One signalfd per queue for all of its signals: a mode that registers every signal opens one
// descriptor, not one each. Its epoll entry carries SIGNAL_SOURCE + the queue's slot.
int signal_fds[MAX_QUEUES] = {-1, -1, -1, -1, -1, -1, -1, -1};
sigset_t signal_masks[MAX_QUEUES];
constexpr uint64_t SIGNAL_SOURCE = MAX_REGISTRATIONS;

bool mask_saved;
sigset_t mask_before_layer;
bool fork_handler_installed;

int find_queue(int kq)
{
	for (int i = 0; i < MAX_QUEUES; i++)
		if (kq >= 0 && queues[i] == kq)
			return i;
	return -1;
}

registration *find_registration(int kq, uintptr_t ident, int16_t filter)
{
	for (registration &r : used_slots())
		if (r.kind != source::FREE && r.queue == kq && r.ident == ident && r.filter == filter)
			return &r;
	return nullptr;
}

registration *free_registration()
{
	for (registration &r : used_slots())
		if (r.kind == source::FREE)
			return &r;
	if (slots_used == MAX_REGISTRATIONS)
		return nullptr;
	return &registrations[slots_used++];
}

void release(registration *r)
{
	if (r->kind == source::PROCESS)
		close(r->fd); // closing the descriptor also takes it out of the epoll set
	else if (r->kind == source::INPUT)
		epoll_ctl(r->queue, EPOLL_CTL_DEL, r->fd, nullptr);
	r->kind = source::FREE;
}

bool signals_registered()
{
	for (const registration &r : used_slots())
		if (r.kind == source::SIGNAL)
			return true;
	return false;
}

void restore_signal_mask()
{
	if (!mask_saved)
		return;
	sigprocmask(SIG_SETMASK, &mask_before_layer, nullptr);
	mask_saved = false;
}

// A child starts as a child of a kqueue process would: no queue and the signal mask the
// process had before the layer blocked anything, so nothing of ours leaks into a command.
void close_signal_fd(int slot)
{
	if (signal_fds[slot] >= 0)
		close(signal_fds[slot]);
	signal_fds[slot] = -1;
}

void drop_everything_in_child()
{
	for (registration &r : used_slots())
		if (r.kind == source::PROCESS)
			close(r.fd);
	for (registration &r : used_slots())
		r.kind = source::FREE;
	for (int i = 0; i < MAX_QUEUES; i++) {
		close_signal_fd(i);
		if (queues[i] >= 0)
			close(queues[i]);
		queues[i] = -1;
	}
	restore_signal_mask();
}

int add_to_epoll(int kq, int fd, uint32_t events, uint64_t source_index)
{
	epoll_event ev = {};
	ev.events = events;
	ev.data.u64 = source_index;
	return epoll_ctl(kq, EPOLL_CTL_ADD, fd, &ev);
}

uint64_t index_of(const registration *r)
{
	return static_cast<uint64_t>(r - registrations);
}

int open_pidfd(const struct kevent *change)
{
	if (change->fflags != NOTE_EXIT) {
		errno = EINVAL;
		return -1;
	}
	if (change->ident == 0 || change->ident > INT_MAX) {
		errno = ESRCH;
		return -1;
	}
	// A thread id that is not a process is no process to watch.
	return pidfd::open_on(static_cast<int>(change->ident));
}

int add_process(int kq, const struct kevent *change, registration *r)
{
	int fd = open_pidfd(change);
	if (fd == -1)
		return -1;
	// The old pidfd is taken out of the epoll set before it is closed: a close alone leaves it
	// there while a copy of it lives on (in a child forked a moment ago that has not dropped
	// it yet), and the old process's exit would be reported for the new one.
	if (r->kind == source::PROCESS) {
		epoll_ctl(kq, EPOLL_CTL_DEL, r->fd, nullptr);
		close(r->fd);
	}
	r->reported = false;
	if (add_to_epoll(kq, fd, EPOLLIN, index_of(r)) == -1) {
		int saved = errno;
		close(fd);
		r->kind = source::FREE;
		errno = saved;
		return -1;
	}
	r->kind = source::PROCESS;
	r->fd = fd;
	return 0;
}

// Signals registered by one kevent() call are added to the queue's signalfd and blocked
// together when the call's changes are through: a mode that registers every signal makes two
// system calls for them, not two each.
sigset_t signals_added;
bool any_signal_added;

int add_signal(const struct kevent *change, registration *r)
{
	int sig = static_cast<int>(change->ident);
	if (change->fflags != 0 || change->ident >= static_cast<uintptr_t>(NSIG) || sig < 1 ||
	    sig == SIGKILL || sig == SIGSTOP) {
		errno = EINVAL;
		return -1;
	}
	if (!any_signal_added)
		sigemptyset(&signals_added);
	sigaddset(&signals_added, sig);
	any_signal_added = true;
	r->kind = source::SIGNAL;
	r->arrived = false;
	r->fd = -1;
	return 0;
}

// The queue's signalfd takes the signals into its mask; the first ones create it.
int watch_signals(int kq, const sigset_t *added)
{
	int slot = find_queue(kq);
	sigset_t grown;
	if (signal_fds[slot] >= 0)
		grown = signal_masks[slot];
	else
		sigemptyset(&grown);
	sigorset(&grown, &grown, added);
	if (signal_fds[slot] >= 0) {
		if (signalfd(signal_fds[slot], &grown, 0) == -1)
			return -1;
		signal_masks[slot] = grown;
		return 0;
	}
	int fd = signalfd(-1, &grown, SFD_NONBLOCK | SFD_CLOEXEC);
	if (fd == -1)
		return -1;
	if (add_to_epoll(kq, fd, EPOLLIN, SIGNAL_SOURCE + static_cast<uint64_t>(slot)) == -1) {
		int saved = errno;
		close(fd);
		errno = saved;
		return -1;
	}
	signal_fds[slot] = fd;
	signal_masks[slot] = grown;
	return 0;
}

// Signals the call added are watched and blocked, or, if that fails, not registered at all.
int commit_signals(int kq)
{
	if (!any_signal_added)
		return 0;
	any_signal_added = false;
	if (watch_signals(kq, &signals_added) == -1) {
		int saved = errno;
		// A repeated registration adds nothing here, so each of these is new.
		for (registration &r : used_slots())
			if (r.kind == source::SIGNAL && r.queue == kq &&
			    sigismember(&signals_added, static_cast<int>(r.ident)) == 1)
				r.kind = source::FREE;
		errno = saved;
		return -1;
	}
	// Linux discards an ignored signal unless it is blocked; blocked, it waits in the
	// signalfd, which is how an ignored signal is still recorded.
	sigset_t before;
	sigprocmask(SIG_BLOCK, &signals_added, &before);
	if (!mask_saved) {
		mask_before_layer = before;
		mask_saved = true;
	}
	return 0;
}

int add_input(int kq, const struct kevent *change, registration *r)
{
	if (change->fflags != 0 || change->ident > INT_MAX) {
		errno = EINVAL;
		return -1;
	}
	int fd = static_cast<int>(change->ident);
	if (add_to_epoll(kq, fd, EPOLLIN | EPOLLRDHUP | EPOLLET, index_of(r)) == 0) {
		r->kind = source::INPUT;
	} else if (errno == EPERM) {
		// Files and /dev/null never block a read; a kqueue reports them readable.
		r->kind = source::ALWAYS_READY;
	} else {
		return -1;
	}
	r->fd = fd;
	return 0;
}

// A process no longer of interest gives back its pidfd at once, rather than at its exit.
int delete_registration(int kq, const struct kevent *change)
{
	if (change->filter != EVFILT_PROC) {
		errno = EINVAL;
		return -1;
	}
	registration *r = find_registration(kq, change->ident, change->filter);
	if (r == nullptr) {
		errno = ENOENT;
		return -1;
	}
	release(r);
	return 0;
}

int apply_change(int kq, const struct kevent *change)
{
	constexpr uint16_t ACCEPTED = EV_ADD | EV_ENABLE | EV_CLEAR;
	if (change->flags == EV_DELETE)
		return delete_registration(kq, change);
	if (!(change->flags & EV_ADD) || (change->flags & ~ACCEPTED)) {
		errno = EINVAL;
		return -1;
	}
	registration *r = find_registration(kq, change->ident, change->filter);
	// The pid may name a newer process than the one registered (the old one exited and its
	// event was never collected): a repeated registration watches the process it names now.
	if (r != nullptr && r->kind == source::PROCESS && add_process(kq, change, r) == -1)
		return -1;
	if (r != nullptr) {
		r->udata = change->udata;
		return 0;
	}
	r = free_registration();
	if (r == nullptr) {
		errno = ENOSPC;
		return -1;
	}
	int result;
	switch (change->filter) {
	case EVFILT_PROC:
		result = add_process(kq, change, r);
		break;
	case EVFILT_SIGNAL:
		result = add_signal(change, r);
		break;
	case EVFILT_READ:
		result = add_input(kq, change, r);
		break;
	default:
		errno = EINVAL;
		return -1;
	}
	if (result == -1)
		return -1;
	r->queue = kq;
	r->ident = change->ident;
	r->filter = change->filter;
	r->flags = change->flags;
	r->fflags = change->fflags;
	r->udata = change->udata;
	return 0;
}

void fill_event(struct kevent *out, const registration *r)
{
	out->ident = r->ident;
	out->filter = r->filter;
	out->flags = r->flags;
	out->fflags = r->fflags;
	out->data = 0;
	out->udata = r->udata;
}

// Exits returned by the last wait give back their registrations and descriptors now.
void drop_reported(int kq)
{
	for (registration &r : used_slots())
		if (r.kind == source::PROCESS && r.queue == kq && r.reported)
			release(&r);
}

// Reads every pending record and marks each signal that arrived, so arrivals since the last
// wait make one event per signal.
void drain_signals(int kq, int fd)
{
	signalfd_siginfo info;
	while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
		registration *r = find_registration(kq, info.ssi_signo, EVFILT_SIGNAL);
		if (r != nullptr)
			r->arrived = true;
	}
}

bool arrivals_waiting(int kq)
{
	for (const registration &r : used_slots())
		if (r.kind == source::SIGNAL && r.queue == kq && r.arrived)
			return true;
	return false;
}

// Rounded up, so a remainder below a millisecond never turns into a busy zero wait.
int timeout_milliseconds(const struct timespec *timeout)
{
	if (timeout == nullptr)
		return -1;
	if (timeout->tv_sec < 0 || timeout->tv_nsec < 0)
		return 0;
	if (timeout->tv_sec >= INT_MAX / 1000 - 1)
		return INT_MAX;
	long ms = timeout->tv_sec * 1000 + (timeout->tv_nsec + 999999) / 1000000;
	return static_cast<int>(ms);
}

int collect(int kq, struct kevent *events, int nevents, const struct timespec *timeout)
{
	epoll_event ready[MAX_BATCH];
	int room = nevents < MAX_BATCH ? nevents : MAX_BATCH;
	int ms = timeout_milliseconds(timeout);
	for (const registration &r : used_slots())
		if (r.kind == source::ALWAYS_READY && r.queue == kq)
			ms = 0;
	// Arrivals a full batch left behind are returned without waiting.
	if (arrivals_waiting(kq))
		ms = 0;
	for (;;) {
		int n = epoll_wait(kq, ready, room, ms);
		if (n == -1)
			return -1;
		int out = 0;
		for (int i = 0; i < n; i++) {
			if (ready[i].data.u64 >= SIGNAL_SOURCE) {
				drain_signals(kq, signal_fds[ready[i].data.u64 - SIGNAL_SOURCE]);
				continue;
			}
			registration *r = &registrations[ready[i].data.u64];
			fill_event(&events[out++], r);
			// An exit happens once; the kernel forgets it too. The descriptor is
			// closed at the next call (drop_reported), after the caller has acted.
			if (r->kind == source::PROCESS)
				r->reported = true;
		}
		for (registration &r : used_slots()) {
			if (r.kind == source::SIGNAL && r.queue == kq && r.arrived && out < nevents) {
				fill_event(&events[out++], &r);
				r.arrived = false;
			}
		}
		for (registration &r : used_slots())
			if (r.kind == source::ALWAYS_READY && r.queue == kq && out < nevents)
				fill_event(&events[out++], &r);
		// A blocking wait returns only with events; a wakeup that turned out to carry
		// none (a signal already drained) waits again.
		if (out > 0 || ms >= 0)
			return out;
	}
}

} // namespace

extern "C" int kqueue(void)
{
	int slot = -1;
	for (int i = 0; i < MAX_QUEUES && slot == -1; i++)
		if (queues[i] == -1)
			slot = i;
	if (slot == -1) {
		errno = EMFILE;
		return -1;
	}
	if (!fork_handler_installed) {
		if (pthread_atfork(nullptr, nullptr, drop_everything_in_child) != 0) {
			errno = ENOMEM;
			return -1;
		}
		fork_handler_installed = true;
	}
	int kq = epoll_create1(EPOLL_CLOEXEC);
	if (kq == -1)
		return -1;
	queues[slot] = kq;
	return kq;
}

extern "C" int kevent(int kq, const struct kevent *changes, int nchanges, struct kevent *events,
		      int nevents, const struct timespec *timeout)
{
	if (find_queue(kq) == -1) {
		errno = EBADF;
		return -1;
	}
	if (nchanges < 0 || nevents < 0 || (nchanges > 0 && changes == nullptr) ||
	    (nevents > 0 && events == nullptr)) {
		errno = EINVAL;
		return -1;
	}
	drop_reported(kq);
	for (int i = 0; i < nchanges; i++) {
		if (apply_change(kq, &changes[i]) == -1) {
			int saved = errno;
			(void)commit_signals(kq);
			errno = saved;
			return -1;
		}
	}
	if (commit_signals(kq) == -1)
		return -1;
	if (nevents == 0)
		return 0;
	return collect(kq, events, nevents, timeout);
}

extern "C" int mask_before_queues(sigset_t *mask)
{
	if (mask_saved) {
		*mask = mask_before_layer;
		return 0;
	}
	return sigprocmask(SIG_BLOCK, nullptr, mask);
}

extern "C" int close_queue(int kq)
{
	int slot = find_queue(kq);
	if (slot != -1) {
		for (registration &r : used_slots())
			if (r.kind != source::FREE && r.queue == kq)
				release(&r);
		// What arrived while the queue held its signals was the queue's: it must not act
		// once they are let through. What comes after the closing acts as it would have.
		if (signal_fds[slot] >= 0)
			drain_signals(kq, signal_fds[slot]);
		close_signal_fd(slot);
		queues[slot] = -1;
		if (!signals_registered())
			restore_signal_mask();
	}
	return close(kq);
}
