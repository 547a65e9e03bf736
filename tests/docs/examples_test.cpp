// The owners in examples/ (and in the README) run against the binary just built: each starts
// its worker under pidwarden, reports the pids involved, and ends, normally or by SIGKILL; the
// worker, everything in its group and the monitor's helpers must be gone afterwards.
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace pwtest;
using std::chrono::milliseconds;

const milliseconds LIMIT{20000};

// A running example with its standard input and output on pipes.
struct example_run {
	pid_t pid = -1;
	int in = -1;  // write end of its standard input
	int out = -1; // read end of its standard output
	int err = -1; // read end of its standard error
};

class examples : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// Orphans (a supervisor, a monitor, a guardian whose owner is gone) come back to
		// us, so that they can be waited for and none is left behind unreaped.
		ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
		sigset_t child;
		sigemptyset(&child);
		sigaddset(&child, SIGCHLD);
		sigprocmask(SIG_BLOCK, &child, nullptr);
		signal(SIGPIPE, SIG_IGN);
	}

	void SetUp() override
	{
		char pattern[] = "/tmp/pw-examples-XXXXXX";
		ASSERT_NE(mkdtemp(pattern), nullptr);
		tmp_ = pattern;
	}

	void TearDown() override
	{
		guard_.kill_all();
		for (int fd : {run_.in, run_.out, run_.err})
			if (fd >= 0)
				close(fd);
		reap_orphans();
		std::filesystem::remove_all(tmp_);
	}

	// The Python owner needs an interpreter, which a minimal system may not have.
	static bool have_python() { return system("command -v python3 >/dev/null 2>&1") == 0; }

	example_run start(const std::string &script, const std::vector<std::string> &args = {})
	{
		int in[2], out[2], err[2];
		EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
		EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
		EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
		std::string path = std::string(PW_SOURCE_DIR) + "/examples/" + script;
		std::vector<char *> argv{const_cast<char *>(path.c_str())};
		for (const auto &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		pid_t pid = fork();
		if (pid == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			dup2(err[1], 2);
			sigset_t none;
			sigemptyset(&none);
			sigprocmask(SIG_SETMASK, &none, nullptr);
			setenv("PIDWARDEN", pidwarden_path().c_str(), 1);
			setenv("TMPDIR", tmp_.c_str(), 1);
			execv(argv[0], argv.data());
			_exit(127);
		}
		close(in[0]);
		close(out[1]);
		close(err[1]);
		run_ = {guard_.add(pid), in[1], out[0], err[0]};
		return run_;
	}

	// The first line of the example's output, with every "word NUMBER" in it.
	std::map<std::string, pid_t> report(const example_run &run)
	{
		std::string line;
		while (line.find('\n') == std::string::npos) {
			std::string more = read_bounded(run.out, 1, LIMIT);
			if (more.empty())
				break;
			line += more;
		}
		first_line_ = line;
		std::map<std::string, pid_t> pids;
		static const std::regex pair("([a-z]+) ([0-9]+)");
		for (std::sregex_iterator it(line.begin(), line.end(), pair), end; it != end; ++it)
			pids[(*it)[1]] = guard_.add(static_cast<pid_t>(std::stol((*it)[2])));
		return pids;
	}

	// Ends the owner's work as a person would: Enter, here end of file.
	void finish_work(example_run &run)
	{
		close(run.in);
		run.in = run_.in = -1;
	}

	// Everything the example started holds its output: end of file means they are all gone.
	std::string rest_of_output(const example_run &run) { return read_to_end(run.out, LIMIT); }

	std::string errors(const example_run &run) { return read_to_end(run.err, LIMIT); }

	// Waits for whatever was handed to us as an orphan, bounded, on SIGCHLD rather than a poll.
	void reap_orphans()
	{
		auto deadline = std::chrono::steady_clock::now() + LIMIT;
		for (;;) {
			pid_t r;
			while ((r = waitpid(-1, nullptr, WNOHANG)) > 0) {
			}
			if (r == -1)
				return; // no children left
			auto left = std::chrono::duration_cast<milliseconds>(
				deadline - std::chrono::steady_clock::now());
			if (left.count() <= 0) {
				ADD_FAILURE() << "a process started by the example outlived it";
				kill_children();
				while (waitpid(-1, nullptr, 0) > 0) {
				}
				return;
			}
			sigset_t child;
			sigemptyset(&child);
			sigaddset(&child, SIGCHLD);
			timespec wait_for{left.count() / 1000, (left.count() % 1000) * 1000000};
			sigtimedwait(&child, nullptr, &wait_for);
		}
	}

	// The last resort after a failure: whatever is still a child of ours.
	static void kill_children()
	{
		std::string path = "/proc/self/task/" + std::to_string(getpid()) + "/children";
		FILE *list = fopen(path.c_str(), "r");
		if (list == nullptr)
			return;
		int pid;
		while (fscanf(list, "%d", &pid) == 1)
			kill(pid, SIGKILL);
		fclose(list);
	}

	process_guard guard_;
	example_run run_;
	std::string tmp_;
	std::string first_line_;
};

