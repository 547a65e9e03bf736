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

struct outcome {
	int status = -1; // the monitor's, or 128 + SIGKILL once it has killed its controller
	std::string out;
	std::string err;
};

// Input is /dev/null, so a monitor that arms reads end of input at once and ends the run.
outcome run_monitor_with_limit(int limit)
{
	outcome result;
	int out[2], err[2];
	if (pipe(out) != 0 || pipe(err) != 0)
		return result;
	pid_t owner = getpid();
	pid_t controller = fork();
	if (controller == 0) {
		std::vector<std::string> argv = {pwtest::pidwarden_path(), "--watch",
						 std::to_string(owner), std::to_string(getpid())};
		pid_t monitor = fork();
		if (monitor == 0) {
			int null = open("/dev/null", O_RDONLY);
			dup2(null, 0);
			dup2(out[1], 1);
			dup2(err[1], 2);
			syscall(SYS_close_range, 3, ~0u, 0);
			rlimit r{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
			if (setrlimit(RLIMIT_NOFILE, &r) != 0)
				_exit(99);
			std::vector<char *> args;
			for (const std::string &a : argv)
				args.push_back(const_cast<char *>(a.c_str()));
			args.push_back(nullptr);
			execv(args[0], args.data());
			_exit(127);
		}
		close(out[1]);
		close(err[1]);
		int status = pwtest::wait_exit(monitor);
		_exit(status < 0 ? 255 : status);
	}
	close(out[1]);
	close(err[1]);
	result.out = pwtest::read_to_end(out[0]);
	result.err = pwtest::read_to_end(err[0]);
	result.status = pwtest::wait_exit(controller);
	close(out[0]);
	close(err[0]);
	return result;
}

TEST(WatchArming, RunningOutOfDescriptorsIsAnArmingFailure)
{
	const std::string ARMING = "pidwarden: cannot arm process ownership monitor: ";
	const std::string GONE = "pidwarden: owner/controller relationship is no longer valid";
	int arming_failures = 0;
	bool armed = false;
	for (int limit = 3; limit <= 32 && !armed; limit++) {
		SCOPED_TRACE("limit " + std::to_string(limit));
		outcome o = run_monitor_with_limit(limit);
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
