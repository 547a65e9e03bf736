// The release binary on a kernel without one of the features it prefers, each taken away by a
// seccomp filter installed before the program runs: no PIDFD_SIGNAL_PROCESS_GROUP
// (pidfd_send_signal refuses the flag with EINVAL), no PIDFD_GET_INFO (ENOTTY), no pidfs
// (fstatfs fails, so no pidfd shows the pidfs magic and every unique id is 0). The filter is
// checked first to refuse what it says on a kernel that has the feature.
#include "support.h"
#include "syscall_filter.h"
#include "topology.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using pwtest::syscall_rule;
using pwtest::untouched;
using pwtest::wait_gone;
using watchtest::family;
using watchtest::topology;

constexpr long PIDFS_MAGIC = 0x50494446;
constexpr unsigned PIDFD_SIGNAL_PROCESS_GROUP = 1u << 2;
const unsigned long PIDFD_GET_INFO = _IOWR(0xFF, 11, char[64]);

std::string line(const char *word, pid_t pid)
{
	return std::string(word) + " " + std::to_string(pid) + "\n";
}

// What each feature's call gives on a pidfd of this process: 0, or errno.
struct probe_result {
	int group_signal;
	int get_info;
	int pidfs;
};

int outcome(long r)
{
	return r == -1 ? errno : 0;
}

probe_result probe_features()
{
	probe_result p{};
	int fd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
	// This process leads its group, so the null signal reaches a group that exists.
	setpgid(0, 0);
	p.group_signal = outcome(syscall(SYS_pidfd_send_signal, fd, 0, nullptr,
					 PIDFD_SIGNAL_PROCESS_GROUP));
	unsigned char info[64] = {};
	info[0] = 1; // the pid fields
	p.get_info = outcome(syscall(SYS_ioctl, fd, PIDFD_GET_INFO, info));
	struct statfs fs {};
	p.pidfs = fstatfs(fd, &fs) == -1 ? errno : fs.f_type == PIDFS_MAGIC ? 0 : -1;
	close(fd);
	return p;
}

// The probe in a child, under the rules when given: its result comes back through a pipe.
probe_result probe_in_child(const std::vector<syscall_rule> &rules)
{
	probe_result p{-2, -2, -2};
	int ends[2];
	if (pipe(ends) != 0)
		return p;
	pid_t child = fork();
	if (child == 0) {
		close(ends[0]);
		if (!rules.empty() && pwtest::install_syscall_filter(rules) != 0)
			_exit(1);
		probe_result got = probe_features();
		(void)!write(ends[1], &got, sizeof got);
		_exit(0);
	}
	close(ends[1]);
	std::string got = pwtest::read_bounded(ends[0], sizeof p);
	close(ends[0]);
	pwtest::wait_exit(child);
	if (got.size() == sizeof p)
		memcpy(&p, got.data(), sizeof p);
	return p;
}

TEST(Fallbacks, FiltersRefuseExactlyWhatTheySayOnAKernelThatHasIt)
{
	probe_result plain = probe_in_child({});
	if (plain.group_signal != 0 || plain.get_info != 0 || plain.pidfs != 0)
		GTEST_SKIP() << "this kernel lacks a feature itself (" << plain.group_signal << " "
			     << plain.get_info << " " << plain.pidfs << ")";
	probe_result no_group = probe_in_child({pwtest::refuse_group_signal_flag()});
	EXPECT_EQ(no_group.group_signal, EINVAL);
	EXPECT_EQ(no_group.get_info, 0);
	EXPECT_EQ(no_group.pidfs, 0);
	probe_result no_info = probe_in_child({pwtest::refuse_pidfd_get_info()});
	EXPECT_EQ(no_info.group_signal, 0);
	EXPECT_EQ(no_info.get_info, ENOTTY);
	EXPECT_EQ(no_info.pidfs, 0);
	probe_result no_pidfs = probe_in_child({pwtest::refuse_fstatfs()});
	EXPECT_EQ(no_pidfs.group_signal, 0);
	EXPECT_EQ(no_pidfs.get_info, 0);
	EXPECT_EQ(no_pidfs.pidfs, ENOSYS);
}

class FallbacksWatch : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(watchtest::become_subreaper()); }

	void start_ready(const std::vector<syscall_rule> &rules, topology *tree)
	{
		tree->monitor_refusals = rules;
		ASSERT_TRUE(tree->start());
		ASSERT_TRUE(tree->start_monitor());
		ASSERT_EQ(tree->monitor_output(), "READY\n")
			<< "monitor status " << tree->monitor_status();
	}
};

// Without the group flag the group is reached by its number while its leader is held unreaped:
// the number cannot have passed on then.
TEST_F(FallbacksWatch, WithoutTheGroupFlagALiveLeadersGroupIsKilled)
{
	topology tree;
	start_ready({pwtest::refuse_group_signal_flag()}, &tree);
	family child;
	ASSERT_TRUE(tree.spawn(&child));
	ASSERT_TRUE(tree.send_confirmed(line("TRACK", child.pid)));
	ASSERT_TRUE(tree.write_input("CLOSING\n"));
	EXPECT_EQ(tree.monitor_status(), 0);
	EXPECT_TRUE(wait_gone(child.pid));
	EXPECT_TRUE(wait_gone(child.grandchild));
	EXPECT_TRUE(untouched(tree.controller));
	EXPECT_EQ(tree.monitor_errors(), "");
}

