// The kernel interfaces the core is written against: the kqueue event queue and the
// proc_pidinfo process record. Where the system has them its own headers are used; elsewhere
// this header declares the subset the core uses and src/platform/linux/ supplies it.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#if defined(PW_HAVE_KQUEUE)
#include <sys/types.h>
#include <sys/event.h>
#include <sys/time.h>
#else
struct kevent {
	uintptr_t ident;
	int16_t filter;
	uint16_t flags;
	uint32_t fflags;
	intptr_t data;
	void *udata;
};

constexpr int16_t EVFILT_READ = -1;
constexpr int16_t EVFILT_PROC = -5;
constexpr int16_t EVFILT_SIGNAL = -6;

constexpr uint16_t EV_ADD = 0x0001;
constexpr uint16_t EV_ENABLE = 0x0004;
constexpr uint16_t EV_CLEAR = 0x0020;

constexpr uint32_t NOTE_EXIT = 0x80000000u;

extern "C" int kqueue(void);
extern "C" int kevent(int kq, const struct kevent *changes, int nchanges, struct kevent *events,
		      int nevents, const struct timespec *timeout);
#endif

// Whether SIGIO ends a process by default: it does here, while the BSDs ignore it.
#if defined(PW_HAVE_KQUEUE)
constexpr bool SIGIO_ENDS_BY_DEFAULT = false;
#else
constexpr bool SIGIO_ENDS_BY_DEFAULT = true;
#endif

#if defined(PW_HAVE_LIBPROC)
#include <libproc.h>
#include <sys/proc_info.h>
#else
// Only the three fields the core reads are filled; the rest keeps the record at the size
// callers check a successful read against.
struct proc_bsdinfo {
	uint32_t pbi_pid;
	uint32_t pbi_ppid;
	uint64_t pbi_start_tvsec;
	uint64_t pbi_start_tvusec;
	unsigned char pbi_unused[112];
};
static_assert(sizeof(struct proc_bsdinfo) == 136, "process record must be 136 bytes");

constexpr int PROC_PIDTBSDINFO = 3;

extern "C" int proc_pidinfo(int pid, int flavor, uint64_t arg, void *buffer, int buffersize);
#endif

// Closing a queue ends all its registrations. The system's queue needs nothing more than
// close(); an emulated one also releases what it opened for each registration.
extern "C" int close_queue(int kq);

// The signal mask the process had before its queues changed it, for a child made by vfork,
// which the queue's own handling of fork never sees. A kqueue changes no mask, so where the
// system has one this is the current mask. 0, or -1 with errno.
extern "C" int mask_before_queues(sigset_t *mask);

// The identity-tested kill: signal pid (its process group first when group is set) only if
// the process under pid still started at start_sec/start_usec. Returns 0 when the test passed
// and the signals were sent, -1 with ESRCH when the process is gone or is another one. Where
// the system can pin a process first, no other process can take the signal in between.
extern "C" int signal_if_started_at(int pid, uint64_t start_sec, uint64_t start_usec, int group);

// In a child about to execute a command: the command is sent SIGKILL when its parent, which
// must be expected_parent, ends; a parent that has already ended ends the child at once (it
// returns -1 with ESRCH, and the caller exits). Where the system has no such signal this does
// nothing and returns 0. The signal reaches the command alone, and the system clears it when
// the command executes a set-user-ID or set-group-ID program.
extern "C" int die_with_parent(pid_t expected_parent);
