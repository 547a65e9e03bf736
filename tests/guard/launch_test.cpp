// Guard-parent mode end to end: the real binary between a real owner and a real COMMAND with
// a family in its process group.
#include "guard_support.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using guardtest::children_of;
using guardtest::exec_guard_parent;
using guardtest::find_guardian;
using guardtest::guard_test;
using guardtest::members_of_group;
using guardtest::pipe_ends;
using guardtest::read_line;
using guardtest::reaches_end_of_file;
using guardtest::group_of;
using guardtest::parent_of;
using pwtest::read_to_end;
using pwtest::wait_exit;

constexpr int KILLED = 128 + SIGKILL;

const char NOT_ESTABLISHED[] = "pidwarden: cannot establish guarded executable ownership: "
			       "No such process\n";

// "PID PGID GRANDCHILD" as the family helper reports it.
struct family_report {
	pid_t pid = 0;
	pid_t pgid = 0;
	pid_t grandchild = 0;
};

family_report parse_family(const std::string &line)
{
	family_report f;
	std::istringstream in(line);
	in >> f.pid >> f.pgid >> f.grandchild;
	return f;
}

// Starts pidwarden as the leader of a new process group, a child of the test, which is then
// its owner.
pid_t launch_leader(const std::vector<std::string> &command, guardtest::stdio_plan io)
{
	pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		exec_guard_parent(command, io);
	}
	return pid;
}

// Once the launcher (its parent) is reaped, the guardian is the one child left to us, in a
// group of its own, and ends by itself with 0.
void expect_guardian_ends_orderly()
{
	std::vector<pid_t> left = children_of(getpid());
	ASSERT_EQ(left.size(), 1u) << "the guardian, and nothing else, should be left to us";
	EXPECT_EQ(group_of(left[0]), left[0]) << "the guardian leads a group of its own";
	EXPECT_EQ(wait_exit(left[0]), 0);
	EXPECT_TRUE(guardtest::no_child_left());
}

TEST_F(guard_test, refuses_a_launcher_that_does_not_lead_its_group_and_forks_nothing)
{
	// Started the ordinary way, inside the test's own process group.
	auto r = pwtest::run_pidwarden({"--guard-parent", "--", "sh", "-c", "echo ran"});
	EXPECT_EQ(r.status, 70);
	EXPECT_EQ(r.err, NOT_ESTABLISHED);
	EXPECT_EQ(r.out, "");
	// Anything the launcher had forked would have been handed to us when it ended.
	EXPECT_TRUE(guardtest::no_child_left());
}

TEST_F(guard_test, refuses_a_launcher_orphaned_to_process_1_and_forks_nothing)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root for a private pid namespace";
	auto report = guardtest::run_as_namespace_init(
		[] {
			pipe_ends go, ids, out, err;
			pid_t middle = fork();
			if (middle == 0) {
				pid_t launcher = fork();
				if (launcher == 0) {
					// A group leader, so only the orphaned parent can fail it.
					setsid();
					go.close_w();
					char c;
					(void)!read(go.r, &c, 1);
					exec_guard_parent({"sh", "-c", "echo ran"},
							  {-1, out.w, err.w});
				}
				(void)!write(ids.w, &launcher, sizeof launcher);
				_exit(0);
			}
			ids.close_w();
			pid_t launcher = 0;
			(void)!read(ids.r, &launcher, sizeof launcher);
			int middle_status = wait_exit(middle);
			// The middle is reaped: the launcher has been handed to us, process 1.
			pid_t parent = parent_of(launcher);
			go.close_r();
			go.close_w();
			out.close_w();
			err.close_w();
			std::string output = read_to_end(out.r);
			std::string error = read_to_end(err.r);
			int status = wait_exit(launcher);
			std::ostringstream text;
			text << "middle=" << middle_status << "\nparent=" << parent
			     << "\nstatus=" << status << "\nout=" << guardtest::escaped(output)
			     << "\nerr=" << guardtest::escaped(error)
			     << "\nnothing_left=" << guardtest::no_child_left() << "\n";
			return text.str();
		});
	ASSERT_EQ(report["setup"], "");
	EXPECT_EQ(report["middle"], "0");
	ASSERT_EQ(report["parent"], "1");
	EXPECT_EQ(report["status"], "70");
	EXPECT_EQ(report["err"], guardtest::escaped(NOT_ESTABLISHED));
	EXPECT_EQ(report["out"], "");
	// Process 1 of the namespace inherits every orphan there: none was made.
	EXPECT_EQ(report["nothing_left"], "1");
	EXPECT_EQ(report["holder_status"], "0");
}

