// A watch monitor that handles 10,000 TRACK/UNTRACK/exit cycles (1,000 in the suite's short
// form; PW_STEADY_CYCLES overrides) ends with the descriptors it
// had once armed, and its resident memory does not grow past the page-granular noise of a
// warmed-up process. Half the cycles track a child and untrack it (the monitor kills its group);
// the other half track a child that then ends on its own (the monitor kills what it left in its
// group). The controller keeps every ended child as a zombie until the test has seen the
// monitor act, so each cycle is tracked whichever comes first, the line or the exit.
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

#ifndef PW_STEADY_CYCLES
#define PW_STEADY_CYCLES 1000
#endif

constexpr int WARM_UP = 300;
constexpr long RSS_SLACK_KB = 64;

// Lines from a descriptor, each read bounded.
class line_reader {
public:
	explicit line_reader(int fd) : fd_(fd) {}
	std::string next(std::chrono::milliseconds limit = pwtest::DEFAULT_LIMIT)
	{
		auto deadline = std::chrono::steady_clock::now() + pwtest::scaled(limit);
		for (;;) {
			auto end = buffer_.find('\n');
			if (end != std::string::npos) {
				std::string line = buffer_.substr(0, end);
				buffer_.erase(0, end + 1);
				return line;
			}
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				deadline - std::chrono::steady_clock::now());
			pollfd p{fd_, POLLIN, 0};
			if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
				return "";
			char chunk[256];
			ssize_t n = read(fd_, chunk, sizeof chunk);
			if (n <= 0)
				return "";
			buffer_.append(chunk, static_cast<size_t>(n));
		}
	}

private:
	int fd_;
	std::string buffer_;
};

std::vector<std::string> open_descriptors(pid_t pid)
{
	std::vector<std::string> fds;
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return fds;
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		char target[256] = {};
		std::string path = dir + "/" + e->d_name;
		ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
		fds.push_back(std::string(e->d_name) + " -> " +
			      (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
	}
	closedir(d);
	std::sort(fds.begin(), fds.end());
	return fds;
}

long resident_kb(pid_t pid)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(status, line))
		if (line.rfind("VmRSS:", 0) == 0)
			return std::stol(line.substr(6));
	return -1;
}

std::string joined(const std::vector<std::string> &v)
{
	std::string out;
	for (const std::string &s : v)
		out += "  " + s + "\n";
	return out;
}

pid_t start(const std::vector<std::string> &argv, int in, int out, int err)
{
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in, 0);
		dup2(out, 1);
		if (err >= 0)
			dup2(err, 2);
		std::vector<char *> args;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	return pid;
}

bool send(int fd, const std::string &text)
{
	return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Sends a line that changes nothing and waits until the monitor has taken it from the pipe:
// it reads input only between batches of events, so everything it did for earlier events is
// then done, the hold it gives back after a group kill included.
bool monitor_caught_up(int fd)
{
	if (!send(fd, "UNTRACK 2\n"))
		return false;
	auto deadline = std::chrono::steady_clock::now() + pwtest::scaled(pwtest::DEFAULT_LIMIT);
	int queued = 1;
	while (ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		usleep(1000);
	}
	return queued == 0;
}

TEST(Steady, TrackingCyclesLeaveDescriptorsAndMemoryAsArmed)
{
	const char *override = getenv("PW_STEADY_CYCLES");
	const int CYCLES = override != nullptr ? atoi(override) : PW_STEADY_CYCLES;
	ASSERT_GT(CYCLES, WARM_UP);
	signal(SIGPIPE, SIG_IGN);
	pwtest::process_guard guard;
	int to_controller[2], from_controller[2], to_monitor[2], from_monitor[2], monitor_err[2];
	for (int *p : {to_controller, from_controller, to_monitor, from_monitor, monitor_err})
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);

	// The test is the owner; the controller is its direct child.
	pid_t controller = guard.add(start({pwtest::helper_path("spawner")}, to_controller[0],
					   from_controller[1], -1));
	pid_t monitor = guard.add(start({pwtest::pidwarden_path(), "--watch",
					 std::to_string(getpid()), std::to_string(controller)},
					to_monitor[0], from_monitor[1], monitor_err[1]));
	for (int fd : {to_controller[0], from_controller[1], to_monitor[0], from_monitor[1],
		       monitor_err[1]})
		close(fd);
	ASSERT_EQ(pwtest::read_bounded(from_monitor[0], 6), "READY\n");
	// The monitor closes its standard output once the token is out.
	ASSERT_EQ(pwtest::read_to_end(from_monitor[0], 5s), "");

	std::vector<std::string> armed = open_descriptors(monitor);
	ASSERT_FALSE(armed.empty());
	line_reader replies(from_controller[0]);
	long warm_kb = -1;
	for (int cycle = 0; cycle < CYCLES; cycle++) {
		if (cycle == WARM_UP)
			warm_kb = resident_kb(monitor);
		ASSERT_TRUE(send(to_controller[1], "s"));
		std::istringstream reply(replies.next());
		pid_t child = -1, member = -1;
		reply >> child >> member;
		ASSERT_GT(member, 1) << "cycle " << cycle;
		std::string track = "TRACK " + std::to_string(child) + "\n";
		if (cycle % 2 == 0) {
			ASSERT_TRUE(send(to_monitor[1], track + "UN" + track));
			ASSERT_TRUE(pwtest::wait_gone(child)) << "cycle " << cycle << ": not untracked";
		} else {
			ASSERT_TRUE(send(to_monitor[1], track));
			kill(child, SIGKILL);
		}
		// Either way the monitor kills the child's group: the member's end says it acted.
		ASSERT_TRUE(pwtest::wait_gone(member)) << "cycle " << cycle << ": group not killed";
		ASSERT_TRUE(send(to_controller[1], "r"));
		ASSERT_EQ(replies.next(), "r");
	}
	ASSERT_TRUE(pwtest::alive(monitor));
	ASSERT_TRUE(monitor_caught_up(to_monitor[1])) << "the monitor stopped reading its input";
	std::vector<std::string> after = open_descriptors(monitor);
	long after_kb = resident_kb(monitor);
	EXPECT_EQ(after.size(), armed.size()) << "armed:\n" << joined(armed) << "after:\n"
					      << joined(after);
	EXPECT_LE(after_kb, warm_kb + RSS_SLACK_KB)
		<< "resident memory grew from " << warm_kb << " kB to " << after_kb << " kB";
	std::printf("monitor after arming: %zu descriptors; after %d cycles: %zu; resident memory "
		    "%ld kB after %d cycles, %ld kB after %d\n",
		    armed.size(), CYCLES, after.size(), warm_kb, WARM_UP, after_kb, CYCLES);

	// An orderly end: the monitor is still serving its channel.
	ASSERT_TRUE(send(to_monitor[1], "CLOSING\n"));
	EXPECT_EQ(pwtest::wait_exit(monitor), 0);
	EXPECT_EQ(pwtest::read_to_end(monitor_err[0], 2s), "");
	for (int fd : {to_controller[1], from_controller[0], to_monitor[1], from_monitor[0],
		       monitor_err[0]})
		close(fd);
}

} // namespace
