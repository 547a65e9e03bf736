// The controller's pid passes to an unrelated process while the monitor is stopped; when the
// owner then exits, the monitor must refuse to kill the newcomer. Inside a private pid
// namespace the next pid can be chosen, which makes the reuse certain instead of hoped for.
#include "namespace.h"
#include "support.h"
#include "topology.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using watchtest::topology;

// Field 22 of /proc/PID/stat: the start time in clock ticks.
std::string start_ticks(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	auto close = text.rfind(')');
	if (close == std::string::npos)
		return "";
	std::istringstream rest(text.substr(close + 2));
	std::string word;
	for (int field = 3; field <= 22; field++)
		if (!(rest >> word))
			return "";
	return word;
}

void sleep_ms(long ms)
{
	timespec t{ms / 1000, (ms % 1000) * 1000000};
	while (nanosleep(&t, &t) == -1 && errno == EINTR) {
	}
}

// Runs as the first process of the namespace; returns "" when everything held, or what did
// not.
std::string reuse_scenario()
{
	topology tree;
	if (!tree.start() || !tree.start_monitor())
		return "cannot build the tree";
	if (tree.monitor_output() != "READY\n")
		return "no readiness token";
	const pid_t old_controller = tree.controller;
	const std::string old_start = start_ticks(old_controller);

	if (kill(tree.monitor, SIGSTOP) != 0)
		return "cannot stop the monitor";
	siginfo_t info{};
	if (waitid(P_PID, static_cast<id_t>(tree.monitor), &info, WSTOPPED | WNOWAIT) != 0 ||
	    info.si_code != CLD_STOPPED)
		return "the monitor did not stop";

	if (!tree.controller_exit() || !tree.owner_reaps_controller())
		return "the controller did not end";
	// Start times count in clock ticks (10 ms at 100 Hz): a newcomer started within the old
	// process's tick would carry the same identity, which no identity test can tell apart.
	sleep_ms(30);
	if (!pwtest::next_pid_will_be(old_controller))
		return std::string("cannot choose the next pid: ") + strerror(errno);
	pwtest::process_guard guard;
	pid_t newcomer = guard.add(fork());
	if (newcomer == 0) {
		for (;;)
			pause();
	}
	if (newcomer != old_controller)
		return "the newcomer got pid " + std::to_string(newcomer) + ", not " +
		       std::to_string(old_controller);
	if (start_ticks(newcomer) == old_start)
		return "the newcomer started in the old controller's tick";

	if (!tree.owner_exit())
		return "the owner did not exit";
	if (kill(tree.monitor, SIGCONT) != 0)
		return "cannot continue the monitor";
	int status = tree.monitor_status();
	std::string report;
	if (status != 0)
		report += "monitor status " + std::to_string(status) + "; ";
	if (!watchtest::untouched(newcomer))
		report += "the newcomer on the controller's old pid was killed; ";
	return report;
}

TEST(WatchPidReuse, NewcomerOnTheControllersPidSurvivesTheOwnersExit)
{
	pwtest::namespace_result ns = pwtest::in_pid_namespace([](int report) {
		std::string text = reuse_scenario();
		(void)!write(report, text.data(), text.size());
		return text.empty() ? 0 : 1;
	});
	if (ns.unavailable && ns.report.find(strerror(EPERM)) != std::string::npos)
		GTEST_SKIP() << "no private pid namespace here: " << ns.report;
	EXPECT_EQ(ns.report, "");
	EXPECT_EQ(ns.status, 0);
}

} // namespace