struct own_status_case {
	const char *name;
	const char *script_end;
	int status;
};

void PrintTo(const own_status_case &c, std::ostream *os)
{
	*os << c.script_end;
}

class guard_own_status : public guard_test,
			 public ::testing::WithParamInterface<own_status_case> {};

TEST_P(guard_own_status, command_runs_in_place_with_the_launchers_pid_group_and_environment)
{
	pipe_ends out, err;
	std::string script = "read -r _ _ _ _ pgid _ </proc/$$/stat;"
			     "printf '%s %s %s|' \"$$\" \"$pgid\" \"$GUARD_MARK\";"
			     "printf '%s|' \"$@\";";
	script += GetParam().script_end;
	pid_t launcher = fork();
	if (launcher == 0) {
		setpgid(0, 0);
		setenv("GUARD_MARK", "kept", 1);
		signal(SIGTERM, SIG_DFL);
		exec_guard_parent({"sh", "-c", script, "sh", "--", "--watch", "-x"},
				  {-1, out.w, err.w});
	}
	procs.add(launcher);
	out.close_w();
	err.close_w();
	std::string output = read_to_end(out.r);
	std::string error = read_to_end(err.r);
	EXPECT_EQ(wait_exit(launcher), GetParam().status);
	std::string id = std::to_string(launcher);
	EXPECT_EQ(output, id + " " + id + " kept|--|--watch|-x|");
	EXPECT_EQ(error, "");
	expect_guardian_ends_orderly();
}

