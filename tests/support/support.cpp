/*
 * Starts programs in forked children, gathers their output through pipes, and reads process state
 * from /proc, with waits held to a deadline. A run forks, reads the pipes to end of file and then
 * collects the exit status, in that order, so the child can finish writing before it is waited
 * for. The time limits are stretched by the machine's load and turned into a steady-clock
 * deadline, which lets several reads share one budget. The /proc queries work on one cut of the
 * stat text, where a vanished process shows up as an empty string.
 */
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pwtest {

namespace {

using clock_type = std::chrono::steady_clock;

int remaining_ms(clock_type::time_point deadline)
{
	// Clamped at 0 because poll takes a negative timeout as no timeout at all.
	auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now()).count();
	return left < 0 ? 0 : static_cast<int>(left);
}

constexpr double SLOWNESS_MAX = 8.0;

// Exit code 3 gives 3 and death by SIGKILL gives 128 + 9 = 137, so a program that itself exits
// with 137 looks the same here.
int status_of(int raw)
{
	if (WIFEXITED(raw))
		return WEXITSTATUS(raw);
	if (WIFSIGNALED(raw))
		return 128 + WTERMSIG(raw);
	return -1;
}

// The pointers borrow the strings of argv, which must outlive the result and stay unchanged; the
// closing null is what exec needs to find the end.
std::vector<char *> c_argv(const std::vector<std::string> &argv)
{
	std::vector<char *> out;
	for (const auto &a : argv)
		out.push_back(const_cast<char *>(a.c_str()));
	out.push_back(nullptr);
	return out;
}

// The fields after the command name, from field 3 on; "" once the process is gone.
std::string stat_field_text(pid_t pid)
{
	std::string text = read_proc("/proc/" + std::to_string(pid) + "/stat");
	// The last parenthesis is sought since a command name may hold parentheses and spaces itself:
	// "12 (a) b) S 1" is cut to "S 1".
	auto close_paren = text.rfind(')');
	return close_paren == std::string::npos || close_paren + 2 > text.size()
		       ? std::string()
		       : text.substr(close_paren + 2);
}

long stat_field(pid_t pid, int field)
{
	std::istringstream rest(stat_field_text(pid));
	std::string word;
	// The first word of the cut text is field 3, so field 4 takes two reads; word ends up holding
	// the last one.
	for (int i = 3; i <= field; i++)
		if (!(rest >> word))
			return -1;
	return strtol(word.c_str(), nullptr, 10);
}

} // namespace

std::string pidwarden_path()
{
	const char *env = getenv("PIDWARDEN_BIN");
	return env != nullptr ? env : PW_BINARY;
}

std::string helper_path(const std::string &name)
{
	return std::string(PW_HELPER_DIR) + "/" + name;
}

double machine_slowness()
{
	double load = 0;
	FILE *f = fopen("/proc/loadavg", "re");
	if (f != nullptr) {
		if (fscanf(f, "%lf", &load) != 1)
			load = 0;
		fclose(f);
	}
	const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
	// A load of 12 on 4 processors gives 3; a load of 1 gives 0.25, raised to 1 so that a limit is
	// never shortened. An unreadable load counts as 0 and also gives 1.
	const double per_cpu = load / static_cast<double>(cpus > 0 ? cpus : 1);
	return std::clamp(per_cpu, 1.0, SLOWNESS_MAX);
}

// The load is read afresh on each call, so a caller that needs one consistent limit scales once
// and keeps the result.
milliseconds scaled(milliseconds limit)
{
	return milliseconds(static_cast<long long>(static_cast<double>(limit.count()) *
						   machine_slowness()));
}

int wait_raw(pid_t pid, milliseconds limit)
{
	auto deadline = clock_type::now() + scaled(limit);
	int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	int result = -1;
	for (;;) {
		int raw = 0;
		// Asked before the deadline is looked at, so a child that has already ended is collected
		// even when no time is left.
		pid_t r = waitpid(pid, &raw, WNOHANG);
		if (r == pid) {
			result = raw;
			break;
		}
		if (r == -1 && errno != EINTR)
			break;
		int left = remaining_ms(deadline);
		if (left == 0) {
			// SIGKILL cannot be caught, so the blocking wait after it only collects the child;
			// result stays -1 to mark the timeout.
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
			break;
		}
		// The pidfd turns readable when the child ends, which wakes the poll at once; without one
		// the loop looks again every millisecond.
		if (fd >= 0) {
			pollfd p{fd, POLLIN, 0};
			poll(&p, 1, left);
		} else {
			usleep(1000);
		}
	}
	if (fd >= 0)
		close(fd);
	return result;
}

int wait_exit(pid_t pid, milliseconds limit)
{
	int raw = wait_raw(pid, limit);
	return raw == -1 ? -1 : status_of(raw);
}

