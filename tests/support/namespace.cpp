#include "namespace.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace pwtest {

namespace {

constexpr int SETUP_FAILED = 125;

[[noreturn]] void be_namespace_init(const std::function<int(int)> &body, int report_fd,
				    int ready_fd)
{
	// The holder outside is the only process the test knows: if it is killed, this init and
	// with it the whole namespace go too.
	prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
	// /proc of this namespace, seen only here: the program and the test read the pids of the
	// namespace.
	if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
		dprintf(report_fd, "mounting /proc: %s\n", strerror(errno));
		_exit(SETUP_FAILED);
	}
	// A session of its own, so that a kill(0) in the namespace stays in it.
	if (setsid() == -1) {
		dprintf(report_fd, "setsid: %s\n", strerror(errno));
		_exit(SETUP_FAILED);
	}
	(void)!write(ready_fd, "y", 1);
	close(ready_fd);
	_exit(body(report_fd));
}

} // namespace

namespace_result in_pid_namespace(const std::function<int(int report_fd)> &body,
				  milliseconds limit)
{
	namespace_result result;
	int report[2], init_pid[2], ready[2];
	if (pipe2(report, O_CLOEXEC) != 0)
		return result;
	if (pipe2(init_pid, O_CLOEXEC) != 0) {
		close(report[0]);
		close(report[1]);
		return result;
	}
	if (pipe2(ready, O_CLOEXEC) != 0) {
		for (int fd : {report[0], report[1], init_pid[0], init_pid[1]})
			close(fd);
		return result;
	}
	process_guard guard;
	pid_t holder = fork();
	if (holder == 0) {
		close(report[0]);
		close(init_pid[0]);
		close(ready[0]);
		if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
			dprintf(report[1], "private pid and mount namespace: %s\n", strerror(errno));
			_exit(SETUP_FAILED);
		}
		pid_t init = fork();
		if (init == 0) {
			close(init_pid[1]);
			be_namespace_init(body, report[1], ready[1]);
		}
		close(ready[1]);
		close(report[1]);
		(void)!write(init_pid[1], &init, sizeof init);
		close(init_pid[1]);
		const int status = init > 0 ? reap(init) : -1;
		_exit(status < 0 ? SETUP_FAILED : status);
	}
	close(report[1]);
	close(init_pid[1]);
	close(ready[1]);
	if (holder < 0) {
		for (int fd : {report[0], init_pid[0], ready[0]})
			close(fd);
		return result;
	}
	guard.add(holder);
	pid_t init = -1;
	std::string got = read_bounded(init_pid[0], sizeof init);
	if (got.size() == sizeof init)
		memcpy(&init, got.data(), sizeof init);
	close(init_pid[0]);
	result.unavailable = read_bounded(ready[0], 1) != "y";
	close(ready[0]);
	result.report = read_to_end(report[0], limit);
	close(report[0]);
	// Killing the namespace's init ends every process in the namespace.
	if (init > 1 && alive(init) && !wait_gone(init, std::chrono::milliseconds(1000)))
		kill(init, SIGKILL);
	result.status = wait_exit(holder);
	return result;
}

int reap(pid_t pid)
{
	int raw = 0;
	pid_t r;
	do
		r = waitpid(pid, &raw, 0);
	while (r == -1 && errno == EINTR);
	if (r != pid)
		return -1;
	if (WIFEXITED(raw))
		return WEXITSTATUS(raw);
	if (WIFSIGNALED(raw))
		return 128 + WTERMSIG(raw);
	return -1;
}

namespace {

[[noreturn]] void be_newcomer(int report_fd)
{
	setpgid(0, 0);
	// Nothing of the test's: a pipe end kept here would hold back an end of file the test
	// waits for.
	if (report_fd > 3)
		close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
	close_range(static_cast<unsigned>(report_fd) + 1, ~0u, 0);
	pid_t member = fork();
	if (member == 0) {
		for (;;)
			pause();
	}
	(void)!write(report_fd, &member, sizeof member);
	close(report_fd);
	for (;;)
		pause();
}

} // namespace

