// Process trees for race tests: a mode's entry point run in a forked process whose standard
// streams, result, kill() calls and process-record reads come back to the test; an owner that
// stays until the test ends and can be made to exit, or to exit and be reaped, from inside a
// run; a controller that forks children on request; and a private pid namespace with a /proc
// of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "namespace.h"
#include "scripted_records.h"
#include "support.h"

namespace race {

// Every kill() made in a process where this is set (and in the children it forks) is written
// to fd as "PID SIG\n" before it is sent.
void log_kills_to(int fd);

[[noreturn]] void sleep_forever();

struct kill_call {
	pid_t pid;
	int sig;
	bool operator==(const kill_call &) const = default;
};

struct run_output {
	int status = -1;            // what the body returned; -1 when nothing came within the limit
	bool children_left = false; // the body returned with a child it had not reaped
	std::string err;
	std::string out;
	std::vector<kill_call> kills;
	std::vector<scripted::read_entry> reads; // the run's process-record reads, in order
	std::string describe() const;
};

// An owner process for a run. Its parent, a reaper, reaps it only when asked, so that from
// inside the run (a record-read hook) the owner can be made to exit and then either stay a
// zombie or be reaped, which frees its pid. in_owner runs in the owner before it sleeps
// (it forks the run's process, or a controller). The reaper and the owner close the
// descriptors in test_side; the owner closes those in child_side once in_owner is done.
class owner_tree {
public:
	owner_tree(const std::function<void()> &in_owner, std::vector<int> test_side = {},
		   std::vector<int> child_side = {});
	~owner_tree();
	owner_tree(const owner_tree &) = delete;
	owner_tree &operator=(const owner_tree &) = delete;
	pid_t owner() const { return owner_; }
	// What in_owner sent with owner_tree::tell(), in order (bounded read).
	pid_t heard();
	static void tell(pid_t pid);

private:
	pid_t reaper_ = -1;
	pid_t owner_ = -1;
	int hello_ = -1;
	pwtest::process_guard guard_;
};

// Inside a run under an owner_tree: SIGKILL to the owner, then wait until it has exited; with
// reap, also until its parent has reaped it, so that its pid is free.
void kill_owner(bool reap);

enum class launch { direct, under_owner };

// body runs in a forked process, a child of the test or of a fresh owner, with standard input,
// output and error on pipes, and its kill() calls and record reads logged. The script of
// scripted:: as set before the start holds in the run (it is inherited across fork); the body
// may add rules of its own before it calls into the program.
class mode_run {
public:
	explicit mode_run(std::function<int()> body, launch how = launch::direct);
	~mode_run();
	mode_run(const mode_run &) = delete;
	mode_run &operator=(const mode_run &) = delete;

	pid_t pid() const { return pid_; }
	pid_t owner() const { return tree_ ? tree_->owner() : -1; }
	int input() const { return in_; }
	void close_input();
	// Reads up to n bytes of the body's standard output (bounded).
	std::string read_out(size_t n);
	// Reads one line of it, up to and with its newline (bounded).
	std::string read_line();
	run_output finish();
	void also_clean(pid_t p) { guard_.add(p); }

private:
	pid_t pid_ = -1;
	bool direct_ = true;
	std::unique_ptr<owner_tree> tree_;
	int in_ = -1, out_ = -1, err_ = -1, result_ = -1, kills_ = -1;
	std::string out_seen_;
	pwtest::process_guard guard_;
};

// A controller: a process that forks children on request. Each child leads a process group
// of its own with one more member, reports both pids and sleeps until killed.
struct family {
	pid_t leader = -1;
	pid_t member = -1;
};
class controller {
public:
	controller();
	~controller();
	controller(const controller &) = delete;
	controller &operator=(const controller &) = delete;
	// Runs in the process that is to be the controller's parent (an owner): forks it.
	void start() const;
	// Descriptors the controller's parent keeps and the test side keeps.
	std::vector<int> parent_side() const { return {request_[0], reply_[1]}; }
	std::vector<int> test_side() const { return {request_[1], reply_[0]}; }
	pid_t pid(); // the controller's pid, as it reported it
	family spawn_child();

private:
	int request_[2] = {-1, -1};
	int reply_[2] = {-1, -1};
	pid_t pid_ = -1;
};

} // namespace race
