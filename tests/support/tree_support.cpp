#include "tree_support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace pwtest {

std::vector<char *> c_argv(const std::vector<std::string> &argv)
{
	std::vector<char *> out;
	for (const auto &a : argv)
		out.push_back(const_cast<char *>(a.c_str()));
	out.push_back(nullptr);
	return out;
}

namespace {

// The setsid child, the daemon (its parent shell exits at once, orphaning it, and the root
// waits for that) and three loops in sessions of their own that go on starting sleeps for a
// second or two, well past the kill; bounded, so that a kill that misses them cannot flood
// the machine.
// The root's own line comes last: once it is read, the daemon is an orphan.
constexpr char ESCAPEE_SCRIPT[] = R"(fd=$1 marker=$2 gate=$3 end=$4
[ "$gate" = gated ] && { echo "gate $$" >&"$fd"; read -r _; }
setsid sleep "$marker" &
echo "setsid $!" >&"$fd"
setsid sh -c 'sleep "$2" & echo "daemon $!" >&"$1"' daemon "$fd" "$marker"
for i in 1 2 3; do
	setsid sh -c 'i=0; while [ $i -lt 500 ]; do sleep "$1" & sleep 0.002; i=$((i+1)); done; wait' loop "$marker" &
	echo "loop $!" >&"$fd"
done
echo "root $$" >&"$fd"
[ "$end" = wait ] && wait
exit "$end"
)";

std::string read_small_file(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return {};
	std::string text;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		text.append(buf, static_cast<size_t>(n));
	close(fd);
	return text;
}

std::string cgroup2_mount_point()
{
	std::istringstream lines(read_small_file("/proc/self/mountinfo"));
	std::string line;
	while (std::getline(lines, line)) {
		auto separator = line.find(" - cgroup2 ");
		if (separator == std::string::npos)
			continue;
		std::istringstream fields(line);
		std::string skip, point;
		fields >> skip >> skip >> skip >> skip >> point;
		return point;
	}
	return {};
}

} // namespace

std::string fresh_marker()
{
	static std::atomic<int> counter{0};
	// sleep takes it as a number of seconds: long enough never to end during a test.
	return std::to_string(700000 + (getpid() % 1000) * 100 + counter++ % 100);
}

std::vector<std::string> escapee_command(int report_fd, const std::string &marker, bool gated,
					 int exit_code)
{
	return {"sh", "-c", ESCAPEE_SCRIPT, "tree", std::to_string(report_fd), marker,
		gated ? "gated" : "open", exit_code < 0 ? "wait" : std::to_string(exit_code)};
}

escapee_report read_escapee_report(int fd, milliseconds limit)
{
	escapee_report report;
	auto deadline = std::chrono::steady_clock::now() + limit;
	while (!report.complete()) {
		auto left = std::chrono::duration_cast<milliseconds>(deadline -
								     std::chrono::steady_clock::now());
		if (left.count() <= 0)
			break;
		std::string line = read_line(fd, left);
		std::istringstream words(line);
		std::string kind;
		long pid = -1;
		if (!(words >> kind >> pid))
			break;
		if (kind == "root")
			report.root = static_cast<pid_t>(pid);
		else if (kind == "setsid")
			report.setsid_child = static_cast<pid_t>(pid);
		else if (kind == "daemon")
			report.daemon = static_cast<pid_t>(pid);
		else if (kind == "loop")
			report.loops.push_back(static_cast<pid_t>(pid));
	}
	return report;
}

std::vector<pid_t> processes_marked(const std::string &marker)
{
	std::vector<pid_t> found;
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		return found;
	while (struct dirent *entry = readdir(proc)) {
		char *end = nullptr;
		long pid = strtol(entry->d_name, &end, 10);
		if (end == entry->d_name || *end != '\0' || pid == getpid())
			continue;
		std::string args = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
		size_t start = 0;
		bool marked = false;
		while (start < args.size()) {
			size_t stop = args.find('\0', start);
			if (stop == std::string::npos)
				stop = args.size();
			if (args.compare(start, stop - start, marker) == 0)
				marked = true;
			start = stop + 1;
		}
		if (marked && alive(static_cast<pid_t>(pid)))
			found.push_back(static_cast<pid_t>(pid));
	}
	closedir(proc);
	return found;
}

std::vector<pid_t> survivors_of_kill(const std::string &marker, const std::vector<pid_t> &spared,
				     milliseconds limit)
{
	// One deadline for all: a kill that missed thousands must not cost a limit for each.
	auto deadline = std::chrono::steady_clock::now() + scaled(limit);
	for (pid_t pid : processes_marked(marker)) {
		auto left = std::chrono::duration_cast<milliseconds>(deadline -
								     std::chrono::steady_clock::now());
		if (std::find(spared.begin(), spared.end(), pid) == spared.end())
			wait_gone(pid, left.count() > 0 ? left : milliseconds(0));
	}
	return processes_marked(marker);
}

void kill_marked(const std::string &marker)
{
	// A loop may start one more sleep between the look and the kill: look until none is left.
	for (int round = 0; round < 50; round++) {
		std::vector<pid_t> left = processes_marked(marker);
		if (left.empty())
			return;
		for (pid_t pid : left)
			kill(pid, SIGKILL);
		for (pid_t pid : left)
			wait_gone(pid, milliseconds(2000));
	}
}

std::string make_cgroups_read_only()
{
	if (unshare(CLONE_NEWNS) != 0)
		return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return std::string("making mounts private: ") + strerror(errno);
	std::string point = cgroup2_mount_point();
	if (point.empty())
		return {}; // no cgroup2 at all: nothing can be made anyway
	if (mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
		return "remounting " + point + " read-only: " + strerror(errno);
	return {};
}

std::string make_cgroups_absent()
{
	if (unshare(CLONE_NEWNS) != 0)
		return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return std::string("making mounts private: ") + strerror(errno);
	for (std::string point = cgroup2_mount_point(); !point.empty(); point = cgroup2_mount_point())
		if (umount2(point.c_str(), MNT_DETACH) != 0)
			return "unmounting " + point + ": " + strerror(errno);
	return {};
}

std::string own_control_group_path()
{
	std::istringstream lines(read_small_file("/proc/self/cgroup"));
	std::string line, own;
	while (std::getline(lines, line))
		if (line.rfind("0::", 0) == 0)
			own = line.substr(3);
	std::string point = cgroup2_mount_point();
	return point.empty() ? std::string() : point + own;
}

std::vector<std::string> control_groups_named(const std::string &prefix)
{
	std::vector<std::string> names;
	std::string path = own_control_group_path();
	if (path.empty())
		return names;
	DIR *dir = opendir(path.c_str());
	if (dir == nullptr)
		return names;
	while (struct dirent *entry = readdir(dir))
		if (std::string(entry->d_name).rfind(prefix, 0) == 0)
			names.push_back(entry->d_name);
	closedir(dir);
	return names;
}

} // namespace pwtest
