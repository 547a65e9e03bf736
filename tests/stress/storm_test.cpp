// Fault storms: each mode started over and over with its owner killed at a random moment from
// the start to a little past the moment the run is usually ready, so that the kill lands in
// owner resolution, arming, the handshake, the exec or the running mode. Every run happens in
// one private pid namespace, whose init is the harness: once a run is over, the namespace must
// empty itself (its init then has no child left), and whatever is still there is a survivor,
// found by the marker every process of the run carries in its environment. After every run:
// no survivor, an exit status the design allows for how far the run got, and on standard error
// at most one line, one of the program's fixed messages.
//
// Each mode storms three times: as it is, with --tree, whose tree must be gone as well, and with
// --grace and --log, whose gentle end must leave no survivor and whose record must hold only
// whole JSON lines.
//
// PW_STORM_SEED and PW_STORM_RUNS override the seed and the number of runs per mode.
#include "namespace.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef PW_STORM_RUNS
#define PW_STORM_RUNS 30
#endif

#include "tree_support.h"

// Built a second time where no control group can be made (the cgroup2 file system read-only
// in a mount namespace of our own, before any thread starts): there every --tree run is swept.
#ifndef PW_STORM_SWEEP
#define PW_STORM_SWEEP 0
#endif

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr char MARKER[] = "PW_STORM_RUN";
constexpr uint64_t DEFAULT_SEED = 20261216;
constexpr milliseconds SETTLE_LIMIT{10000};

// The program's messages; a line on standard error must be one of them, followed by ": " and
// the system's text for some errno value.
const std::vector<std::string> MESSAGES = {
	"owner/controller relationship is no longer valid",
	"cannot arm process ownership monitor",
	"ownership monitor wait failed",
	"cannot resolve controlling owner process",
	"cannot arm supervisor process monitor",
	"cannot launch controlled process",
	"cannot execute controlled process",
	"cannot establish guarded executable ownership",
	"cannot create guarded executable readiness pipe",
	"cannot launch executable ownership guardian",
	"executable ownership guardian did not become ready",
	"cannot execute guarded process",
	"cannot prepare process tree",
};

std::string line_of(const std::string &message, int error = ESRCH)
{
	return "pidwarden: " + message + ": " + strerror(error) + "\n";
}

bool is_error_line(const std::string &text)
{
	if (text.empty())
		return true;
	if (std::count(text.begin(), text.end(), '\n') != 1 || text.back() != '\n')
		return false;
	for (const std::string &m : MESSAGES)
		for (int e = 1; e < 134; e++)
			if (text == line_of(m, e))
				return true;
	return false;
}

