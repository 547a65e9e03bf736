// Processes are known by identity: a pid together with the start time the kernel reports for
// it and, where the system has one, an id it never hands out twice, so that a pid given to a
// new process is never taken for the old one. A process that may have to be killed is held
// from the moment it is known: every kill goes through the hold, which reaches that process
// or nothing.
#pragma once

#include <stdint.h>

namespace pw {

struct process_identity {
	int32_t pid;
	uint64_t start_sec;
	uint64_t start_usec;
	uint64_t unique_id; // 0 where the system has none
};

struct held_process {
	process_identity identity;
	int hold;    // -1 when nothing is held
	bool exited; // its exit was reported: only the group its pid names may still be signalled
};

constexpr held_process NOTHING_HELD = {{0, 0, 0, 0}, -1, false};

// Takes a hold on the process pid names, then reads its identity (and parent) through the
// hold. 0, or -1 with errno: ESRCH for a process that is gone or unreadable, EMFILE or ENFILE
// when there was no descriptor for the hold or the reading. On failure nothing is held and
// nothing is written.
[[nodiscard]] int hold_identity(int32_t pid, held_process *held, int32_t *parent);

// Reads the held process again: 0 with its current parent, or -1 with ESRCH once the pid no
// longer names it or its identity reads differently (EMFILE or ENFILE as above).
[[nodiscard]] int reread_identity(const held_process *held, int32_t *parent);

// Gives the hold back; the record stays readable but can no longer be killed.
void release_identity(held_process *held);

// A hold taken and given back around the reading. 0, or -1 with errno as hold_identity.
[[nodiscard]] int read_identity(int32_t pid, process_identity *identity, int32_t *parent);

// Equal pids and start times, and equal unique ids where both have one.
bool same_identity(const process_identity *a, const process_identity *b);

// True when a started no later than b: a may be b's owner or parent. Unique ids grow with
// each new process, so where both have one they decide; start times otherwise.
bool not_younger_than(const process_identity *a, const process_identity *b);

// SIGKILL through the hold: the group its pid names first when group is set, then the process
// unless its exit was reported. Null or nothing held: nothing.
void kill_identity(const held_process *held, int group);

// sig (a gentle one: SIGTERM) through the hold as kill_identity sends SIGKILL, without giving
// up the processor, and to the process once: alone only where it has left its group.
void signal_identity(const held_process *held, int group, int sig);

// Whether the group still has a member that has not ended. Asked only while a member or its
// unreaped leader keeps the number, or after a hold's exit: a number passed on since can only
// make a wait longer, never send a signal, which goes through the hold.
bool group_alive(int32_t group);

// The guarded process's group, then the process unless its exit was reported.
void kill_guarded_group(const held_process *held);

// The group the held pid names, alone: what a tracked process leaves behind.
void kill_held_group(const held_process *held);

// SIGKILL to the group and the process of a child not yet reaped: its pid cannot have passed
// to anyone else, so no test is needed.
void kill_unreaped_child_group(int32_t pid);
void signal_unreaped_child_group(int32_t pid, int sig);

// The record of one signal sent: target ("process", "group", "tree"), pid, signal, how it was
// sent, and errno when it failed (0 when it did not).
void log_signal(const char *target, int32_t pid, int sig, const char *via, int error);

// For a process whose run has ended with its kills and whom nobody waits for: what it still
// does (closing, reaping, exiting) comes after the killed's end and after whoever waits on it.
void give_way();

} // namespace pw
