/*
 * Builds a live process tree, drives it over pipes and tears it down. start forks the owner, which
 * forks the controller and reports its pid; start_monitor_for then executes the monitor with an
 * owner and a controller pid on its command line. Requests to the owner are single bytes, those to
 * the controller are lines, and text for the monitor goes through a 4096-byte pipe. Pids learned
 * on the way pass through track, so that the destructor can kill and reap them.
 */
#include "topology.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace watchtest {

namespace {

constexpr int CHANNEL_SIZE = 4096;
constexpr char NO_OP_LINE[] = "UNTRACK 2\n";

void close_fd(int *fd)
{
	if (*fd >= 0)
		close(*fd);
	*fd = -1;
}

// Everything above standard error except the descriptors named: a forked owner must not hold
// the test's ends of the pipes, or the monitor would never see end of input.
void close_all_but(int a, int b)
{
	// For 7 and 5 this closes 3 to 4, then 6, then 8 and up. The two conditions skip ranges that
	// would be empty, such as the one between neighbours 5 and 6.
	unsigned lo = static_cast<unsigned>(std::min(a, b));
	unsigned hi = static_cast<unsigned>(std::max(a, b));
	if (lo > 3)
		close_range(3, lo - 1, 0);
	if (hi > lo + 1)
		close_range(lo + 1, hi - 1, 0);
	close_range(hi + 1, ~0u, 0);
}

bool write_all(int fd, const std::string &text)
{
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

// Reports the controller's pid as a line, then obeys one-byte commands until 'x' or end of input.
// It leaves by _exit, so the forked copy of the test runs no exit handlers and flushes no
// inherited buffers.
[[noreturn]] void run_owner(int commands, int reports, pid_t controller)
{
	char line[32];
	int n = snprintf(line, sizeof line, "%d\n", static_cast<int>(controller));
	if (write(reports, line, static_cast<size_t>(n)) != n)
		_exit(1);
	for (;;) {
		char command = 0;
		ssize_t got = read(commands, &command, 1);
		if (got == -1 && errno == EINTR)
			continue;
		if (got <= 0 || command == 'x')
			_exit(0);
		if (command == 'r') {
			int status;
			// Blocks until the controller has ended, so the answering "r" means its pid has been
			// released.
			while (waitpid(controller, &status, 0) == -1 && errno == EINTR) {
			}
			if (write(reports, "r", 1) != 1)
				_exit(1);
		}
	}
}

} // namespace

bool read_line(int fd, std::string *line, pwtest::milliseconds limit)
{
	line->clear();
	auto deadline = std::chrono::steady_clock::now() + pwtest::scaled(limit);
	for (;;) {
		auto left = std::chrono::duration_cast<pwtest::milliseconds>(
			deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			return false;
		// One byte at a time, so that whatever follows the LF stays in the pipe for the next call.
		std::string c = pwtest::read_bounded(fd, 1, left);
		if (c.empty())
			return false;
		if (c[0] == '\n')
			return true;
		*line += c;
	}
}

int descriptor_count(pid_t pid)
{
	std::error_code error;
	std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error);
	if (error)
		return -1;
	int count = 0;
	for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
		if (error)
			return -1;
		count++;
	}
	return count;
}

