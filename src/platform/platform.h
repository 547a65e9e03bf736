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

// A process tree: a root process and every process descended from it since it was started or
// added, whatever group or session it moved to. Where the system can make a control group for
// it, the tree is that group and its kill is one atomic write; elsewhere the kill is a frozen
// sweep that stops the tree top-down along its parent links and then kills what it stopped.
// Every field is ours; a record is set up only by open_process_tree().
struct process_tree {
	int group_fd;  // directory of the tree's control group, -1 when the sweep alone is used
	int parent_fd; // directory of the control group it was made in, to take it away again
	int sweep;     // sweep from the root at the kill as well: the root could not be moved in
	int reaper;    // orphans of the tree come back to us, so the sweep starts from our children
	int killed;    // the control group has been killed and will empty by itself
	int root_pid;  // 0 when no root is held
	int root_fd;   // the root, pinned, -1 when none is
	char name[40]; // the control group's name in parent_fd
};

constexpr int TREE_REAPER = 1;

// Prepares an empty tree: a control group of its own under ours when one can be made, the
// sweep otherwise. With TREE_REAPER, which supervise mode uses, a sweep tree makes us the
// reaper of what the tree orphans. Only a tree whose record cannot be set up fails: -1 with
// errno.
extern "C" int open_process_tree(struct process_tree *tree, int flags);

// Called by a process about to execute the tree's command, for itself: afterwards all it starts
// is in the tree. Nothing but system calls, so a vfork child may call it. 0, or -1 with errno.
extern "C" int join_process_tree(const struct process_tree *tree);

// Makes the running process pid, which must still have started at start_sec/start_usec, the
// tree's root: it is pinned, and moved into the tree's control group. One root at a time; a
// process that cannot be moved leaves the tree to the sweep. 0, or -1 with ESRCH.
extern "C" int add_to_process_tree(struct process_tree *tree, int pid, uint64_t start_sec,
				   uint64_t start_usec);

// SIGKILL to every process of the tree, and no other; the root is let go. Returns once the
// signals are sent. 0, or -1 with errno when part of the tree could not be reached.
extern "C" int kill_process_tree(struct process_tree *tree);

// Lets go of the root, waits (bounded) until a killed tree has emptied and takes its control
// group away; a control group that does not empty gives its processes back to ours first.
extern "C" int close_process_tree(struct process_tree *tree);

// Reaps every ended child of ours but keep, which a reaper of a tree collects. 0 always.
extern "C" int reap_orphans(int keep);