// A tracked leader that ended and was reaped before the monitor took its exit: with the group
// flag its group is still killed through the hold; without it, the group's number can no
// longer be trusted and the group is left alone, a limit the manual states.
TEST_F(FallbacksWatch, GroupOfAReapedLeaderIsReachedOnlyWithTheGroupFlag)
{
	struct row {
		const char *name;
		std::vector<syscall_rule> rules;
		bool member_killed;
	};
	const row rows[] = {
		{"with the group flag", {}, true},
		{"without the group flag", {pwtest::refuse_group_signal_flag()}, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		topology tree;
		start_ready(r.rules, &tree);
		family child;
		ASSERT_TRUE(tree.spawn(&child));
		ASSERT_TRUE(tree.send_confirmed(line("TRACK", child.pid)));
		siginfo_t info{};
		ASSERT_EQ(kill(tree.monitor, SIGSTOP), 0);
		ASSERT_EQ(waitid(P_PID, static_cast<id_t>(tree.monitor), &info, WSTOPPED), 0);
		// The leader alone; the controller reaps it at once.
		ASSERT_EQ(kill(child.pid, SIGKILL), 0);
		ASSERT_TRUE(wait_gone(child.pid));
		for (int tries = 0; kill(child.pid, 0) == 0 && tries < 1000000; tries++) {
		}
		ASSERT_EQ(kill(child.pid, 0), -1) << "the leader was not reaped";
		ASSERT_EQ(kill(tree.monitor, SIGCONT), 0);
		ASSERT_TRUE(tree.send_confirmed(""));
		if (r.member_killed)
			EXPECT_TRUE(wait_gone(child.grandchild));
		else
			EXPECT_TRUE(untouched(child.grandchild));
		ASSERT_TRUE(tree.write_input("CLOSING\n"));
		EXPECT_EQ(tree.monitor_status(), 0);
		EXPECT_EQ(tree.monitor_errors(), "");
	}
}

// Without PIDFD_GET_INFO the parent comes from the process record, confirmed afterwards to
// belong to the held process; without pidfs every identity is a pid and a start time. Either
// way a watch run is what it always is: TRACK of the controller's child taken, TRACK of its
// grandchild (not the controller's child) refused, the owner's end killing the tracked group
// and the controller.
TEST_F(FallbacksWatch, WatchRunsWithoutGetInfoOrPidfs)
{
	struct row {
		const char *name;
		syscall_rule rule;
	};
	const row rows[] = {
		{"no PIDFD_GET_INFO", pwtest::refuse_pidfd_get_info()},
		{"no pidfs", pwtest::refuse_fstatfs()},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		{
			topology tree;
			start_ready({r.rule}, &tree);
			family child;
			ASSERT_TRUE(tree.spawn(&child));
			ASSERT_TRUE(tree.send_confirmed(line("TRACK", child.pid)));
			ASSERT_TRUE(tree.send_confirmed("")) << "TRACK was refused";
			ASSERT_TRUE(tree.owner_exit());
			EXPECT_EQ(tree.monitor_status(), 0);
			EXPECT_TRUE(wait_gone(child.pid));
			EXPECT_TRUE(wait_gone(child.grandchild));
			EXPECT_TRUE(wait_gone(tree.controller));
			EXPECT_EQ(tree.monitor_errors(), "");
		}
		{
			topology tree;
			start_ready({r.rule}, &tree);
			family child;
			ASSERT_TRUE(tree.spawn(&child));
			ASSERT_TRUE(tree.write_input(line("TRACK", child.grandchild)));
			EXPECT_EQ(tree.monitor_status(), 70);
			EXPECT_TRUE(wait_gone(tree.controller));
			EXPECT_TRUE(untouched(child.pid));
			EXPECT_TRUE(untouched(child.grandchild));
		}
	}
}

// The other modes under each refusal, end to end: `--supervise 1 -- true` and
// `--guard-parent -- true` run COMMAND and end with its status.
TEST(Fallbacks, SuperviseAndGuardParentRunUnderEachRefusal)
{
	const syscall_rule rules[] = {pwtest::refuse_group_signal_flag(),
				      pwtest::refuse_pidfd_get_info(), pwtest::refuse_fstatfs()};
	const std::vector<std::vector<std::string>> runs = {
		{"--supervise", "1", "--", "true"},
		{"--guard-parent", "--", "true"},
		{"--supervise", "1", "--", "sh", "-c", "exit 3"},
	};
	const std::string binary = pwtest::pidwarden_path();
	for (const syscall_rule &rule : rules) {
		for (const auto &args : runs) {
			SCOPED_TRACE(args[0] + " " + args.back() + ", rule on call " +
				     std::to_string(rule.number));
			pid_t child = fork();
			ASSERT_GE(child, 0);
			if (child == 0) {
				// Guard-parent mode wants its launcher to lead its group.
				setpgid(0, 0);
				if (pwtest::install_syscall_filter({rule}) != 0)
					_exit(125);
				std::vector<char *> argv{const_cast<char *>("pidwarden")};
				for (const auto &a : args)
					argv.push_back(const_cast<char *>(a.c_str()));
				argv.push_back(nullptr);
				execv(binary.c_str(), argv.data());
				_exit(127);
			}
			EXPECT_EQ(pwtest::wait_exit(child), args.back() == "exit 3" ? 3 : 0);
		}
	}
}

} // namespace