TEST_F(examples, supervise_owner_takes_its_worker_group_along_when_it_exits)
{
	auto run = start("supervise-owner.sh");
	auto pids = report(run);
	ASSERT_TRUE(pids.count("supervisor") && pids.count("worker") && pids.count("helper"))
		<< first_line_ << errors(run);
	EXPECT_EQ(group_of(pids["worker"]), pids["worker"]) << "the worker leads a group";
	EXPECT_EQ(group_of(pids["helper"]), pids["worker"]) << "the helper is in it";

	finish_work(run);
	EXPECT_NE(rest_of_output(run).find("done"), std::string::npos);
	EXPECT_EQ(wait_exit(run.pid, LIMIT), 0);
	EXPECT_TRUE(wait_gone(pids["worker"], LIMIT));
	EXPECT_TRUE(wait_gone(pids["helper"], LIMIT));
	// The owner's end is an orderly end for the supervisor.
	EXPECT_EQ(wait_exit(pids["supervisor"], LIMIT), 0);
	EXPECT_EQ(errors(run), "");
}

TEST_F(examples, guard_parent_owner_runs_its_server_in_place_and_takes_it_along)
{
	auto run = start("guard-parent-owner.sh");
	auto pids = report(run);
	ASSERT_TRUE(pids.count("server") && pids.count("pid") && pids.count("helper"))
		<< first_line_ << errors(run);
	EXPECT_EQ(pids["server"], pids["pid"]) << "the command keeps the launcher's pid";
	EXPECT_EQ(parent_of(pids["server"]), run.pid) << "and its parent, the owner";
	EXPECT_EQ(group_of(pids["server"]), pids["server"]);
	EXPECT_EQ(group_of(pids["helper"]), pids["server"]);

	finish_work(run);
	EXPECT_NE(rest_of_output(run).find("done"), std::string::npos);
	EXPECT_EQ(wait_exit(run.pid, LIMIT), 0);
	EXPECT_TRUE(wait_gone(pids["server"], LIMIT));
	EXPECT_TRUE(wait_gone(pids["helper"], LIMIT));
}

TEST_F(examples, watch_owner_takes_worker_group_and_controller_along_when_it_exits)
{
	if (!have_python())
		GTEST_SKIP() << "no python3 here";
	auto run = start("watch-owner.py");
	auto pids = report(run);
	ASSERT_TRUE(pids.count("monitor") && pids.count("controller") && pids.count("worker") &&
		    pids.count("helper"))
		<< first_line_ << errors(run);
	EXPECT_EQ(parent_of(pids["controller"]), run.pid);
	EXPECT_EQ(parent_of(pids["worker"]), pids["controller"]);
	EXPECT_EQ(group_of(pids["helper"]), pids["worker"]);

	finish_work(run);
	EXPECT_NE(rest_of_output(run).find("exiting"), std::string::npos);
	EXPECT_EQ(wait_exit(run.pid, LIMIT), 0);
	EXPECT_TRUE(wait_gone(pids["worker"], LIMIT));
	EXPECT_TRUE(wait_gone(pids["helper"], LIMIT));
	EXPECT_TRUE(wait_gone(pids["controller"], LIMIT));
	// The controller is gone, so the monitor, its child, is ours now: an orderly end.
	EXPECT_EQ(wait_exit(pids["monitor"], LIMIT), 0);
	EXPECT_EQ(errors(run), "");
}

