// The guardian acts on COMMAND's pid only while that pid still names COMMAND. Made
// deterministic in a private pid namespace, where writing ns_last_pid picks the next pid: the
// guardian is stopped, COMMAND ends and is reaped, an unrelated process is started on
// COMMAND's old pid, and only then does the guardian see COMMAND's exit.
#include "guard_support.h"
#include "namespace.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace {

using guardtest::pipe_ends;
using pwtest::wait_exit;

// Field 22 of /proc/PID/stat: start time in clock ticks since boot.
long long start_ticks(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	auto paren = text.rfind(')');
	if (paren == std::string::npos)
		return -1;
	std::istringstream rest(text.substr(paren + 2));
	std::string word;
	for (int field = 3; field <= 22; field++)
		if (!(rest >> word))
			return -1;
	return std::stoll(word);
}

// Start times are counted in ticks, so a process started within the same tick as the old one
// would carry the same start time; the new one must come some ticks later.
void wait_until_ticks_after(long long ticks, long long later)
{
	long hz = sysconf(_SC_CLK_TCK);
	long long target_ns = (ticks + later) * (1000000000LL / hz);
	timespec at{static_cast<time_t>(target_ns / 1000000000LL),
		    static_cast<long>(target_ns % 1000000000LL)};
	while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &at, nullptr) != 0) {
	}
}

// Process 2 of the namespace: the owner. It adopts orphans, so the guardian, whose parent
// COMMAND ends first, is its child to reap.
std::string owner_with_reused_command_pid()
{
	std::ostringstream report;
	prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
	pipe_ends in, out, err, hold;
	pid_t launcher = fork();
	if (launcher == 0) {
		setpgid(0, 0);
		guardtest::exec_guard_parent({"sh", "-c", "echo $$; read -r _; exit 3"},
					     {in.r, out.w, err.w});
	}
	in.close_r();
	out.close_w();
	err.close_w();
	report << "command_pid_is_launcher="
	       << (guardtest::read_line(out.r) == std::to_string(launcher)) << "\n";
	long long old_start = start_ticks(launcher);
	pid_t guardian = guardtest::find_guardian(launcher);
	report << "guardian_found=" << (guardian > 1) << "\n";
	if (guardian <= 1) {
		kill(launcher, SIGKILL);
		wait_exit(launcher);
		return report.str();
	}

	// Asleep in its wait, the stopped guardian cannot run again before SIGCONT.
	kill(guardian, SIGSTOP);
	(void)!write(in.w, "\n", 1);
	report << "command_status=" << wait_exit(launcher) << "\n";

	wait_until_ticks_after(old_start, 3);
	report << "next_pid_set=" << pwtest::next_pid_will_be(launcher) << "\n";
	pid_t fresh = fork();
	if (fresh == 0) {
		// Not a group leader: it stays in the owner's group, and ends only when told.
		hold.close_w();
		char c;
		_exit(read(hold.r, &c, 1) == 0 ? 0 : 1);
	}
	hold.close_r();
	report << "fresh_on_old_pid=" << (fresh == launcher) << "\n";
	report << "fresh_start_differs=" << (start_ticks(fresh) != old_start) << "\n";

	kill(guardian, SIGCONT);
	report << "guardian_status=" << wait_exit(guardian) << "\n";
	report << "fresh_alive=" << pwtest::alive(fresh) << "\n";
	hold.close_w();
	report << "fresh_status=" << wait_exit(fresh) << "\n";
	report << "err=" << guardtest::escaped(pwtest::read_to_end(err.r)) << "\n";
	return report.str();
}

TEST(guard_pid_reuse, guardian_spares_a_fresh_process_on_commands_old_pid)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root for a private pid namespace";
	auto report = guardtest::run_as_namespace_init(
		[] {
			pipe_ends result;
			pid_t owner = fork();
			if (owner == 0) {
				std::string text = owner_with_reused_command_pid();
				(void)!write(result.w, text.data(), text.size());
				_exit(0);
			}
			result.close_w();
			std::string text = pwtest::read_to_end(result.r);
			return text + "owner_status=" + std::to_string(wait_exit(owner)) + "\n";
		});
	ASSERT_EQ(report["setup"], "");
	ASSERT_EQ(report["command_pid_is_launcher"], "1");
	ASSERT_EQ(report["guardian_found"], "1");
	EXPECT_EQ(report["command_status"], "3");
	ASSERT_EQ(report["next_pid_set"], "1");
	ASSERT_EQ(report["fresh_on_old_pid"], "1");
	ASSERT_EQ(report["fresh_start_differs"], "1");
	// The guardian saw COMMAND's exit and finished in order...
	EXPECT_EQ(report["guardian_status"], "0");
	// ...without touching the process that now holds the pid.
	EXPECT_EQ(report["fresh_alive"], "1");
	EXPECT_EQ(report["fresh_status"], "0");
	EXPECT_EQ(report["err"], "");
	EXPECT_EQ(report["owner_status"], "0");
	EXPECT_EQ(report["holder_status"], "0");
}

} // namespace
