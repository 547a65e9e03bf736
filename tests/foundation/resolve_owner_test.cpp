// Owner resolution against chains of real processes: the test's own ancestry, and a chain
// built from pid 1 up in a private pid namespace, where a parent that is pid 1 can be arranged.
#include "modes/supervise/supervise.h"

#include "namespace.h"
#include "namespace_sandbox.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using pw::process_identity;

// One line per depth: "DEPTH RC ERRNO PID SEC USEC UNIQUE_ID".
void report_resolutions(int fd, int deepest)
{
	for (int depth = 1; depth <= deepest; depth++) {
		pw::held_process held = pw::NOTHING_HELD;
		errno = 0;
		const int rc = pw::resolve_owner(depth, &held);
		const int error = rc == 0 ? 0 : errno;
		const process_identity &owner = held.identity;
		dprintf(fd, "%d %d %d %d %llu %llu %llu\n", depth, rc, error, owner.pid,
			static_cast<unsigned long long>(owner.start_sec),
			static_cast<unsigned long long>(owner.start_usec),
			static_cast<unsigned long long>(owner.unique_id));
		pw::release_identity(&held);
	}
}

// The walker is a grandchild of the test: its chain is its parent, the test, and the test's
// own ancestors up to the last one whose parent is below 2. Every depth along it yields that
// ancestor as the test reads it; one more fails.
TEST(OwnerChain, ClimbsTheRealChainAndNoFurther)
{
	std::vector<pid_t> above_test;
	for (pid_t p = getpid(); p >= 2 && above_test.size() < 64; p = pwtest::parent_of(p))
		above_test.push_back(p);
	const int chain = 1 + static_cast<int>(above_test.size());
	ASSERT_LT(chain, 64);

	int report[2];
	ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
	pwtest::process_guard guard;
	pid_t middle = fork();
	if (middle == 0) {
		close(report[0]);
		pid_t walker = fork();
		if (walker == 0) {
			report_resolutions(report[1], chain + 1);
			_exit(0);
		}
		close(report[1]);
		_exit(foundation::reap(walker));
	}
	ASSERT_GT(middle, 0);
	guard.add(middle);
	close(report[1]);
	std::vector<pid_t> ancestors = {middle};
	ancestors.insert(ancestors.end(), above_test.begin(), above_test.end());
	// Read while the chain still stands: the middle process waits for the walker.
	std::vector<process_identity> expected;
	for (pid_t p : ancestors) {
		process_identity id{};
		ASSERT_EQ(pw::read_identity(p, &id, nullptr), 0);
		expected.push_back(id);
	}
	std::istringstream lines(pwtest::read_to_end(report[0]));
	close(report[0]);
	EXPECT_EQ(pwtest::wait_exit(middle), 0);

	for (int depth = 1; depth <= chain + 1; depth++) {
		SCOPED_TRACE(depth);
		int seen_depth = 0, rc = 0, error = 0;
		process_identity owner{};
		ASSERT_TRUE(lines >> seen_depth >> rc >> error >> owner.pid >> owner.start_sec >>
			    owner.start_usec >> owner.unique_id);
		ASSERT_EQ(seen_depth, depth);
		if (depth <= chain) {
			EXPECT_EQ(rc, 0);
			EXPECT_TRUE(pw::same_identity(&owner, &expected[static_cast<size_t>(depth - 1)]))
				<< "owner " << owner.pid << ", expected " << ancestors[static_cast<size_t>(depth - 1)];
		} else {
			EXPECT_EQ(rc, -1);
			EXPECT_EQ(error, ESRCH);
		}
	}
}

std::string resolution_at_depth(int depth)
{
	pw::held_process owner = pw::NOTHING_HELD;
	errno = 0;
	const int rc = pw::resolve_owner(depth, &owner);
	char text[64];
	if (rc == 0)
		snprintf(text, sizeof text, "owner %d", owner.identity.pid);
	else
		snprintf(text, sizeof text, "%d errno %d", rc, errno);
	pw::release_identity(&owner);
	return text;
}

// In a namespace the chain is known pid by pid: 1 -> 2 -> 3 -> walker. Depth 2 reaches pid 2,
// whose own parent, pid 1, is never looked at; depth 3 would need pid 1 and fails. A process
// started by pid 1, or orphaned to it, has no owner at depth 1, and neither has the program.
TEST(OwnerChain, ParentThatIsPidOneEndsTheChain)
{
	const std::string binary = pwtest::pidwarden_path();
	pwtest::namespace_result r = pwtest::in_pid_namespace([&](int report) {
		pid_t first = fork();
		if (first == 0) {
			pid_t second = fork();
			if (second == 0) {
				pid_t walker = fork();
				if (walker == 0) {
					for (int depth = 1; depth <= 4; depth++) {
						pw::held_process owner = pw::NOTHING_HELD;
						std::string seen = resolution_at_depth(depth);
						// The owner as read now: the identity must be that of the pid named.
						if (pw::resolve_owner(depth, &owner) == 0) {
							process_identity now{};
							if (pw::read_identity(owner.identity.pid, &now, nullptr) != 0 ||
							    !pw::same_identity(&owner.identity, &now))
								seen += " (start time differs)";
							pw::release_identity(&owner);
						}
						dprintf(report, "chain, depth %d: %s\n", depth, seen.c_str());
					}
					_exit(0);
				}
				_exit(foundation::reap(walker));
			}
			_exit(foundation::reap(second));
		}
		foundation::reap(first);

		pid_t direct = fork();
		if (direct == 0) {
			dprintf(report, "started by pid %d: %s\n", static_cast<int>(getppid()),
				resolution_at_depth(1).c_str());
			_exit(0);
		}
		foundation::reap(direct);

		// The orphan goes on only once its parent has been reaped here, which is after the
		// kernel handed it to pid 1.
		int go[2];
		if (pipe(go) == -1)
			return 1;
		pid_t middle = fork();
		if (middle == 0) {
			if (fork() == 0) {
				close(go[1]);
				char byte;
				(void)!read(go[0], &byte, 1);
				dprintf(report, "orphaned, now child of pid %d: %s\n",
					static_cast<int>(getppid()), resolution_at_depth(1).c_str());
				_exit(0);
			}
			_exit(0);
		}
		close(go[0]);
		foundation::reap(middle);
		close(go[1]);
		while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR)
			;

		int err[2];
		if (pipe(err) == -1)
			return 1;
		pid_t program = fork();
		if (program == 0) {
			dup2(err[1], 2);
			execl(binary.c_str(), "pidwarden", "--supervise", "1", "--", "true",
			      static_cast<char *>(nullptr));
			_exit(127);
		}
		close(err[1]);
		std::string text;
		char chunk[256];
		ssize_t n;
		while ((n = read(err[0], chunk, sizeof chunk)) > 0 || (n == -1 && errno == EINTR))
			if (n > 0)
				text.append(chunk, static_cast<size_t>(n));
		dprintf(report, "pidwarden started by pid 1: %d, %s", foundation::reap(program),
			text.c_str());
		return 0;
	});
	if (r.unavailable)
		GTEST_SKIP() << "no private pid and mount namespace here";
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.report, "chain, depth 1: owner 3\n"
			    "chain, depth 2: owner 2\n"
			    "chain, depth 3: -1 errno 3\n"
			    "chain, depth 4: -1 errno 3\n"
			    "started by pid 1: -1 errno 3\n"
			    "orphaned, now child of pid 1: -1 errno 3\n"
			    "pidwarden started by pid 1: 70, "
			    "pidwarden: cannot resolve controlling owner process: No such process\n");
}

} // namespace