TEST_F(examples, watch_owner_orderly_close_stops_the_worker_and_keeps_the_controller)
{
	if (!have_python())
		GTEST_SKIP() << "no python3 here";
	auto run = start("watch-owner.py", {"--orderly"});
	auto pids = report(run);
	ASSERT_TRUE(pids.count("monitor") && pids.count("worker")) << first_line_ << errors(run);
	std::string rest = rest_of_output(run);
	// The monitor ended in order, the worker by its SIGKILL, and the controller lived on.
	EXPECT_NE(rest.find("owner: monitor exited with 0, worker with -9; controller exited with 0"),
		  std::string::npos)
		<< rest;
	EXPECT_EQ(wait_exit(run.pid, LIMIT), 0);
	EXPECT_TRUE(wait_gone(pids["helper"], LIMIT));
	EXPECT_EQ(errors(run), "");
}

// "However it ends": the owner is killed in the middle of its work, with no chance to clean up.
// One case per example, so that one that cannot run here is skipped with its reason.
struct killed_case {
	const char *script;
	const char *worker;
};

void PrintTo(const killed_case &c, std::ostream *os)
{
	*os << c.script;
}

class examples_killed : public examples, public ::testing::WithParamInterface<killed_case> {};

TEST_P(examples_killed, owner_killed_outright_still_takes_its_workers_along)
{
	const killed_case &c = GetParam();
	if (std::string(c.script).ends_with(".py") && !have_python())
		GTEST_SKIP() << "no python3 here to run " << c.script;
	auto run = start(c.script);
	auto pids = report(run);
	ASSERT_TRUE(pids.count(c.worker) && pids.count("helper")) << first_line_;
	ASSERT_EQ(kill(run.pid, SIGKILL), 0);
	EXPECT_EQ(wait_exit(run.pid, LIMIT), 128 + SIGKILL);
	EXPECT_TRUE(wait_gone(pids[c.worker], LIMIT));
	EXPECT_TRUE(wait_gone(pids["helper"], LIMIT));
	if (pids.count("controller")) {
		EXPECT_TRUE(wait_gone(pids["controller"], LIMIT));
	}
	rest_of_output(run);
}

INSTANTIATE_TEST_SUITE_P(owners, examples_killed,
			 ::testing::Values(killed_case{"supervise-owner.sh", "worker"},
					   killed_case{"guard-parent-owner.sh", "server"},
					   killed_case{"watch-owner.py", "worker"}),
			 [](const auto &info) {
				 std::string name = info.param.script;
				 for (char &ch : name)
					 if (ch == '-' || ch == '.')
						 ch = '_';
				 return name;
			 });

std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The README shows the examples: every block marked "<!-- example: PATH -->" must be a piece of
// that file as it stands, so the README cannot drift from the code that the tests run.
TEST(readme, shows_the_examples_as_they_are)
{
	std::string readme = read_file(std::string(PW_SOURCE_DIR) + "/README.md");
	static const std::regex block("<!-- example: ([^ ]+) -->\n```[a-z]*\n([\\s\\S]*?)```");
	std::set<std::string> shown;
	for (std::sregex_iterator it(readme.begin(), readme.end(), block), end; it != end; ++it) {
		std::string path = (*it)[1];
		std::string text = (*it)[2];
		std::string file = read_file(std::string(PW_SOURCE_DIR) + "/" + path);
		ASSERT_FALSE(file.empty()) << path;
		EXPECT_GT(text.size(), 200u) << "the README shows little of " << path;
		EXPECT_NE(file.find(text), std::string::npos)
			<< "the README's block differs from " << path << ":\n"
			<< text;
		shown.insert(path);
	}
	for (const char *example :
	     {"examples/supervise-owner.sh", "examples/guard-parent-owner.sh", "examples/watch-owner.py"})
		EXPECT_TRUE(shown.count(example)) << "the README does not show " << example;
}

} // namespace