bool wait_gone(pid_t pid, milliseconds limit)
{
	// The pidfd reports the end of a process without reaping it, so a child of the caller still
	// has to be waited for afterwards.
	int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	if (fd < 0)
		return true;
	pollfd p{fd, POLLIN, 0};
	int r;
	auto deadline = clock_type::now() + scaled(limit);
	do
		r = poll(&p, 1, remaining_ms(deadline));
	while (r == -1 && errno == EINTR);
	close(fd);
	return r == 1;
}

bool alive(pid_t pid)
{
	std::istringstream rest(stat_field_text(pid));
	std::string state;
	// With empty text the extraction fails, so a process that is gone counts as not alive.
	return (rest >> state) && state != "Z" && state != "X";
}

pid_t parent_of(pid_t pid)
{
	return static_cast<pid_t>(stat_field(pid, 4));
}

pid_t group_of(pid_t pid)
{
	return static_cast<pid_t>(stat_field(pid, 5));
}

long long start_ticks(pid_t pid)
{
	std::istringstream rest(stat_field_text(pid));
	std::string word;
	for (int i = 3; i <= 22; i++)
		if (!(rest >> word))
			return -1;
	return strtoll(word.c_str(), nullptr, 10);
}

// The pending kill is read before the state. A process takes its kill out of the pending set
// and only then marks itself exiting, so read the other way round a kill taken between the two
// readings (a busy machine can hold the reader there for long) was seen in neither.
bool untouched(pid_t pid)
{
	constexpr unsigned long PF_EXITING = 0x4;
	// Signal n is bit n - 1 of the mask, so SIGKILL, 9, is 0x100.
	constexpr unsigned long SIGKILL_BIT = 1ul << (SIGKILL - 1);
	std::istringstream status(read_proc("/proc/" + std::to_string(pid) + "/status"));
	for (std::string line; std::getline(status, line);) {
		// SigPnd holds signals aimed at the thread and ShdPnd those aimed at the whole process, so
		// a pending kill may be in either. Both labels are 7 characters long, and the mask after
		// them is hexadecimal.
		if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0)
			continue;
		if (std::stoul(line.substr(7), nullptr, 16) & SIGKILL_BIT)
			return false;
	}
	std::istringstream fields(stat_field_text(pid));
	std::string state, word;
	unsigned long flags = 0;
	fields >> state;
	// Skips fields 4 to 8, so that the next word is field 9, the kernel's flags for the process.
	for (int field = 4; field <= 8; field++)
		fields >> word;
	return (fields >> flags) && state != "Z" && state != "X" && !(flags & PF_EXITING);
}

namespace {

enum class read_end { complete, end_of_file, timeout };

// Reads until want bytes have come or, with line, up to a newline (taken, not kept); a byte at
// a time for a line, so that nothing after it is consumed.
read_end read_until(int fd, size_t want, bool line, clock_type::time_point deadline,
		    std::string *out)
{
	char chunk[4096];
	while (out->size() < want) {
		pollfd p{fd, POLLIN, 0};
		int r = poll(&p, 1, remaining_ms(deadline));
		// The deadline is absolute, so starting over after a signal does not lengthen the wait.
		if (r == -1 && errno == EINTR)
			continue;
		if (r == 0)
			return read_end::timeout;
		if (r < 0)
			return read_end::end_of_file;
		// Never asks past want: for 5000 bytes the first read asks for 4096 and, if it is filled,
		// the next for 904.
		size_t ask = line ? 1 : std::min(sizeof chunk, want - out->size());
		ssize_t n = read(fd, chunk, ask);
		if (n == -1 && errno == EINTR)
			continue;
		// A read error ends the input just as a closed pipe does, and the caller gets what came
		// before it.
		if (n <= 0)
			return read_end::end_of_file;
		if (line && chunk[0] == '\n')
			return read_end::complete;
		out->append(chunk, static_cast<size_t>(n));
	}
	return read_end::complete;
}

// The failure is non-fatal and placed at the caller's location: the reader goes on to return its
// partial text.
void fail_timeout(const std::string &missing, int fd, milliseconds limit, const std::string &got,
		  std::source_location where)
{
	constexpr size_t SHOWN = 200;
	ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
		<< missing << " did not arrive on descriptor " << fd << " within " << limit.count()
		<< " ms; what came (" << got.size() << " bytes): "
		<< ::testing::PrintToString(got.substr(0, SHOWN)) << (got.size() > SHOWN ? "..." : "");
}

std::string read_to_end_by(int fd, clock_type::time_point deadline, milliseconds limit,
			   std::source_location where)
{
	std::string out;
	if (read_until(fd, static_cast<size_t>(-1), false, deadline, &out) == read_end::timeout)
		fail_timeout("end of file", fd, limit, out, where);
	return out;
}

} // namespace

std::string read_bounded(int fd, size_t want, milliseconds limit, std::source_location where)
{
	std::string out;
	// Overwritten so that a timeout message names the time that was really allowed.
	limit = scaled(limit);
	if (read_until(fd, want, false, clock_type::now() + limit, &out) == read_end::timeout)
		fail_timeout(std::to_string(want - out.size()) + " of " + std::to_string(want) +
				     " bytes",
			     fd, limit, out, where);
	return out;
}