uint64_t env_number(const char *name, uint64_t fallback)
{
	const char *text = getenv(name);
	return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

void make_pipe(int ends[2])
{
	if (pipe2(ends, O_CLOEXEC) != 0)
		_exit(90);
}

void close_each(std::initializer_list<int> fds)
{
	for (int fd : fds)
		if (fd >= 0)
			close(fd);
}

// A forked process starts with the signal mask the harness had before it blocked SIGCHLD.
sigset_t original_mask;

// Processes that are only forked keep the test's command line; their name tells them apart.
void name_process(const char *name)
{
	prctl(PR_SET_NAME, name);
}

pid_t fork_child()
{
	pid_t p = fork();
	if (p == 0)
		sigprocmask(SIG_SETMASK, &original_mask, nullptr);
	return p;
}

[[noreturn]] void sleep_forever()
{
	for (;;)
		pause();
}

pid_t read_pid(int fd, milliseconds limit)
{
	std::string got = pwtest::read_bounded(fd, sizeof(pid_t), limit);
	if (got.size() != sizeof(pid_t))
		return -1;
	pid_t pid;
	memcpy(&pid, got.data(), sizeof pid);
	return pid;
}

void write_pid(int fd, pid_t pid)
{
	(void)!write(fd, &pid, sizeof pid);
}

// Whatever is in fd once every writer has gone (bounded).
std::string rest_of(int fd)
{
	return pwtest::read_to_end(fd, milliseconds(2000));
}

enum class mode { supervise, watch, guard };

const char *name_of(mode m)
{
	switch (m) {
	case mode::supervise:
		return "supervise";
	case mode::watch:
		return "watch";
	case mode::guard:
		return "guard-parent";
	}
	return "?";
}

// One run as the harness sees it while it goes on.
struct run {
	pid_t owner = -1;
	int told = -1;  // the mode's pid, written by the process itself just before its exec
	int err = -1;   // the mode's standard error
	int ready = -1; // COMMAND's report (supervise, guard) or the monitor's standard output
	// watch only
	int control = -1;  // a read end of the monitor's standard input, to see what it left
	int family = -1;   // the controller's pid, then its tracked child's and that child's member
};

std::string binary;
std::string family_helper;
std::vector<std::string> options; // words every run gets before its form

bool gentle()
{
	return std::find(options.begin(), options.end(), "--grace") != options.end();
}

// The owner forks the mode's process, which becomes "pidwarden MODE_ARGS... family"; with
// own_group it first leads a group of its own, as a launcher from a shell would.
run start_launched(const std::vector<std::string> &mode_args, bool own_group)
{
	std::vector<std::string> text{"pidwarden"};
	text.insert(text.end(), options.begin(), options.end());
	text.insert(text.end(), mode_args.begin(), mode_args.end());
	text.push_back(family_helper);
	std::vector<char *> argv;
	for (std::string &t : text)
		argv.push_back(t.data());
	argv.push_back(nullptr);
	int told[2], err[2], ready[2];
	make_pipe(told);
	make_pipe(err);
	make_pipe(ready);
	run r;
	r.owner = fork_child();
	if (r.owner == 0) {
		name_process("storm-owner");
		if (fork() == 0) {
			write_pid(told[1], getpid());
			if (own_group)
				setpgid(0, 0);
			dup2(ready[1], 1);
			dup2(err[1], 2);
			execv(binary.c_str(), argv.data());
			_exit(126);
		}
		close_each({told[0], told[1], err[0], err[1], ready[0], ready[1]});
		sleep_forever();
	}
	close_each({told[1], err[1], ready[1]});
	r.told = told[0];
	r.err = err[0];
	r.ready = ready[0];
	return r;
}

// The supervisor: "pidwarden --supervise 1 -- family".
run start_supervise()
{
	return start_launched({"--supervise", "1", "--"}, false);
}

// The launcher leads its own group and becomes "pidwarden --guard-parent -- family".
run start_guard()
{
	return start_launched({"--guard-parent", "--"}, true);
}

// The owner forks the controller, which forks a child to track (a group leader with one more
// member) and puts "TRACK child" on the monitor's standard input before the monitor exists;
// then the owner forks the monitor, "pidwarden --watch OWNER CONTROLLER". Whether the line was
// read is then known from what is left in the pipe.
run start_watch()
{
	int told[2], err[2], out[2], in[2], family[2], sync[2];
	make_pipe(told);
	make_pipe(err);
	make_pipe(out);
	make_pipe(in);
	make_pipe(family);
	make_pipe(sync);
	run r;
	r.owner = fork_child();
	if (r.owner == 0) {
		name_process("storm-owner");
		close_each({told[0], err[0], out[0], family[0]});
		pid_t controller = fork();
		if (controller == 0) {
			name_process("storm-control");
			close_each({told[1], err[1], out[1], in[0], sync[0]});
			write_pid(family[1], getpid());
			pid_t child = fork();
			if (child == 0) {
				name_process("storm-tracked");
				setpgid(0, 0);
				pid_t member = fork();
				if (member == 0) {
					name_process("storm-member");
					sleep_forever();
				}
				write_pid(family[1], getpid());
				write_pid(family[1], member);
				sleep_forever();
			}
			setpgid(child, child);
			std::string line = "TRACK " + std::to_string(child) + "\n";
			(void)!write(in[1], line.data(), line.size());
			(void)!write(sync[1], "t", 1);
			// Keeps its end of the monitor's input open until it is killed.
			close_each({family[1], sync[1]});
			sleep_forever();
		}
		close_each({in[1], family[1], sync[1]});
		char c;
		if (read(sync[0], &c, 1) != 1)
			_exit(91);
		// Taken here: in the monitor's process the parent may already be someone else.
		std::vector<std::string> text{"pidwarden"};
		text.insert(text.end(), options.begin(), options.end());
		text.insert(text.end(),
			    {"--watch", std::to_string(getpid()), std::to_string(controller)});
		std::vector<char *> argv;
		for (std::string &t : text)
			argv.push_back(t.data());
		argv.push_back(nullptr);
		if (fork() == 0) {
			write_pid(told[1], getpid());
			dup2(in[0], 0);
			dup2(out[1], 1);
			dup2(err[1], 2);
			execv(binary.c_str(), argv.data());
			_exit(126);
		}
		close_each({told[1], err[1], out[1], in[0], sync[0]});
		sleep_forever();
	}
	close_each({told[1], err[1], out[1], in[1], family[1], sync[0], sync[1]});
	r.told = told[0];
	r.err = err[0];
	r.ready = out[0];
	r.control = in[0];
	r.family = family[0];
	return r;
}

run start(mode m)
{
	switch (m) {
	case mode::supervise:
		return start_supervise();
	case mode::watch:
		return start_watch();
	case mode::guard:
		return start_guard();
	}
	return {};
}

// Reaps every child (the namespace's orphans come here) until the one waited for has ended,
// or, with none, until no child is left. Returns the status of the one waited for (-1 if it
// did not end in time); statuses are the shell's (code, or 128 + signal).
int reap_until(pid_t awaited, milliseconds limit)
{
	auto deadline = clock_type::now() + limit;
	sigset_t chld;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	for (;;) {
		int raw = 0;
		pid_t p = waitpid(-1, &raw, WNOHANG);
		if (p > 0) {
			if (p == awaited)
				return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
			continue;
		}
		if (p == -1 && errno == ECHILD)
			return awaited > 0 ? -1 : 0;
		auto left = deadline - clock_type::now();
		if (left <= clock_type::duration::zero())
			return -1;
		auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
		timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
		sigtimedwait(&chld, nullptr, &wait);
	}
}

// Every process of the namespace but its init: the runs come one after another, so each of
// these is a survivor of the run just ended. Each is named by its command line, or its
// command name if it never executed anything, and by whether it carries the run's marker in
// the environment it was executed with. Then it is killed.
std::vector<std::string> survivors(const std::string &marker)
{
	std::vector<std::string> found;
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		return {"/proc unreadable"};
	while (dirent *e = readdir(proc)) {
		pid_t pid = static_cast<pid_t>(atoi(e->d_name));
		if (pid <= 1)
			continue;
		auto read_file = [&](const char *name) {
			std::ifstream in("/proc/" + std::string(e->d_name) + "/" + name);
			return std::string((std::istreambuf_iterator<char>(in)),
					   std::istreambuf_iterator<char>());
		};
		std::string env = read_file("environ");
		std::string line = read_file("comm") + read_file("cmdline");
		std::replace(line.begin(), line.end(), '\0', ' ');
		std::replace(line.begin(), line.end(), '\n', ' ');
		bool marked = env.find(marker + '\0') != std::string::npos;
		found.push_back(std::to_string(pid) + ": " + line + (marked ? " (marked)" : ""));
		kill(pid, SIGKILL);
	}
	closedir(proc);
	return found;
}

struct verdict {
	std::string outcome;
	std::string fault; // empty when the run was as the design allows
};

// What each mode may end with, by how far the run got: once COMMAND ran (supervise, guard) or
// the token was written (watch), only the owner's end can have ended it.
verdict judge(mode m, bool started, bool reached, int status, const std::string &err,
	      const std::string &out)
{
	if (!is_error_line(err))
		return {"", "standard error is not one fixed message line: [" + err + "]"};
	if (!started)
		return err.empty() ? verdict{"owner gone before the program started", ""}
				   : verdict{"", "error output without a program"};
	auto one_of = [&](std::vector<std::pair<std::string, std::string>> allowed,
			  int allowed_status) -> verdict {
		for (auto &[outcome, line] : allowed)
			if (status == allowed_status && err == line)
				return {outcome, ""};
		return {"", ""};
	};
	std::ostringstream what;
	what << "status " << status << ", stderr [" << err << "]";
	switch (m) {
	case mode::supervise: {
		if (reached)
			return status == 0 && err.empty()
				       ? verdict{"owner's end after COMMAND ran: group killed, 0", ""}
				       : verdict{"", "after COMMAND ran: " + what.str()};
		verdict v = one_of({{"resolution failed", line_of(MESSAGES[3])},
				    {"arming failed", line_of(MESSAGES[4])},
				    {"silent 70 (owner re-check)", ""}},
				   70);
		if (v.outcome.empty() && status == 0 && err.empty())
			v.outcome = "owner's end before COMMAND ran: 0";
		return v.outcome.empty() ? verdict{"", "before COMMAND ran: " + what.str()} : v;
	}
	case mode::guard: {
		// With --grace COMMAND (which keeps SIGTERM at its default) ends by SIGTERM first.
		const int killed_by = gentle() ? 128 + SIGTERM : 128 + SIGKILL;
		if (reached)
			return status == killed_by && err.empty()
				       ? verdict{"owner's end after COMMAND ran: group killed", ""}
				       : verdict{"", "after COMMAND ran: " + what.str()};
		verdict v = one_of({{"establishment failed", line_of(MESSAGES[7])},
				    {"guardian did not become ready", line_of(MESSAGES[10])}},
				   70);
		if (v.outcome.empty() && status == killed_by && err.empty())
			v.outcome = "killed with its group before COMMAND reported";
		return v.outcome.empty() ? verdict{"", "before COMMAND ran: " + what.str()} : v;
	}
	case mode::watch: {
		if (out != "" && out != "READY\n")
			return {"", "standard output [" + out + "]"};
		if (reached)
			return status == 0 && err.empty()
				       ? verdict{"owner's end after the token: 0", ""}
				       : verdict{"", "after the token: " + what.str()};
		verdict v = one_of({{"relationship failed", line_of(MESSAGES[0])},
				    {"arming failed", line_of(MESSAGES[1])},
				    {"silent 70 (second validation)", ""}},
				   70);
		return v.outcome.empty() ? verdict{"", "before the token: " + what.str()} : v;
	}
	}
	return {"", "unknown mode"};
}

struct tally {
	int runs = 0;
	int kills = 0;
	int survivors = 0;
	int faults = 0;
	std::map<std::string, int> outcomes;
};

// One run: start, kill the owner after delay, wait for the run to end and the namespace to
// empty, judge. Returns the time the run took to get ready (COMMAND's report or the token),
// or -1 when it never did.
long long one_run(mode m, int index, microseconds delay, bool wait_until_ready, int report,
		  tally &t)
{
	std::string value = std::string(name_of(m)) + "-" + std::to_string(index);
	setenv(MARKER, value.c_str(), 1);
	std::string marker = std::string(MARKER) + "=" + value;
	auto t0 = clock_type::now();
	run r = start(m);
	long long ready_after = -1;
	std::string first;
	if (wait_until_ready) {
		first = pwtest::read_bounded(r.ready, 6, SETTLE_LIMIT);
		if (!first.empty())
			ready_after = std::chrono::duration_cast<microseconds>(clock_type::now() - t0)
					      .count();
	} else {
		auto until = t0 + delay;
		timespec step{};
		while (clock_type::now() < until) {
			auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
				until - clock_type::now());
			step.tv_nsec = static_cast<long>(left.count());
			nanosleep(&step, nullptr);
		}
	}
	kill(r.owner, SIGKILL);
	t.kills++;
	t.runs++;
	waitpid(r.owner, nullptr, 0);

	pid_t program = read_pid(r.told, SETTLE_LIMIT);
	int status = program > 0 ? reap_until(program, SETTLE_LIMIT) : -1;
	std::string fault;
	if (program > 0 && status == -1)
		fault = "the program did not end after its owner";

	bool reached = false;
	std::string out;
	if (m == mode::watch) {
		// The monitor's output has no other writer, so it is complete once it ended.
		out = first + rest_of(r.ready);
		reached = out == "READY\n";
		int unread = 0;
		ioctl(r.control, FIONREAD, &unread);
		pid_t controller = read_pid(r.family, milliseconds(2000));
		pid_t child = read_pid(r.family, milliseconds(2000));
		pid_t member = read_pid(r.family, milliseconds(2000));
		// Not the monitor's to kill: everything, before the token; the child, while its
		// TRACK line was still unread.
		if (!reached && controller > 1)
			kill(controller, SIGKILL);
		if ((!reached || unread > 0) && child > 1) {
			kill(-child, SIGKILL);
			kill(child, SIGKILL);
			kill(member, SIGKILL);
		}
		t.outcomes[std::string("  tracked child ") +
			   (reached && unread == 0 ? "taken on" : "not taken on")]++;
	}
	// Every process of the run ends by itself now; the namespace must empty.
	bool emptied = reap_until(0, SETTLE_LIMIT) == 0;
	std::vector<std::string> left;
	if (!emptied) {
		left = survivors(marker);
		if (left.empty())
			left.push_back("a child of the init that /proc does not show");
		reap_until(0, SETTLE_LIMIT);
	}
	std::string err = rest_of(r.err);
	if (m != mode::watch) {
		std::string report_line = first + rest_of(r.ready);
		reached = !report_line.empty();
	}
	verdict v = judge(m, program > 0, reached, status, err, out);
	if (fault.empty())
		fault = v.fault;
	if (!left.empty()) {
		t.survivors += static_cast<int>(left.size());
		std::string names;
		for (const std::string &s : left)
			names += " [" + s + "]";
		fault += (fault.empty() ? "" : "; ") + std::to_string(left.size()) + " survivor(s):" +
			 names;
	}
	if (!fault.empty()) {
		t.faults++;
		dprintf(report, "FAULT %s run %d, owner killed after %lld us: %s\n", name_of(m), index,
			static_cast<long long>(delay.count()), fault.c_str());
	} else {
		t.outcomes[v.outcome]++;
	}
	close_each({r.told, r.err, r.ready, r.control, r.family});
	return ready_after;
}

