// What every end-to-end test needs: the binary's path, bounded waits, processes that are
// always cleaned up, and the output of a run.
#pragma once

#include <chrono>
#include <functional>
#include <source_location>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pwtest {

using std::chrono::milliseconds;

constexpr milliseconds DEFAULT_LIMIT{10000};

// Every bounded wait below gives its limit times this: 1 on a machine whose run queue fits its
// processors, up to 8 when the queue is 8 times longer. A limit chosen on a quiet machine then
// still holds on a busy one, and a real hang still fails.
double machine_slowness();
milliseconds scaled(milliseconds limit);

std::string pidwarden_path();
// A helper program built beside the tests (tests/helpers/NAME.c).
std::string helper_path(const std::string &name);

struct run_result {
	int status = -1; // exit status (code, or 128 + signal), -1 when the limit ran out
	std::string out;
	std::string err;
};

// Runs argv to its end with stdin_data on standard input, bounded by limit (killed after it,
// and the test fails where run was called: the output did not reach its end in time).
run_result run(const std::vector<std::string> &argv, const std::string &stdin_data = "",
	       milliseconds limit = DEFAULT_LIMIT,
	       std::source_location where = std::source_location::current());
run_result run_pidwarden(const std::vector<std::string> &args, const std::string &stdin_data = "",
			 milliseconds limit = DEFAULT_LIMIT,
			 std::source_location where = std::source_location::current());

// Waits for a child of ours; returns its exit status (code or 128 + signal), or -1 when the
// limit ran out (the child is then killed and reaped).
int wait_exit(pid_t pid, milliseconds limit = DEFAULT_LIMIT);
// The same wait, returning the raw wait status (or -1), for tests that tell an exit from a
// signal themselves.
int wait_raw(pid_t pid, milliseconds limit = DEFAULT_LIMIT);

// Waits, through a pidfd, until any process (not only a child) has exited. True if it did.
bool wait_gone(pid_t pid, milliseconds limit = DEFAULT_LIMIT);
bool alive(pid_t pid); // exists and is not a zombie

// Bounded readers. Each returns what came; if its limit runs out first, the test fails where
// the reader was called, with a message naming what did not arrive and what came so far.
// (In a forked copy of the test the failure is printed there, and the caller must still report
// the short result.)
//
// Up to want bytes from fd, fewer only at end of file.
std::string read_bounded(int fd, size_t want, milliseconds limit = DEFAULT_LIMIT,
			 std::source_location where = std::source_location::current());
// Everything up to end of file.
std::string read_to_end(int fd, milliseconds limit = DEFAULT_LIMIT,
			std::source_location where = std::source_location::current());
// A file of /proc whole, or what was read of it before it went away: a process may end, or be
// reaped, between the opening and the reading, which then fails with ESRCH. "" when it was
// gone already.
std::string read_proc(const std::string &path);
// One line from fd without its newline, read a byte at a time so that nothing after it is
// taken; what came before end of file, if that comes first.
std::string read_line(int fd, milliseconds limit = DEFAULT_LIMIT,
		      std::source_location where = std::source_location::current());

// Every pid added is sent SIGKILL (and its group, when it leads one) and reaped if it is ours,
// when the guard goes out of scope: no test leaves a process behind.
class process_guard {
public:
	process_guard() = default;
	process_guard(const process_guard &) = delete;
	process_guard &operator=(const process_guard &) = delete;
	~process_guard();
	pid_t add(pid_t pid);
	void kill_all();

private:
	std::vector<pid_t> pids_;
};

// Fields of /proc/PID/stat: parent pid and process group; -1 when unreadable.
pid_t parent_of(pid_t pid);
pid_t group_of(pid_t pid);
// Field 22 of /proc/PID/stat: the start time in clock ticks since boot; -1 when unreadable.
long long start_ticks(pid_t pid);

// True while a process lives and no SIGKILL has reached it: none pending and it is not
// exiting. A kill is visible here as soon as kill() has returned, before the process is gone,
// so a check made right after a program's exit cannot miss a kill the program made.
bool untouched(pid_t pid);

// Runs a program as the child of a child of ours, which stands for its owner or its controller:
// that child makes argv (so that argv can name the child's own pid), forks, runs prepare in the
// program's process (false: it exits with 99), executes argv there with standard input on
// /dev/null and nothing open above 2, waits for it and exits with its status. The result holds
// the program's output and the child's status, -1 when the limit ran out.
run_result run_under_child(const std::function<std::vector<std::string>()> &argv,
			   const std::function<bool()> &prepare, milliseconds limit = DEFAULT_LIMIT);

} // namespace pwtest