std::string read_proc(const std::string &path)
{
	std::string text;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return text;
	char buffer[4096];
	for (;;) {
		ssize_t n = read(fd, buffer, sizeof buffer);
		if (n > 0)
			text.append(buffer, static_cast<size_t>(n));
		else if (n == 0 || errno != EINTR)
			break;
	}
	close(fd);
	return text;
}

std::string read_to_end(int fd, milliseconds limit, std::source_location where)
{
	limit = scaled(limit);
	return read_to_end_by(fd, clock_type::now() + limit, limit, where);
}

std::string read_line(int fd, milliseconds limit, std::source_location where)
{
	std::string out;
	limit = scaled(limit);
	if (read_until(fd, static_cast<size_t>(-1), true, clock_type::now() + limit, &out) ==
	    read_end::timeout)
		fail_timeout("a whole line", fd, limit, out, where);
	return out;
}

run_result run(const std::vector<std::string> &argv, const std::string &stdin_data,
	       milliseconds limit, std::source_location where)
{
	int in[2], out[2], err[2];
	if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
		return {};
	auto args = c_argv(argv);
	pid_t pid = fork();
	if (pid == 0) {
		// The copies made by dup2 do not inherit close-on-exec, so the program keeps 0, 1 and 2
		// while the original pipe ends close at exec.
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		execvp(args[0], args.data());
		_exit(127);
	}
	// A write end of out or err left open here would keep the reads below from ever seeing end of
	// file.
	close(in[0]);
	close(out[1]);
	close(err[1]);
	// A program that exits without reading its input then makes the write fail instead of killing
	// the test. The setting stays in force after this call.
	signal(SIGPIPE, SIG_IGN);
	if (!stdin_data.empty())
		(void)!write(in[1], stdin_data.data(), stdin_data.size());
	close(in[1]);
	// One limit for the whole run, scaled once.
	limit = scaled(limit);
	auto deadline = clock_type::now() + limit;
	run_result result;
	result.out = read_to_end_by(out[0], deadline, limit, where);
	result.err = read_to_end_by(err[0], deadline, limit, where);
	close(out[0]);
	close(err[0]);
	result.status = wait_exit(pid, milliseconds(remaining_ms(deadline)));
	return result;
}

run_result run_pidwarden(const std::vector<std::string> &args, const std::string &stdin_data,
			 milliseconds limit, std::source_location where)
{
	std::vector<std::string> argv{pidwarden_path()};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv, stdin_data, limit, where);
}

process_guard::~process_guard()
{
	kill_all();
}

pid_t process_guard::add(pid_t pid)
{
	// Drops a failed fork's -1 as well as 0 and 1: negated or passed to kill, these would reach
	// far more than one test process.
	if (pid > 1)
		pids_.push_back(pid);
	return pid;
}

void process_guard::kill_all()
{
	for (pid_t pid : pids_) {
		// The group is signalled only if pid leads it, since otherwise -pid would not name this
		// process's group.
		if (group_of(pid) == pid)
			kill(-pid, SIGKILL);
		kill(pid, SIGKILL);
	}
	for (pid_t pid : pids_)
		waitpid(pid, nullptr, WNOHANG) == 0 ? (void)waitpid(pid, nullptr, 0) : (void)0;
	// Emptied so that a later call, such as the destructor's, does not signal numbers that may
	// have passed to other processes.
	pids_.clear();
}

run_result run_under_child(const std::function<std::vector<std::string>()> &argv,
			   const std::function<bool()> &prepare, milliseconds limit)
{
	run_result result;
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		return result;
	pid_t child = fork();
	if (child == 0) {
		// Called after the fork, so getpid inside argv gives the child's pid; words must stay
		// alive because args points into it.
		std::vector<std::string> words = argv();
		std::vector<char *> args;
		for (const std::string &word : words)
			args.push_back(const_cast<char *>(word.c_str()));
		args.push_back(nullptr);
		pid_t program = fork();
		if (program == 0) {
			int null = open("/dev/null", O_RDONLY);
			dup2(null, 0);
			dup2(out[1], 1);
			dup2(err[1], 2);
			// Done before prepare, so descriptors that prepare opens are not swept away with the
			// inherited ones.
			syscall(SYS_close_range, 3, ~0u, 0);
			if (!prepare())
				_exit(99);
			execv(args[0], args.data());
			_exit(127);
		}
		// Without these closes the pipes would stay open until this child exits, even after the
		// program has ended.
		close(out[1]);
		close(err[1]);
		int status = wait_exit(program, limit);
		_exit(status < 0 ? 255 : status);
	}
	close(out[1]);
	close(err[1]);
	// Each of these waits gets the full limit anew, unlike run, which shares one deadline between
	// its reads.
	result.out = read_to_end(out[0], limit);
	result.err = read_to_end(err[0], limit);
	result.status = wait_exit(child, limit);
	close(out[0]);
	close(err[0]);
	return result;
}

} // namespace pwtest