// The storm for one mode, run as the namespace's init.
int storm(mode m, uint64_t seed, int runs, int report)
{
	sigset_t chld;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigprocmask(SIG_BLOCK, &chld, &original_mask);
	int null = open("/dev/null", O_RDWR);
	dup2(null, 0);
	dup2(null, 1);
	tally t;

	// How long a run takes to get ready here (slower under the sanitizers): the owner is
	// then killed anywhere from the start to half as long again.
	std::vector<long long> ready_times;
	for (int i = 0; i < 5; i++) {
		long long us = one_run(m, -1 - i, microseconds(0), true, report, t);
		if (us > 0)
			ready_times.push_back(us);
	}
	tally calibration = t;
	t = tally{};
	if (ready_times.empty()) {
		dprintf(report, "FAULT %s never became ready\n", name_of(m));
		return 1;
	}
	std::sort(ready_times.begin(), ready_times.end());
	long long median = ready_times[ready_times.size() / 2];
	long long span = std::max(500LL, median * 3 / 2);

	std::mt19937_64 random(seed);
	std::uniform_int_distribution<long long> pick(0, span);
	for (int i = 0; i < runs; i++)
		one_run(m, i, microseconds(pick(random)), false, report, t);

	dprintf(report,
		"%s: seed %llu, %d runs, owner killed 0..%lld us after the start (ready after "
		"%lld us), %d kills, %d survivors, %d faults; %d calibration runs, %d faults\n",
		name_of(m), static_cast<unsigned long long>(seed), t.runs, span, median, t.kills,
		t.survivors, t.faults, calibration.runs, calibration.faults + calibration.survivors);
	for (auto &[outcome, count] : t.outcomes)
		dprintf(report, "  %5d  %s\n", count, outcome.c_str());
	return t.faults + calibration.faults > 0 ? 1 : 0;
}

