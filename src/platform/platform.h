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
constexpr uint16_t EV_DELETE = 0x0002;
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

// Whether a signal registered on a queue is kept from its action until the queue reports it.
// The emulated queue blocks it; a kqueue only records it beside the action, which must then be
// to ignore it.
#if defined(PW_HAVE_KQUEUE)
constexpr bool QUEUE_HOLDS_SIGNALS = false;
#else
constexpr bool QUEUE_HOLDS_SIGNALS = true;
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

// A process's id that is never handed out again while the system runs, 0 where there is none.
// Only p_uniqueid is filled; the record keeps the size callers check a read against.
struct proc_uniqidentifierinfo {
	uint8_t p_uuid[16];
	uint64_t p_uniqueid;
	uint64_t p_puniqueid;
	unsigned char p_unused[24];
};
static_assert(sizeof(struct proc_uniqidentifierinfo) == 56, "unique id record must be 56 bytes");

constexpr int PROC_PIDTBSDINFO = 3;
constexpr int PROC_PIDUNIQIDENTIFIERINFO = 17;

extern "C" int proc_pidinfo(int pid, int flavor, uint64_t arg, void *buffer, int buffersize);
#endif

// Holding a process. A hold names the process that its pid named when the hold was taken, and
// no other, for as long as it is open. Where the system can pin a process, a signal sent
// through a hold reaches that process, or the group whose id is that process's pid, or nothing;
// where it cannot, the hold is the pid itself and every signal through it is preceded by a
// reading of the expected record.
//
// hold_process: a hold (>= 0), or -1 with errno (ESRCH for no such process, or why no hold
// could be had, such as EMFILE). release_hold: 0, or -1 with errno.
extern "C" int hold_process(int pid);
extern "C" int release_hold(int hold);

// proc_pidinfo() for the held process: the same record, or 0 with ESRCH when pid no longer
// names the process the hold was taken on, so that a record never mixes two processes.
extern "C" int proc_pidinfo_held(int hold, int pid, int flavor, uint64_t arg, void *buffer,
				 int buffersize);

constexpr int SIGNAL_PROCESS = 1;
constexpr int SIGNAL_GROUP = 2;

// The expected record of a held process, for systems that must read it again before a signal.
struct held_record {
	int pid;
	uint64_t start_sec;
	uint64_t start_usec;
	uint64_t unique_id;
};

// The signal sig through the hold: to the group whose id is the held process's pid when
// SIGNAL_GROUP is in targets (first), then to the process when SIGNAL_PROCESS is. Signal 0
// only tells whether a target is still there. 0 when every signal asked for was sent; -1 with
// ESRCH when a target was gone, with errno of the kernel otherwise. Opens nothing and reads no
// record where the system can pin a process.
extern "C" int signal_held(int hold, const struct held_record *expected, int targets, int sig);

// What a hold is on this system, in one word, for the record of what was signalled how.
#if defined(PW_HAVE_KQUEUE)
constexpr char HOLD_MECHANISM[] = "pid";
#else
constexpr char HOLD_MECHANISM[] = "pidfd";
#endif

// Closing a queue ends all its registrations. The system's queue needs nothing more than
// close(); an emulated one also releases what it opened for each registration.
extern "C" int close_queue(int kq);

// The signal mask the process had before its queues changed it, for a child made by vfork,
// which the queue's own handling of fork never sees. A kqueue changes no mask, so where the
// system has one this is the current mask. 0, or -1 with errno.
extern "C" int mask_before_queues(sigset_t *mask);

// In a child about to execute a command: the command is sent SIGKILL when its parent, which
// must be expected_parent, ends; a parent that has already ended ends the child at once (it
// returns -1 with ESRCH, and the caller exits). Where the system has no such signal this does
// nothing and returns 0. The signal reaches the command alone, and the system clears it when
// the command executes a set-user-ID or set-group-ID program.
extern "C" int die_with_parent(pid_t expected_parent);

// Starts a child that runs body(arg) and exits with what it returns, for a parent that executes
// a program right after: the child shares our memory where the system allows it, so that
// nothing is copied for a parent about to throw its memory away, and keeps it once we have
// executed. The child runs on a stack of its own and never returns into our frames; while both
// share memory the caller keeps them from running C library code side by side. Otherwise the
// child has a copy, as after fork(). Its pid, or -1 with errno. One such child per process.
extern "C" pid_t start_sharing_memory(int (*body)(void *), void *arg);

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
	int root_fd;   // our own hold on the root, -1 when none is held
	int incomplete; // a kill could not hold all it found: some of the tree may be left
	uint64_t mark;  // where the system orders processes by age: the youngest outside the tree
	struct held_record root; // pid 0 when no root is held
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

// Makes the held process, expected as recorded, the tree's root: the tree takes a hold of its
// own on it and moves it into the tree's control group. What the root started before this call
// is no part of the tree, unless the root is a child of ours (then the tree is all it started). One root at a time; a process that
// cannot be moved leaves the tree to the sweep. 0, or -1 with ESRCH when the hold no longer
// names a live process, or with errno when no hold of our own could be had.
extern "C" int add_to_process_tree(struct process_tree *tree, int hold,
				   const struct held_record *expected);

// SIGKILL to every process of the tree, and no other; the root is let go. Returns once the
// signals are sent. 0, or -1 with errno when part of the tree could not be reached, which also
// sets incomplete.
extern "C" int kill_process_tree(struct process_tree *tree);

// sig (not SIGKILL) to every process of the tree, and no other; the root stays held, for the
// kill that follows. Through the control group, frozen meanwhile, each member is pinned and
// checked to be still in it before the signal; the sweep stops the tree as for a kill, signals
// what it collected, then continues it, so that a stopped process can act on the signal, and
// keeps it pinned, so that the kill reaches what the signal orphaned. 0 with *reached set to the
// number of processes signalled, or -1 with errno when part of the tree could not be reached.
extern "C" int signal_process_tree(struct process_tree *tree, int sig, int *reached);

// The processes of the tree's control group that have not ended, as group_members() counts and
// names them; 0 for a tree that is swept, whose root the caller watches itself.
extern "C" int process_tree_members(const struct process_tree *tree, int *pids, int room);

// Whether anything of the tree is still alive: 1 or 0. Through the control group, its own
// record of being populated; for the sweep, the root, and as reaper any live child of ours
// other than it, since that is all a sweep could reach.
extern "C" int process_tree_populated(const struct process_tree *tree);

// How many members of the process group have not ended, with the pids of the first room of
// them in pids. A group leader that has ended but is not yet reaped is no member here, where a
// null signal would still reach it. Where members cannot be named, 1 or 0 and none named.
extern "C" int group_members(int group, int *pids, int room);

// Lets go of the root, waits (bounded) until a killed tree has emptied and takes its control
// group away; a control group that does not empty gives its processes back to ours first.
extern "C" int close_process_tree(struct process_tree *tree);

// Reaps every ended child of ours but keep, which a reaper of a tree collects. 0 always.
extern "C" int reap_orphans(int keep);