INSTANTIATE_TEST_SUITE_P(statuses, guard_own_status,
			 ::testing::Values(own_status_case{"exits_0", "exit 0", 0},
					   own_status_case{"exits_7", "exit 7", 7},
					   own_status_case{"killed_by_sigterm", "kill -TERM $$",
							   128 + SIGTERM}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(guard_test, owner_exit_kills_command_and_every_member_of_its_group)
{
	pipe_ends out, err, release;
	pid_t owner = fork();
	if (owner == 0) {
		pid_t launcher = fork();
		if (launcher == 0) {
			setpgid(0, 0);
			exec_guard_parent({pwtest::helper_path("family")}, {-1, out.w, err.w});
		}
		// Lives until the test lets go, and never reaps the launcher.
		out.close_w();
		err.close_w();
		release.close_w();
		char c;
		(void)!read(release.r, &c, 1);
		_exit(0);
	}
	procs.add(owner);
	out.close_w();
	err.close_w();
	release.close_r();

	// COMMAND reports only once it runs, that is once the guardian is armed.
	family_report family = parse_family(read_line(out.r));
	ASSERT_GT(family.pid, 1);
	procs.add(family.pid);
	procs.add(family.grandchild);
	EXPECT_EQ(parent_of(family.pid), owner) << "COMMAND stays the owner's child";
	EXPECT_EQ(family.pgid, family.pid);
	EXPECT_EQ(group_of(family.grandchild), family.pid);
	pid_t guardian = find_guardian(family.pid);
	ASSERT_GT(guardian, 1);
	procs.add(guardian);
	EXPECT_EQ(group_of(guardian), guardian);

	release.close_w();
	EXPECT_EQ(wait_exit(owner), 0);
	// Orphaned by the owner, COMMAND is ours now; its grandchild and the guardian become
	// ours as COMMAND ends.
	EXPECT_EQ(wait_exit(family.pid), KILLED);
	EXPECT_EQ(wait_exit(family.grandchild), KILLED);
	EXPECT_EQ(wait_exit(guardian), 0);
	EXPECT_TRUE(members_of_group(family.pid).empty());
	EXPECT_TRUE(reaches_end_of_file(out.r));
	EXPECT_EQ(read_to_end(err.r), "");
	EXPECT_TRUE(guardtest::no_child_left());
}

TEST_F(guard_test, command_exit_kills_what_it_left_in_its_group_but_not_the_guardian)
{
	pipe_ends in, out, err;
	// COMMAND starts a family in its own group, then ends by itself when told.
	pid_t launcher = launch_leader({"sh", "-c", "\"$0\" & read -r _; exit 5",
					pwtest::helper_path("family")},
				       {in.r, out.w, err.w});
	procs.add(launcher);
	in.close_r();
	out.close_w();
	err.close_w();

	family_report family = parse_family(read_line(out.r));
	ASSERT_GT(family.pid, 1);
	procs.add(family.pid);
	procs.add(family.grandchild);
	EXPECT_EQ(parent_of(family.pid), launcher);
	EXPECT_EQ(family.pgid, launcher) << "what COMMAND starts shares its group";
	EXPECT_EQ(group_of(family.grandchild), launcher);
	pid_t guardian = find_guardian(launcher);
	ASSERT_GT(guardian, 1);
	procs.add(guardian);
	EXPECT_EQ(group_of(guardian), guardian);

	ASSERT_EQ(write(in.w, "\n", 1), 1);
	EXPECT_EQ(wait_exit(launcher), 5);
	EXPECT_EQ(wait_exit(family.pid), KILLED);
	EXPECT_EQ(wait_exit(family.grandchild), KILLED);
	// Outside the group it kills, the guardian survives the kill and ends by itself.
	EXPECT_EQ(wait_exit(guardian), 0);
	EXPECT_TRUE(members_of_group(launcher).empty());
	EXPECT_EQ(read_to_end(err.r), "");
	EXPECT_TRUE(guardtest::no_child_left());
}

struct unexecutable_case {
	const char *name;
	const char *command;
	const char *error;
};

void PrintTo(const unexecutable_case &c, std::ostream *os)
{
	*os << c.command;
}

class guard_unexecutable : public guard_test,
			   public ::testing::WithParamInterface<unexecutable_case> {};

TEST_P(guard_unexecutable, reports_127_and_the_guardian_then_ends)
{
	pipe_ends out, err;
	pid_t launcher = launch_leader({GetParam().command}, {-1, out.w, err.w});
	procs.add(launcher);
	out.close_w();
	err.close_w();
	EXPECT_EQ(wait_exit(launcher), 127);
	EXPECT_EQ(read_to_end(err.r),
		  std::string("pidwarden: cannot execute guarded process: ") + GetParam().error +
			  "\n");
	EXPECT_EQ(read_to_end(out.r), "");
	expect_guardian_ends_orderly();
}

INSTANTIATE_TEST_SUITE_P(
	commands, guard_unexecutable,
	::testing::Values(unexecutable_case{"missing_path", "/nonexistent/guarded-command",
					    "No such file or directory"},
			  unexecutable_case{"missing_along_path", "pidwarden-no-such-command",
					    "No such file or directory"},
			  unexecutable_case{"directory", "/", "Permission denied"}),
	[](const auto &info) { return std::string(info.param.name); });

// The signal state a launcher may be started with; COMMAND must get it back unchanged, SIGPIPE
// and SIGCHLD included, which the program itself sets from its start.
struct inheritance_case {
	const char *name;
	std::vector<int> ignored;
	std::vector<int> blocked;
};

void PrintTo(const inheritance_case &c, std::ostream *os)
{
	*os << c.name;
}

class guard_inheritance : public guard_test,
			  public ::testing::WithParamInterface<inheritance_case> {};

uint64_t bit(int sig)
{
	return uint64_t{1} << (sig - 1);
}

uint64_t probe_mask(const std::string &output, const std::string &key)
{
	auto at = output.find(key + ":");
	if (at == std::string::npos)
		return ~uint64_t{0};
	return std::strtoull(output.c_str() + at + key.size() + 1, nullptr, 16);
}

std::string probe_line(const std::string &output, const std::string &key)
{
	auto at = output.find(key + ":");
	if (at == std::string::npos)
		return "(missing)";
	auto end = output.find('\n', at);
	return output.substr(at, end - at);
}

TEST_P(guard_inheritance, command_gets_the_launchers_signals_and_descriptors_and_no_more)
{
	pipe_ends out, err;
	const inheritance_case &c = GetParam();
	pid_t launcher = fork();
	if (launcher == 0) {
		setpgid(0, 0);
		for (int sig = 1; sig < 32; sig++)
			signal(sig, SIG_DFL);
		for (int sig : c.ignored)
			signal(sig, SIG_IGN);
		sigset_t mask;
		sigemptyset(&mask);
		for (int sig : c.blocked)
			sigaddset(&mask, sig);
		sigprocmask(SIG_SETMASK, &mask, nullptr);
		// Descriptors 0, 1, 2, 5 and 9 open, every other one closed.
		int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
		int lifted_out = fcntl(out.w, F_DUPFD, 20);
		int lifted_err = fcntl(err.w, F_DUPFD, 20);
		int lifted_null = fcntl(null_fd, F_DUPFD, 20);
		dup2(lifted_null, 0);
		dup2(lifted_out, 1);
		dup2(lifted_err, 2);
		dup2(lifted_null, 5);
		dup2(lifted_null, 9);
		close_range(3, 4, 0);
		close_range(6, 8, 0);
		close_range(10, ~0u, 0);
		exec_guard_parent({pwtest::helper_path("probe")}, {});
	}
	procs.add(launcher);
	out.close_w();
	err.close_w();
	std::string output = read_to_end(out.r);
	EXPECT_EQ(wait_exit(launcher), 0);
	EXPECT_EQ(read_to_end(err.r), "");

	uint64_t ignored = 0;
	for (int sig : c.ignored)
		ignored |= bit(sig);
	uint64_t blocked = 0;
	for (int sig : c.blocked)
		blocked |= bit(sig);
	// Only the standard signals are compared: the launcher cannot reset the C library's own
	// real-time signals, which it may inherit ignored from whatever started the suite.
	const uint64_t standard = bit(31) | (bit(31) - 1);
	EXPECT_EQ(probe_mask(output, "SigIgn") & standard, ignored) << probe_line(output, "SigIgn");
	EXPECT_EQ(probe_mask(output, "SigBlk") & standard, blocked) << probe_line(output, "SigBlk");
	// Neither readiness pipe end, nor any descriptor of the event layer, reaches COMMAND.
	EXPECT_EQ(probe_line(output, "fds"), "fds: 0 1 2 5 9");
	EXPECT_EQ(probe_line(output, "pid"), "pid: " + std::to_string(launcher));
	EXPECT_EQ(probe_line(output, "pgid"), "pgid: " + std::to_string(launcher));
	expect_guardian_ends_orderly();
}

INSTANTIATE_TEST_SUITE_P(
	signal_states, guard_inheritance,
	::testing::Values(inheritance_case{"interrupt_and_hangup_ignored", {SIGINT, SIGHUP}, {SIGUSR1}},
			  inheritance_case{"termination_ignored", {SIGTERM}, {}},
			  inheritance_case{"defaults", {}, {}},
			  inheritance_case{"child_ignored", {SIGCHLD, SIGQUIT}, {SIGCHLD}},
			  inheritance_case{"all_three_ignored_pipe_too", {SIGINT, SIGTERM, SIGHUP, SIGPIPE},
					   {SIGTERM, SIGUSR2}}),
	[](const auto &info) { return std::string(info.param.name); });

// What the descriptors of pid point to (all of them, or only the one given).
std::vector<std::string> descriptor_targets(pid_t pid, int only = -1)
{
	std::vector<std::string> targets;
	std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
	for (int fd = 0; fd < 256; fd++) {
		if (only >= 0 && fd != only)
			continue;
		char link[128];
		ssize_t n = readlink((dir + std::to_string(fd)).c_str(), link, sizeof link - 1);
		if (n > 0)
			targets.emplace_back(link, static_cast<size_t>(n));
	}
	return targets;
}

TEST_F(guard_test, reader_of_commands_output_sees_its_end_while_the_guardian_still_lives)
{
	pipe_ends in, out, err;
	pid_t launcher = launch_leader({"sh", "-c", "echo $$; read -r _"}, {in.r, out.w, err.w});
	procs.add(launcher);
	in.close_r();
	out.close_w();
	err.close_w();
	ASSERT_EQ(read_line(out.r), std::to_string(launcher));
	pid_t guardian = find_guardian(launcher);
	ASSERT_GT(guardian, 1);
	procs.add(guardian);

	// No descriptor of the guardian is any of the launcher's standard ones.
	std::vector<std::string> held = descriptor_targets(guardian);
	for (int fd : {in.w, out.r, err.r}) {
		std::vector<std::string> ours = descriptor_targets(getpid(), fd);
		ASSERT_EQ(ours.size(), 1u);
		for (const std::string &target : held)
			EXPECT_NE(target, ours[0]);
	}

	// Stopped, the guardian can close nothing: the end of file can only come from the
	// end of COMMAND's group.
	ASSERT_EQ(kill(guardian, SIGSTOP), 0);
	ASSERT_EQ(write(in.w, "\n", 1), 1);
	EXPECT_TRUE(reaches_end_of_file(out.r));
	EXPECT_EQ(wait_exit(launcher), 0);
	EXPECT_TRUE(pwtest::alive(guardian));
	EXPECT_TRUE(reaches_end_of_file(err.r));
	ASSERT_EQ(kill(guardian, SIGCONT), 0);
	EXPECT_EQ(wait_exit(guardian), 0);
	EXPECT_TRUE(guardtest::no_child_left());
}

} // namespace

namespace {

// ---- signals to the guardian, and what it holds ---------------------------------------------

// A signal that would end the guardian by its default action makes it kill COMMAND's group
// first, and it ends with 128 + that signal; one whose default is to be ignored changes
// nothing, shown by a SIGTERM after it.
TEST_F(guard_test, a_signal_that_would_end_the_guardian_kills_the_command_group_first)
{
	struct {
		std::vector<int> sent;
		int status;
	} const cases[] = {
		{{SIGTERM}, 128 + SIGTERM},    {{SIGHUP}, 128 + SIGHUP},
		{{SIGINT}, 128 + SIGINT},      {{SIGQUIT}, 128 + SIGQUIT},
		{{SIGUSR1}, 128 + SIGUSR1},    {{SIGALRM}, 128 + SIGALRM},
		{{SIGSEGV}, 128 + SIGSEGV},    {{SIGRTMIN + 1}, 128 + SIGRTMIN + 1},
		{{SIGWINCH, SIGURG, SIGCHLD, SIGTERM}, 128 + SIGTERM},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("first signal " + std::to_string(c.sent.front()));
		pipe_ends out, err;
		pid_t launcher = launch_leader({pwtest::helper_path("family")}, {-1, out.w, err.w});
		procs.add(launcher);
		out.close_w();
		err.close_w();
		family_report family = parse_family(read_line(out.r));
		ASSERT_EQ(family.pid, launcher);
		procs.add(family.grandchild);
		pid_t guardian = find_guardian(launcher);
		ASSERT_GT(guardian, 1);
		procs.add(guardian);
		for (int sig : c.sent)
			ASSERT_EQ(kill(guardian, sig), 0);
		EXPECT_EQ(wait_exit(launcher), KILLED);
		EXPECT_EQ(wait_exit(family.grandchild), KILLED);
		EXPECT_EQ(wait_exit(guardian), c.status);
		EXPECT_EQ(read_to_end(err.r), "");
		EXPECT_TRUE(guardtest::no_child_left());
	}
}

std::string cwd_of(pid_t pid)
{
	char target[PATH_MAX];
	ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), target, sizeof target);
	return n < 0 ? std::string("unreadable") : std::string(target, static_cast<size_t>(n));
}