enum class extra { none, tree, grace_and_log };

#if PW_STORM_SWEEP
const std::string SWEEP_SETUP = pwtest::make_cgroups_read_only();
#endif

void run_storm(mode m, extra with = extra::none)
{
#if PW_STORM_SWEEP
	ASSERT_EQ(SWEEP_SETUP, "");
	if (with != extra::tree)
		GTEST_SKIP() << "without --tree nothing is swept: the storm runs in the other build";
#endif
	binary = pwtest::pidwarden_path();
	family_helper = pwtest::helper_path("family");
	const char *dir = getenv("TMPDIR");
	std::string log = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
			  "/pw-storm-" + std::to_string(getpid()) + ".jsonl";
	unlink(log.c_str());
	options.clear();
	if (with == extra::tree)
		options = {"--tree"};
	if (with == extra::grace_and_log)
		options = {"--grace", "0.2", "--log", log};
	uint64_t seed = env_number("PW_STORM_SEED", DEFAULT_SEED);
	int runs = static_cast<int>(env_number("PW_STORM_RUNS", PW_STORM_RUNS));
	std::string shown;
	for (const std::string &o : options)
		shown += " " + o;
	std::printf("storm %s%s: seed %llu (PW_STORM_SEED replays it), %d runs\n", name_of(m),
		    shown.c_str(), static_cast<unsigned long long>(seed), runs);
	pwtest::namespace_result ns = pwtest::in_pid_namespace(
		[&](int report) { return storm(m, seed, runs, report); }, std::chrono::minutes(30));
	std::printf("%s", ns.report.c_str());
	std::fflush(stdout);
	EXPECT_EQ(ns.status, 0) << ns.report;
	EXPECT_EQ(ns.report.find("FAULT"), std::string::npos);
	if (with != extra::grace_and_log)
		return;
	// Every run wrote its records into the one log, each in one write: all of them whole.
	pwtest::run_result check = pwtest::run(
		{"python3", "-c",
		 "import json, sys\n"
		 "lines = open(sys.argv[1], 'rb').read().split(b'\\n')\n"
		 "assert lines[-1] == b'', 'a cut last line'\n"
		 "events = [json.loads(l.decode('utf-8'))['event'] for l in lines[:-1]]\n"
		 "print(len(events), events.count('armed'), events.count('exit'))\n",
		 log});
	EXPECT_EQ(check.status, 0) << check.err;
	std::printf("log: records, arming records, exit records: %s", check.out.c_str());
	unlink(log.c_str());
}

TEST(Storm, Supervise)
{
	run_storm(mode::supervise);
}

TEST(Storm, Watch)
{
	run_storm(mode::watch);
}

TEST(Storm, GuardParent)
{
	run_storm(mode::guard);
}

TEST(Storm, SuperviseTree)
{
	run_storm(mode::supervise, extra::tree);
}

TEST(Storm, WatchTree)
{
	run_storm(mode::watch, extra::tree);
}

TEST(Storm, GuardParentTree)
{
	run_storm(mode::guard, extra::tree);
}

TEST(Storm, SuperviseGraceLog)
{
	run_storm(mode::supervise, extra::grace_and_log);
}

TEST(Storm, WatchGraceLog)
{
	run_storm(mode::watch, extra::grace_and_log);
}

TEST(Storm, GuardParentGraceLog)
{
	run_storm(mode::guard, extra::grace_and_log);
}

} // namespace
