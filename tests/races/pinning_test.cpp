// The window between taking a hold and reading through it, hit on purpose with the scripted
// records: the process ends, is reaped and its pid handed to a newcomer just before the read.
// The read then shows the newcomer's record, which must never be taken for the held process.
#include "proc/identity.h"

#include "namespace.h"
#include "race_support.h"
#include "scripted_records.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class Pinning : public ::testing::Test {
protected:
	void SetUp() override { scripted::reset(); }
	void TearDown() override { scripted::reset(); }
};

// Between the hold and its first read, or between the read and the reading again, the held
// process is replaced under its pid by a newcomer started in the same instant: neither read
// may succeed, with unique ids (exact) or without them (start times of one tick).
TEST_F(Pinning, PidPassedOnAfterTheHoldFailsEveryReadThroughIt)
{
	for (bool unique_ids : {true, false}) {
		for (int nth : {1, 2}) {
			SCOPED_TRACE(std::string(unique_ids ? "unique ids" : "start times only") +
				     (nth == 1 ? ", before the first read" : ", before the reading again"));
			pwtest::namespace_result ns = pwtest::in_pid_namespace([&](int report) {
				scripted::reset();
				scripted::set_unique_ids(unique_ids);
				pid_t target = fork();
				if (target == 0)
					race::sleep_forever();
				pid_t successor = -1;
				scripted::before_read(target, nth, [&] {
					kill(target, SIGKILL);
					waitpid(target, nullptr, 0);
					pwtest::next_pid_will_be(target);
					successor = fork();
					if (successor == 0)
						race::sleep_forever();
				});
				pw::held_process held = pw::NOTHING_HELD;
				int32_t parent = 0;
				int held_rc = pw::hold_identity(target, &held, &parent);
				int failures = 0;
				if (nth == 1 && held_rc != -1) {
					dprintf(report, "the newcomer's record was read as the held one\n");
					failures++;
				}
				if (nth == 2) {
					if (held_rc != 0)
						return 3;
					errno = 0;
					if (pw::reread_identity(&held, &parent) != -1 || errno != ESRCH) {
						dprintf(report, "the reading again passed on the newcomer\n");
						failures++;
					}
					pw::kill_identity(&held, 1);
					pw::release_identity(&held);
				}
				if (successor != target) {
					dprintf(report, "pid %d went to %d\n", target, successor);
					failures++;
				}
				if (!pwtest::alive(successor)) {
					dprintf(report, "the newcomer holding pid %d was killed\n", target);
					failures++;
				}
				return failures;
			});
			if (ns.unavailable)
				GTEST_SKIP() << "no private pid and mount namespace here";
			EXPECT_EQ(ns.status, 0) << ns.report;
			EXPECT_EQ(ns.report, "");
		}
	}
}

} // namespace