bool become_subreaper()
{
	return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

pid_t topology::track(pid_t pid)
{
	// Lets callers pass values that name no single process of the tree, such as the grandchild 0
	// of a lone child; kill would take 0 or a negative number as a group.
	if (pid > 1) {
		guard_.add(pid);
		pids_.push_back(pid);
	}
	return pid;
}

bool topology::start()
{
	// Writing to a process that has ended must fail with EPIPE, which write_all turns into false,
	// instead of killing the test.
	signal(SIGPIPE, SIG_IGN);
	std::string helper = pwtest::helper_path("controller");
	int owner_in[2], owner_out[2], ctl_in[2], ctl_out[2];
	if (pipe2(owner_in, O_CLOEXEC) || pipe2(owner_out, O_CLOEXEC) || pipe2(ctl_in, O_CLOEXEC) ||
	    pipe2(ctl_out, O_CLOEXEC))
		return false;
	pid_t pid = fork();
	if (pid == -1)
		return false;
	if (pid == 0) {
		pid_t controller_pid = fork();
		if (controller_pid == 0) {
			dup2(ctl_in[0], 0);
			dup2(ctl_out[1], 1);
			close_range(3, ~0u, 0);
			execl(helper.c_str(), "controller", static_cast<char *>(nullptr));
			_exit(127);
		}
		// Must follow the inner fork: the controller takes its own pipe ends from descriptors that
		// this call closes.
		close_all_but(owner_in[0], owner_out[1]);
		if (controller_pid == -1)
			_exit(1);
		run_owner(owner_in[0], owner_out[1], controller_pid);
	}
	owner = track(pid);
	// While the test kept its copy of a write end, a dead owner or controller would not show as
	// end of file, and reads would wait out their limit.
	close(owner_in[0]);
	close(owner_out[1]);
	close(ctl_in[0]);
	close(ctl_out[1]);
	owner_commands_ = owner_in[1];
	owner_reports_ = owner_out[0];
	controller_commands_ = ctl_in[1];
	controller_reports_ = ctl_out[0];
	std::string line;
	// The controller is a grandchild of the test, so its pid is known only from the owner's first
	// line.
	if (!read_line(owner_reports_, &line))
		return false;
	controller = track(static_cast<pid_t>(std::stol(line)));
	return controller > 1;
}

bool topology::start_monitor(monitor_input input, bool reader_gone)
{
	return start_monitor_for(owner, controller, input, reader_gone);
}

bool topology::start_monitor_for(pid_t owner_pid, pid_t controller_pid, monitor_input input,
				 bool reader_gone)
{
	signal(SIGPIPE, SIG_IGN);
	std::string binary = pwtest::pidwarden_path();
	std::string owner_text = std::to_string(owner_pid);
	std::string controller_text = std::to_string(controller_pid);
	int in[2], out[2], err[2];
	if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
		return false;
	// The kernel rounds the capacity up to whole pages and returns what it set, so the start fails
	// where a page is larger than 4096 bytes.
	if (fcntl(in[1], F_SETPIPE_SZ, CHANNEL_SIZE) != CHANNEL_SIZE)
		return false;
	if (reader_gone)
		close_fd(&out[0]);
	int null_fd = -1;
	if (input == monitor_input::dev_null && (null_fd = open("/dev/null", O_RDONLY)) == -1)
		return false;
	// Made before the fork: the child only executes.
	std::vector<std::string> words = {"pidwarden"};
	words.insert(words.end(), monitor_options.begin(), monitor_options.end());
	words.insert(words.end(), {"--watch", owner_text, controller_text});
	std::vector<char *> argv;
	// argv points into the strings of words, which must not change from here to execv. With the
	// option --ack and pids 120 and 121 the program gets: pidwarden --ack --watch 120 121.
	for (auto &word : words)
		argv.push_back(word.data());
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid == -1)
		return false;
	if (pid == 0) {
		dup2(null_fd >= 0 ? null_fd : in[0], 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		close_range(3, ~0u, 0);
		// The filter comes after the descriptors are arranged, so that a refused call cannot break
		// dup2 or close_range above.
		if (!monitor_refusals.empty() && pwtest::install_syscall_filter(monitor_refusals) != 0)
			_exit(125);
		execv(binary.c_str(), argv.data());
		_exit(127);
	}
	monitor = track(pid);
	if (null_fd >= 0)
		close(null_fd);
	close(in[0]);
	close(out[1]);
	close(err[1]);
	monitor_in_ = in[1];
	monitor_out_ = out[0];
	monitor_err_ = err[0];
	return true;
}

std::string topology::monitor_output(std::source_location where)
{
	return monitor_out_ >= 0 ? pwtest::read_to_end(monitor_out_, pwtest::DEFAULT_LIMIT, where)
				 : std::string();
}

void topology::close_output()
{
	close_fd(&monitor_out_);
}

std::string topology::monitor_errors(std::source_location where)
{
	return monitor_err_ >= 0 ? pwtest::read_to_end(monitor_err_, pwtest::DEFAULT_LIMIT, where)
				 : std::string();
}

int topology::monitor_status()
{
	// A child can be waited for only once, so the first result is kept for later calls, even a -1.
	if (!monitor_reaped_) {
		monitor_status_ = pwtest::wait_exit(monitor);
		monitor_reaped_ = true;
	}
	return monitor_status_;
}

bool topology::write_input(const std::string &text)
{
	return monitor_in_ >= 0 && write_all(monitor_in_, text);
}

bool topology::send(const std::string &text)
{
	if (!write_input(text))
		return false;
	pollfd p{monitor_in_, POLLOUT, 0};
	int r;
	do
		r = poll(&p, 1, static_cast<int>(pwtest::scaled(pwtest::DEFAULT_LIMIT).count()));
	while (r == -1 && errno == EINTR);
	// A pipe that has lost its reader can report POLLOUT together with POLLERR, so writability
	// alone does not show that the text was read.
	return r == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

bool topology::send_confirmed(const std::string &text)
{
	return send(text) && send(NO_OP_LINE);
}

void topology::close_input()
{
	close_fd(&monitor_in_);
}

// Sends one line and takes one line back, which keeps commands and replies in step. A reply such
// as "812 813" fills pid and grandchild; one with fewer than two numbers gives false.
bool topology::ask_controller(const char *command, family *reply)
{
	if (!write_all(controller_commands_, std::string(command) + "\n"))
		return false;
	std::string line;
	if (!read_line(controller_reports_, &line))
		return false;
	std::istringstream fields(line);
	return static_cast<bool>(fields >> reply->pid >> reply->grandchild);
}

bool topology::spawn(family *child, bool lone)
{
	if (!ask_controller(lone ? "lone" : "spawn", child))
		return false;
	track(child->grandchild);
	track(child->pid);
	return child->pid > 1;
}

bool topology::spawn_deaf(family *child)
{
	if (!ask_controller("deaf", child))
		return false;
	track(child->grandchild);
	track(child->pid);
	return child->pid > 1;
}

bool topology::spawn_member(family *child)
{
	if (!ask_controller("member", child))
		return false;
	track(child->pid);
	return child->pid > 1;
}

bool topology::controller_leads_group()
{
	family reply;
	return ask_controller("lead", &reply) && reply.pid == controller;
}

bool topology::controller_exit()
{
	return write_all(controller_commands_, "exit\n");
}

// The controller must already be ending, for instance after controller_exit: the owner sits in
// waitpid until then, answers nothing and takes no other command.
bool topology::owner_reaps_controller()
{
	if (!write_all(owner_commands_, "r"))
		return false;
	return pwtest::read_bounded(owner_reports_, 1) == "r";
}

bool topology::owner_exit()
{
	if (!write_all(owner_commands_, "x"))
		return false;
	return pwtest::wait_exit(owner) == 0;
}

void topology::reap(pid_t pid)
{
	if (pwtest::wait_gone(pid))
		waitpid(pid, nullptr, WNOHANG);
}

topology::~topology()
{
	close_fd(&monitor_in_);
	guard_.kill_all();
	// Processes whose parents died came back to this one (a subreaper); once every process
	// of the tree has ended, all such reparenting is done and they can be reaped.
	for (pid_t pid : pids_)
		pwtest::wait_gone(pid, pwtest::milliseconds(2000));
	// WNOHANG keeps a process that outlived the wait from blocking the destructor; for a pid
	// reaped earlier, as by monitor_status, the call merely fails.
	for (pid_t pid : pids_)
		waitpid(pid, nullptr, WNOHANG);
	close_fd(&monitor_out_);
	close_fd(&monitor_err_);
	close_fd(&owner_commands_);
	close_fd(&owner_reports_);
	close_fd(&controller_commands_);
	close_fd(&controller_reports_);
}

} // namespace watchtest
