// The watch monitor started at a descriptor limit: a lack of descriptors while it reads the
// owner and the controller is an arming failure, never a relationship that is no longer valid.
// The test is the owner; the controller, a child of ours, starts the monitor under the limit.

#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The test is the owner and its child the controller, which starts the monitor under the
// limit. Input is /dev/null, so a monitor that arms reads end of input at once and ends the
// run, killing its controller.
pwtest::run_result run_monitor_with_limit(int limit)
{
	pid_t owner = getpid();
	return pwtest::run_under_child(
		[owner] {
			return std::vector<std::string>{pwtest::pidwarden_path(), "--watch",
							std::to_string(owner),
							std::to_string(getpid())};
		},
		[limit] {
			rlimit r{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
			return setrlimit(RLIMIT_NOFILE, &r) == 0;
		});
}

TEST(WatchArming, RunningOutOfDescriptorsIsAnArmingFailure)
{
	const std::string ARMING = "pidwarden: cannot arm process ownership monitor: ";
	const std::string GONE = "pidwarden: owner/controller relationship is no longer valid";
	const std::string LOADER = "error while loading shared libraries";
	int arming_failures = 0;
	bool armed = false;
	for (int limit = 3; limit <= 32 && !armed; limit++) {
		SCOPED_TRACE("limit " + std::to_string(limit));
		pwtest::run_result o = run_monitor_with_limit(limit);
		// A program linked against shared libraries (as built with the sanitizers) may not even
		// load at the lowest limits: that is no answer of the program's, and says nothing.
		if (o.status == 127 && o.err.find(LOADER) != std::string::npos)
			continue;
		EXPECT_EQ(o.err.find(GONE), std::string::npos) << o.err;
		armed = o.out == "READY\n";
		if (!armed) {
			EXPECT_EQ(o.status, 70) << o.err;
			arming_failures += o.err.rfind(ARMING, 0) == 0;
		}
	}
	EXPECT_TRUE(armed) << "no limit up to 32 let the monitor arm";
	EXPECT_GT(arming_failures, 0);
}

} // namespace
