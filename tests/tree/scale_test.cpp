// --tree at scale, in supervise mode: wide trees, deep chains and crowds of orphans of up to
// 10,000 processes, and trees wider than the descriptors the program may use, die completely;
// the run ends with its usual status and says nothing. A process whose first thread has ended
// while another forks is stopped and killed with its children. Every case runs in a private pid
// namespace, whose end kills whatever a failed case left. Built twice: with control groups, and
// with the cgroup2 file system read-only so that every tree is swept.

#include "namespace.h"
#include "support.h"
#include "tree_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pwtest;

namespace {

#if PW_EXPECT_CGROUP
#define SCALE_SUITE tree_scale_cgroup_test
#define SCALE_SUITE_THREADS tree_threads_cgroup_test
const std::string SETUP_FAILURE;
#else
#define SCALE_SUITE tree_scale_sweep_test
#define SCALE_SUITE_THREADS tree_threads_sweep_test
const std::string SETUP_FAILURE = make_cgroups_read_only();
#endif

constexpr milliseconds CASE_LIMIT{100000};

// Under the sanitizers every process of the test and of the program costs several times as
// much: the largest trees are a third as large there (the release build runs them whole).
#if defined(__SANITIZE_ADDRESS__)
constexpr int LARGE = 3000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int LARGE = 3000;
#else
constexpr int LARGE = 10000;
#endif
#else
constexpr int LARGE = 10000;
#endif

struct scale_case {
	const char *shape; // forest's shape, or "threads" for the forking thread
	int count;
	bool command_exits;     // COMMAND exits 0 and leaves its tree; else its owner is killed
	rlim_t soft_descriptors; // 0: the limits as they are
	rlim_t hard_descriptors;
};

void PrintTo(const scale_case &c, std::ostream *os)
{
	*os << c.shape << " " << c.count;
}

// What one case saw, as the namespace's init reports it.
struct outcome {
	int made = -1;
	int status = -1;
	int survivors = -1;
	std::string err;
};

// Reads what is there on fd without waiting, up to 4 KiB.
std::string drain(int fd)
{
	std::string text;
	char buffer[4096];
	pollfd p{fd, POLLIN, 0};
	while (text.size() < sizeof buffer && poll(&p, 1, 0) == 1) {
		ssize_t n = read(fd, buffer, sizeof buffer);
		if (n <= 0)
			break;
		text.append(buffer, static_cast<size_t>(n));
	}
	return text;
}

std::vector<std::string> command_of(const scale_case &c, int ready_fd, const std::string &marker)
{
	std::string exit_code = c.command_exits ? "0" : "-1";
	if (strcmp(c.shape, "threads") == 0)
		return {helper_path("threadfork"), std::to_string(c.count), std::to_string(ready_fd),
			exit_code, marker};
	return {helper_path("forest"), c.shape, std::to_string(c.count), std::to_string(ready_fd),
		exit_code, marker};
}

// As init of the namespace: the owner starts the supervisor over the tree; once the tree is
// made, either COMMAND exits or the owner is killed; then the supervisor's status, and what is
// left of the tree once every killed process has had time to end.
int run_case(const scale_case &c, int report_fd)
{
	std::string marker = fresh_marker();
	int ready[2], err[2], told[2];
	if (pipe(ready) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(told, O_CLOEXEC) != 0)
		return 10;
	fcntl(ready[0], F_SETFD, FD_CLOEXEC);
	std::vector<std::string> argv = {pidwarden_path(), "--tree", "--supervise", "1", "--"};
	for (const std::string &word : command_of(c, ready[1], marker))
		argv.push_back(word);
	pid_t owner = fork();
	if (owner == 0) {
		pid_t supervisor = fork();
		if (supervisor == 0) {
			dup2(err[1], 2);
			if (c.soft_descriptors != 0) {
				rlimit limit{c.soft_descriptors, c.hard_descriptors};
				if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
					_exit(121);
			}
			std::vector<char *> args = c_argv(argv);
			execv(args[0], args.data());
			_exit(127);
		}
		(void)!write(told[1], &supervisor, sizeof supervisor);
		// Told the supervisor's status where COMMAND's exit ends the run.
		int status = 0;
		if (waitpid(supervisor, &status, 0) != supervisor)
			_exit(99);
		_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
	}
	close(ready[1]);
	close(err[1]);
	close(told[1]);
	pid_t supervisor = -1;
	if (read(told[0], &supervisor, sizeof supervisor) != sizeof supervisor)
		return 11;
	std::string said = read_line(ready[0], CASE_LIMIT);
	int made = -1;
	sscanf(said.c_str(), "ready %d", &made);
	int status = -1;
	if (c.command_exits) {
		status = reap(owner);
	} else {
		kill(owner, SIGKILL);
		reap(owner);
		// The supervisor is ours now, as init's.
		status = reap(supervisor);
	}
	int left = static_cast<int>(survivors_of_kill(marker, {}, milliseconds(30000)).size());
	std::ostringstream line;
	line << made << " " << status << " " << left << " " << drain(err[0]);
	std::string text = line.str();
	(void)!write(report_fd, text.data(), text.size());
	return 0;
}

outcome run_in_namespace(const scale_case &c)
{
	namespace_result result =
		in_pid_namespace([&](int report_fd) { return run_case(c, report_fd); }, CASE_LIMIT);
	outcome o;
	if (result.unavailable || result.status != 0) {
		o.err = "namespace: status " + std::to_string(result.status) + " " + result.report;
		return o;
	}
	std::istringstream in(result.report);
	in >> o.made >> o.status >> o.survivors;
	std::getline(in, o.err);
	if (!o.err.empty() && o.err[0] == ' ')
		o.err.erase(0, 1);
	return o;
}

class SCALE_SUITE : public ::testing::TestWithParam<scale_case> {
protected:
	void SetUp() override { ASSERT_EQ(SETUP_FAILURE, ""); }
};

TEST_P(SCALE_SUITE, the_whole_tree_dies_and_the_run_ends_as_usual)
{
	const scale_case &c = GetParam();
	outcome o = run_in_namespace(c);
	ASSERT_EQ(o.made, c.count) << "the tree could not be made: " << o.err;
	EXPECT_EQ(o.survivors, 0) << "of " << c.count << " (" << c.shape << ")";
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.err, "");
}

