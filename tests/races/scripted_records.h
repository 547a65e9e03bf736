// A process-record source for tests, linked in place of the real one. Each read of a pid is
// counted (per pid, from 1, in the process that makes it, and inherited across fork); a read
// with rules attached answers as they say, applied in the order they were added, and every
// other read passes through to the kernel's own record of the process (or to a source the test
// installs). A rule may also run a hook just before the read or just after its answer is made,
// which is how a test makes a real process exit, or its pid pass to another, at an exact point
// of the program's sequence of reads.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace scripted {

struct record {
	uint32_t ppid = 0;
	uint64_t start_sec = 0;
	uint64_t start_usec = 0;
};

enum class answer {
	truth,        // the record as the source gives it now
	unreadable,   // the read fails, as for a process that is gone
	start_moved,  // the true record with a start time one second later: another process
	parent_is,    // the true record with another parent pid
	start_is,     // the true record with the start time given in the rule
	as_first,     // the source's record as it was at the first read of this pid (stale)
	short_record, // the read returns fewer bytes than the record holds
};

// The answer's name as written above, for a trace that names a row.
const char *name_of(answer what);

// Any pid: the rule counts reads of every pid together.
constexpr pid_t ANY_PID = 0;

struct rule {
	pid_t pid = ANY_PID;
	int nth = 1; // which read of pid, from 1
	answer what = answer::truth;
	uint32_t parent = 0;          // for parent_is
	uint64_t start_sec = 0;       // for start_is
	uint64_t start_usec = 0;      // for start_is
	std::function<void()> before; // runs just before the read, may be empty
	std::function<void()> after;  // runs once the answer is made, before it is returned
	int error = ESRCH;            // for unreadable: the errno of the failed read
};

struct read_entry {
	pid_t pid;
	int nth;
	bool ok;
	record seen;
	pid_t reader; // the process that read: a child may share this trace's memory
};

// Forgets rules, counts, trace and any installed source.
void reset();
void add(rule r);

void answer_at(pid_t pid, int nth, answer what);
// A read that fails with error; callers must treat every reason alike, so a test may pick one
// other than the usual ESRCH.
void unreadable_at(pid_t pid, int nth, int error = ESRCH);
void start_moved_at(pid_t pid, int nth);
void parent_at(pid_t pid, int nth, uint32_t parent);
void start_at(pid_t pid, int nth, uint64_t sec, uint64_t usec);
void stale_at(pid_t pid, int nth);
void before_read(pid_t pid, int nth, std::function<void()> hook);
void after_read(pid_t pid, int nth, std::function<void()> hook);

// Where reads without a rule come from. The default reads /proc/PID/stat (of the /proc mounted
// where the test runs). Returns false for a process that cannot be read.
using source = std::function<bool(pid_t pid, record *out)>;
void set_source(source s);
source current_source();

// Whether held reads report the kernel's unique id. Off (the default, and after reset()),
// identities compare by start time alone, as on a kernel without unique ids, so that a
// scripted start time decides.
void set_unique_ids(bool on);
bool unique_ids_enabled();
bool kernel_record(pid_t pid, record *out);

int reads_of(pid_t pid);
int total_reads();
const std::vector<read_entry> &trace();
std::string describe_trace();

} // namespace scripted