// COMMAND runs where the launcher was started; the guardian, which only waits, holds no
// directory there. A pipeline inside COMMAND has SIGPIPE at its default and ends quietly.
TEST_F(guard_test, the_guardian_holds_no_directory_and_the_command_pipeline_ends_by_sigpipe)
{
	char dir_template[] = "/tmp/pidwarden-cwd-XXXXXX";
	ASSERT_NE(mkdtemp(dir_template), nullptr);
	const std::string dir = dir_template;
	pipe_ends in, out, err;
	pid_t launcher = fork();
	if (launcher == 0) {
		setpgid(0, 0);
		if (chdir(dir.c_str()) == -1)
			_exit(126);
		exec_guard_parent({"sh", "-c", "yes | head -c 1; echo; pwd; read -r _"},
				  {in.r, out.w, err.w});
	}
	procs.add(launcher);
	in.close_r();
	out.close_w();
	err.close_w();
	EXPECT_EQ(read_line(out.r), "y");
	EXPECT_EQ(read_line(out.r), dir);
	pid_t guardian = find_guardian(launcher);
	ASSERT_GT(guardian, 1);
	procs.add(guardian);
	// COMMAND runs only once the guardian is armed, long after it left the directory.
	EXPECT_EQ(cwd_of(guardian), "/");
	EXPECT_EQ(cwd_of(launcher), dir);
	ASSERT_EQ(write(in.w, "\n", 1), 1);
	EXPECT_EQ(wait_exit(launcher), 0);
	EXPECT_EQ(read_to_end(err.r), "") << "the writer saw a write error, not SIGPIPE";
	expect_guardian_ends_orderly();
	rmdir(dir.c_str());
}

} // namespace