bool start_newcomer_on(pid_t pid, newcomer *out, milliseconds limit)
{
	int report[2];
	if (pipe2(report, O_CLOEXEC) != 0)
		return false;
	// A plain spin: any wait would let the pid sit free for longer than the fork takes. The
	// kernel may still be giving the number back when the process already reads as gone, so a
	// fork that got another pid is undone and tried again.
	auto deadline = std::chrono::steady_clock::now() + limit;
	pid_t child = -1;
	for (unsigned spins = 1;; spins++) {
		if (spins % 1024 == 0 && std::chrono::steady_clock::now() > deadline)
			break;
		if (kill(pid, 0) == 0 || errno != ESRCH || !next_pid_will_be(pid))
			continue;
		child = fork();
		if (child == 0) {
			close(report[0]);
			if (getpid() != pid)
				_exit(0);
			be_newcomer(report[1]);
		}
		if (child == pid || child == -1)
			break;
		reap(child);
		child = -1;
	}
	close(report[1]);
	out->pid = child;
	if (child > 0) {
		// Also here, so that the group exists once this returns whoever runs first.
		setpgid(child, child);
		std::string got = read_bounded(report[0], sizeof out->member);
		if (got.size() == sizeof out->member)
			memcpy(&out->member, got.data(), sizeof out->member);
	}
	close(report[0]);
	return child == pid;
}

bool newcomer::untouched() const
{
	return pwtest::untouched(pid) && member > 1 && pwtest::untouched(member);
}

void end_newcomer(const newcomer &n)
{
	if (n.pid <= 1)
		return;
	kill(-n.pid, SIGKILL);
	kill(n.pid, SIGKILL);
	reap(n.pid);
	if (n.member > 1) {
		kill(n.member, SIGKILL);
		if (wait_gone(n.member))
			waitpid(n.member, nullptr, 0);
	}
}

void end_all_but_init()
{
	bool killed = true;
	while (killed) {
		killed = false;
		DIR *proc = opendir("/proc");
		if (proc == nullptr)
			return;
		for (dirent *entry; (entry = readdir(proc)) != nullptr;) {
			pid_t pid = static_cast<pid_t>(strtol(entry->d_name, nullptr, 10));
			if (pid > 1 && kill(pid, SIGKILL) == 0)
				killed = true;
		}
		closedir(proc);
		while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
		}
	}
}

namespace {

constexpr int MIN_ROUNDS = 20;
constexpr milliseconds GIVE_UP{90000};
// A round that is not placed or settled has bounded waits of its own: the last one begun may
// run this long past the budget.
constexpr milliseconds LAST_ROUND{20000};

long long from_environment(const char *name, long long fallback)
{
	const char *text = getenv(name);
	return text != nullptr && atoll(text) > 0 ? atoll(text) : fallback;
}

} // namespace

bool round_budget::go_on(int rounds, int same_tick) const
{
	if (rounds >= wanted)
		return false;
	const auto spent = std::chrono::steady_clock::now() - start;
	if (budget.count() == 0)
		return true;
	if (spent >= give_up)
		return false;
	return spent < budget || !shortfall(rounds, same_tick).empty();
}

std::string round_budget::shortfall(int rounds, int same_tick) const
{
	if (rounds < std::min(min_rounds, wanted))
		return "only " + std::to_string(rounds) + " rounds ran, at least " +
		       std::to_string(min_rounds) + " wanted";
	if (same_tick < min_same_tick)
		return "only " + std::to_string(same_tick) +
		       " rounds reused a pid within its holder's start tick, at least " +
		       std::to_string(min_same_tick) + " wanted";
	return "";
}

milliseconds round_budget::limit() const
{
	// Without a budget every round runs: a second each is far more than any takes.
	if (budget.count() == 0)
		return milliseconds(1000LL * wanted) + LAST_ROUND;
	return give_up + LAST_ROUND;
}

round_budget reuse_budget(int wanted, long long budget_ms, bool needs_same_tick)
{
	round_budget b;
	b.wanted = static_cast<int>(from_environment("PW_REUSE_ROUNDS", wanted));
	const char *budget_text = getenv("PW_REUSE_BUDGET_MS");
	b.budget = milliseconds(budget_text != nullptr && *budget_text != '\0' ? atoll(budget_text)
									  : budget_ms);
	b.min_rounds = MIN_ROUNDS;
	b.min_same_tick = needs_same_tick && SAME_TICK_REACHABLE ? 1 : 0;
	b.give_up = std::max(GIVE_UP, b.budget);
	return b;
}

void wait_for_tick_start()
{
	const long long tick_ns = 1000000000LL / sysconf(_SC_CLK_TCK);
	timespec now{};
	clock_gettime(CLOCK_BOOTTIME, &now);
	long long at_ns = (static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) /
				  tick_ns * tick_ns +
			  tick_ns + 50000;
	timespec at{static_cast<time_t>(at_ns / 1000000000LL), static_cast<long>(at_ns % 1000000000LL)};
	while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &at, nullptr) != 0) {
	}
}

bool next_pid_will_be(pid_t pid)
{
	int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	std::string text = std::to_string(pid - 1);
	bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	return ok;
}

} // namespace pwtest
