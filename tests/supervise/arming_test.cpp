// Supervise mode where arming meets a limit or a process of another user: a lack of
// descriptors is an arming failure, never an owner that is gone, and an owner that the program
// may not signal is there all the same. The real binary, started from a fork of the test that
// sets the limit or the user first.

#include "support.h"
#include "syscall_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using pwtest::pidwarden_path;

// The program with COMMAND `sh -c 'echo ran'`, started by a child of ours, its owner at depth 1.
pwtest::run_result run_supervised(const std::function<bool()> &prepare)
{
	return pwtest::run_under_child(
		[] {
			return std::vector<std::string>{pidwarden_path(), "--supervise", "1", "--",
							"sh", "-c", "echo ran"};
		},
		prepare);
}

// From three descriptors (the standard ones alone) up to room for a whole run, each limit ends
// either in the run or in an arming failure: the owner, our own child, never seems gone, and
// COMMAND is never started only to be killed for want of a descriptor to adopt it.
TEST(SuperviseArming, RunningOutOfDescriptorsIsAnArmingFailure)
{
	const std::string ARMING = "pidwarden: cannot arm supervisor process monitor: ";
	const std::string GONE = "pidwarden: cannot resolve controlling owner process";
	const std::string LOADER = "error while loading shared libraries";
	int arming_failures = 0;
	bool ran = false;
	for (int limit = 3; limit <= 32 && !ran; limit++) {
		SCOPED_TRACE("limit " + std::to_string(limit));
		pwtest::run_result o = run_supervised([limit] {
			rlimit r{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
			return setrlimit(RLIMIT_NOFILE, &r) == 0;
		});
		// A program linked against shared libraries (as built with the sanitizers) may not even
		// load at the lowest limits: that is no answer of the program's, and says nothing.
		if (o.status == 127 && o.err.find(LOADER) != std::string::npos)
			continue;
		EXPECT_EQ(o.err.find(GONE), std::string::npos) << o.err;
		ran = o.out == "ran\n";
		if (!ran) {
			EXPECT_EQ(o.status, 70) << o.err;
			// Never a COMMAND started and then killed without a word.
			EXPECT_EQ(o.err.rfind(ARMING, 0), 0u) << o.err;
			arming_failures += o.err.rfind(ARMING, 0) == 0;
		} else {
			EXPECT_EQ(o.status, 0) << o.err;
		}
	}
	EXPECT_TRUE(ran) << "no limit up to 32 let the run through";
	EXPECT_GT(arming_failures, 0);
}

// The program runs as nobody and its owner as root: a null signal to the owner is refused
// (EPERM), which says the owner is there. PIDFD_GET_INFO is refused as on kernels before it,
// so that the owner's record is confirmed that way.
TEST(SuperviseArming, AnOwnerThatMayNotBeSignalledIsThere)
{
	ASSERT_EQ(geteuid(), 0u) << "the case needs root to change user";
	pwtest::run_result o = run_supervised([] {
		return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 &&
		       pwtest::install_syscall_filter({pwtest::refuse_pidfd_get_info()}) == 0;
	});
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.out, "ran\n");
	EXPECT_EQ(o.status, 0);
}

} // namespace
