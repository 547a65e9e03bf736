// The process tree a watch monitor guards, built from real processes: an owner (a fork of the
// test), its direct child the controller (tests/helpers/controller.c), children of the
// controller that lead their own groups with a grandchild inside, and the monitor itself, a
// child of the test with pipes the test holds. Everything reports through return values, so
// the same tree can be built inside a forked process (a private pid namespace) where no test
// assertion can be made.
#pragma once

#include "support.h"
#include "syscall_filter.h"

#include <source_location>
#include <string>
#include <vector>

#include <sys/types.h>

namespace watchtest {

// A child of the controller: it leads its own process group; grandchild (0 for none) is in it.
struct family {
	pid_t pid = -1;
	pid_t grandchild = 0;
};

enum class monitor_input { pipe, dev_null };

class topology {
public:
	topology() = default;
	topology(const topology &) = delete;
	topology &operator=(const topology &) = delete;
	// Kills and reaps every process of the tree and closes every descriptor.
	~topology();

	// Forks the owner, which starts the controller as its direct child.
	bool start();

	// Starts the monitor for (owner_pid, controller_pid); by default the tree's own pair.
	// With reader_gone, standard output is a pipe whose read end is already closed.
	bool start_monitor(monitor_input input = monitor_input::pipe, bool reader_gone = false);
	bool start_monitor_for(pid_t owner_pid, pid_t controller_pid,
			       monitor_input input = monitor_input::pipe, bool reader_gone = false);

	// Standard output of the monitor up to end of file; a test fails where this was called if
	// the end does not come within the limit.
	std::string monitor_output(std::source_location where = std::source_location::current());
	// The read end of the monitor's standard output, for tests of the answers (--ack).
	int output_fd() const { return monitor_out_; }
	// Stops reading the monitor's standard output: its read end is closed.
	void close_output();
	// Standard error of the monitor up to end of file (read once the monitor has ended).
	std::string monitor_errors(std::source_location where = std::source_location::current());
	// Exit status of the monitor (code or 128 + signal), -1 when it did not end in time.
	int monitor_status();

	// Writes text to the control channel and returns once the monitor has read all of it:
	// the channel holds one page, so the writer sees it writable again only when it is empty.
	// False if the monitor is gone or did not read in time.
	bool send(const std::string &text);
	// send, then a line that changes nothing: the monitor reads it only after it has carried
	// out everything before it, so on true the text has taken effect.
	bool send_confirmed(const std::string &text);
	// Writes without waiting: for a last line after which the monitor ends.
	bool write_input(const std::string &text);
	void close_input();

	// A new child of the controller, with a grandchild in its group unless lone.
	bool spawn(family *child, bool lone = false);
	// A new child of the controller with a grandchild in its group, both ignoring SIGTERM.
	bool spawn_deaf(family *child);
	// A new child of the controller that stays in the controller's process group.
	bool spawn_member(family *child);
	// The controller leads a process group of its own from now on.
	bool controller_leads_group();
	// The controller exits.
	bool controller_exit();
	// The owner reaps its exited controller, so that the controller's pid is free.
	bool owner_reaps_controller();
	// The owner exits; it is reaped by the test.
	bool owner_exit();

	// Reaps a process that was reparented to this one, once it has ended.
	void reap(pid_t pid);

	pid_t owner = -1;
	pid_t controller = -1;
	pid_t monitor = -1;
	// Installed in the monitor's process before it executes the program: features of the
	// kernel the monitor is to find missing. Its exit status is 125 when they could not be
	// taken away.
	std::vector<pwtest::syscall_rule> monitor_refusals;
	// Words given to the program before --watch (--tree, --grace SECONDS, --log PATH, --ack).
	std::vector<std::string> monitor_options;

private:
	pid_t track(pid_t pid);
	bool ask_controller(const char *command, family *reply);

	pwtest::process_guard guard_;
	std::vector<pid_t> pids_;
	int owner_commands_ = -1;
	int owner_reports_ = -1;
	int controller_commands_ = -1;
	int controller_reports_ = -1;
	int monitor_in_ = -1;
	int monitor_out_ = -1;
	int monitor_err_ = -1;
	bool monitor_reaped_ = false;
	int monitor_status_ = -1;
};

// Reads one line (without its LF) within the limit; false at end of file or timeout.
bool read_line(int fd, std::string *line, pwtest::milliseconds limit = pwtest::DEFAULT_LIMIT);

using pwtest::untouched;

// Number of open descriptors of a process (entries of its descriptor table), -1 if unreadable.
int descriptor_count(pid_t pid);

// Makes this process the reaper of orphans of its descendants, so that processes whose
// parents die in a test come back to it and can be reaped.
bool become_subreaper();

} // namespace watchtest