std::string case_name(const ::testing::TestParamInfo<scale_case> &info)
{
	const scale_case &c = info.param;
	std::string name = std::string(c.shape) + "_" + std::to_string(c.count);
	if (c.soft_descriptors != 0)
		name += "_descriptors_" + std::to_string(c.soft_descriptors) + "_of_" +
			std::to_string(c.hard_descriptors);
	return name;
}

// The sizes (2,000 wide children, 1,500 orphans), then 10,000 wide and 10,000 orphans;
// COMMAND exits where its children become orphans, and its owner is killed where they stay its
// own. A chain is kept to 500: on the machines this suite runs on, a fork costs more the deeper
// its process lies (a chain of 500 took 6 s to make, one of 2,000 over a minute).
INSTANTIATE_TEST_SUITE_P(
	sizes, SCALE_SUITE,
	::testing::Values(scale_case{"wide", 2000, false, 0, 0}, scale_case{"orphans", 1500, true, 0, 0},
			  scale_case{"wide", LARGE, false, 0, 0}, scale_case{"deep", 500, false, 0, 0},
			  scale_case{"orphans", LARGE, true, 0, 0}),
	case_name);

// Fewer descriptors than processes: a soft limit the program raises, and a hard one it cannot,
// where it must end the tree in rounds.
INSTANTIATE_TEST_SUITE_P(
	descriptors, SCALE_SUITE,
	::testing::Values(scale_case{"wide", 1100, false, 1024, 4096},
			  scale_case{"wide", 300, false, 32, 32}, scale_case{"deep", 300, false, 32, 32},
			  scale_case{"orphans", 300, true, 32, 32}),
	case_name);

// The first thread has ended and another forks without pause: the sweep must wait for every
// thread to stop, not for the first. A fork under way is hit only now and then, so the case is
// repeated (20 rounds, within a time budget); each round must leave no survivor.
TEST(SCALE_SUITE_THREADS, a_process_forking_from_a_later_thread_is_stopped_with_every_thread)
{
	ASSERT_EQ(SETUP_FAILURE, "");
	const scale_case c{"threads", 1024, false, 0, 0};
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	int rounds = 0, escaped = 0;
	while (rounds < 20 && std::chrono::steady_clock::now() < deadline) {
		outcome o = run_in_namespace(c);
		ASSERT_EQ(o.made, c.count) << "round " << rounds << ": " << o.err;
		EXPECT_EQ(o.status, 0) << "round " << rounds;
		escaped += o.survivors != 0;
		rounds++;
	}
	EXPECT_GE(rounds, 3);
	EXPECT_EQ(escaped, 0) << "a child escaped in " << escaped << " of " << rounds << " rounds";
}

} // namespace
