// Process records and identities, read from real processes: parent pid, start time, what an
// exec keeps, what a reaped process leaves, and command names that look like fields.
#include "proc/identity.h"

#include "namespace_sandbox.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/prctl.h>
#include <time.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

using pw::process_identity;

uint64_t boot_clock_usec()
{
	timespec now{};
	clock_gettime(CLOCK_BOOTTIME, &now);
	return static_cast<uint64_t>(now.tv_sec) * 1000000u +
	       static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

uint64_t start_usec_of(const process_identity &id)
{
	return id.start_sec * 1000000u + id.start_usec;
}

std::string file_text(const std::string &path)
{
	std::ifstream in(path);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Blocks a forked child until the test writes one byte, then runs next in it.
struct held_child {
	pwtest::process_guard guard;
	pid_t pid = -1;
	int go = -1;

	template <typename F> explicit held_child(F next)
	{
		int ends[2];
		if (pipe2(ends, O_CLOEXEC) == -1)
			return;
		pid = fork();
		if (pid == 0) {
			close(ends[1]);
			char byte;
			if (read(ends[0], &byte, 1) != 1)
				_exit(98);
			next();
			_exit(97);
		}
		close(ends[0]);
		go = ends[1];
		guard.add(pid);
	}
	~held_child()
	{
		if (go >= 0)
			close(go);
	}
	bool release() const
	{
		return write(go, "g", 1) == 1;
	}
};

TEST(ProcessRecord, OwnRecordNamesOurParent)
{
	process_identity self{};
	int32_t parent = -1;
	ASSERT_EQ(pw::read_identity(getpid(), &self, &parent), 0);
	EXPECT_EQ(self.pid, getpid());
	EXPECT_EQ(parent, getppid());
	EXPECT_LT(self.start_usec, 1000000u);

	// Without a place for the parent the identity is filled all the same.
	process_identity again{};
	ASSERT_EQ(pw::read_identity(getpid(), &again, nullptr), 0);
	EXPECT_TRUE(pw::same_identity(&again, &self));
}

// The start time is counted on the boot clock: a child's lies between readings of that clock
// taken just before and just after its fork (less one tick, for the record's resolution).
TEST(ProcessRecord, ChildStartTimeIsWhenItWasForked)
{
	const uint64_t tick = 1000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
	pwtest::process_guard guard;
	const uint64_t before = boot_clock_usec();
	pid_t child = guard.add(foundation::spawn_paused(0));
	const uint64_t after = boot_clock_usec();
	ASSERT_GT(child, 0);

	process_identity id{};
	int32_t parent = -1;
	ASSERT_EQ(pw::read_identity(child, &id, &parent), 0);
	EXPECT_EQ(id.pid, child);
	EXPECT_EQ(parent, getpid());
	EXPECT_LT(id.start_usec, 1000000u);
	EXPECT_GT(start_usec_of(id) + tick, before);
	EXPECT_LE(start_usec_of(id), after);

	process_identity self{};
	ASSERT_EQ(pw::read_identity(getpid(), &self, nullptr), 0);
	EXPECT_TRUE(pw::not_younger_than(&self, &id));
	EXPECT_FALSE(pw::not_younger_than(&id, &self));
}

// Where pidfds live on pidfs, the unique id is the inode number of any pidfd on the process:
// the same from every reader, never 0, and larger for every later process.
TEST(ProcessRecord, UniqueIdIsThePidfsInodeWhereThereIsOne)
{
	int fd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
	ASSERT_GE(fd, 0);
	struct statfs fs;
	struct stat st;
	ASSERT_EQ(fstatfs(fd, &fs), 0);
	ASSERT_EQ(fstat(fd, &st), 0);
	close(fd);
	process_identity self{};
	ASSERT_EQ(pw::read_identity(getpid(), &self, nullptr), 0);
	if (static_cast<unsigned long>(fs.f_type) != 0x50494446ul) {
		EXPECT_EQ(self.unique_id, 0u) << "no pidfs: no unique id";
		GTEST_SKIP() << "this kernel keeps pidfds on an anonymous inode (before Linux 6.9)";
	}
	EXPECT_EQ(self.unique_id, static_cast<uint64_t>(st.st_ino));

	pwtest::process_guard guard;
	pid_t child = guard.add(foundation::spawn_paused(0));
	ASSERT_GT(child, 0);
	process_identity id{};
	ASSERT_EQ(pw::read_identity(child, &id, nullptr), 0);
	EXPECT_GT(id.unique_id, self.unique_id);
}

TEST(ProcessRecord, StartTimeAndParentSurviveExec)
{
	const std::string linger = pwtest::helper_path("linger");
	int out[2];
	ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
	held_child child([&] {
		dup2(out[1], 1);
		execl(linger.c_str(), "linger", static_cast<char *>(nullptr));
	});
	close(out[1]);
	ASSERT_GT(child.pid, 0);

	process_identity before{};
	int32_t parent_before = -1;
	ASSERT_EQ(pw::read_identity(child.pid, &before, &parent_before), 0);
	ASSERT_TRUE(child.release());
	// The helper writes this only once its own image runs.
	ASSERT_EQ(pwtest::read_bounded(out[0], 6), "READY\n");
	close(out[0]);

	process_identity after{};
	int32_t parent_after = -1;
	ASSERT_EQ(pw::read_identity(child.pid, &after, &parent_after), 0);
	EXPECT_TRUE(pw::same_identity(&before, &after));
	EXPECT_EQ(parent_before, getpid());
	EXPECT_EQ(parent_after, getpid());
}

// No record: the call fails with ESRCH and leaves both places as they were.
TEST(ProcessRecord, UnreadablePidLeavesEverythingUntouched)
{
	pid_t reaped = fork();
	if (reaped == 0)
		_exit(0);
	ASSERT_GT(reaped, 0);
	ASSERT_EQ(pwtest::wait_exit(reaped), 0);

	for (int32_t pid : {static_cast<int32_t>(reaped), 0, -1, INT32_MIN, INT32_MAX}) {
		SCOPED_TRACE(pid);
		process_identity id{77, 88, 99, 111};
		int32_t parent = 55;
		errno = 0;
		EXPECT_EQ(pw::read_identity(pid, &id, &parent), -1);
		EXPECT_EQ(errno, ESRCH);
		EXPECT_EQ(id.pid, 77);
		EXPECT_EQ(id.start_sec, 88u);
		EXPECT_EQ(id.start_usec, 99u);
		EXPECT_EQ(id.unique_id, 111u);
		EXPECT_EQ(parent, 55);
	}
}

// Command names hold whatever a process chooses, parentheses, spaces, digits and newlines
// included; read from the first ')' the fields after them would name pid 1 as the parent.
TEST(ProcessRecord, CommandNameThatLooksLikeFieldsIsSkipped)
{
	const char *names[] = {
		"a) (b c",
		") S 1 1 1 1 1 1",
		"x) (\n) R 1 2 3",
		")))) 1 ((((",
		"(",
	};
	for (const char *name : names) {
		SCOPED_TRACE(name);
		int ack[2];
		ASSERT_EQ(pipe2(ack, O_CLOEXEC), 0);
		held_child child([&] {
			prctl(PR_SET_NAME, name);
			if (write(ack[1], "n", 1) != 1)
				_exit(96);
			for (;;)
				pause();
		});
		close(ack[1]);
		ASSERT_GT(child.pid, 0);

		process_identity before{};
		ASSERT_EQ(pw::read_identity(child.pid, &before, nullptr), 0);
		ASSERT_TRUE(child.release());
		ASSERT_EQ(pwtest::read_bounded(ack[0], 1), "n");
		close(ack[0]);
		ASSERT_EQ(file_text("/proc/" + std::to_string(child.pid) + "/comm"),
			  std::string(name) + "\n");

		process_identity after{};
		int32_t parent = -1;
		ASSERT_EQ(pw::read_identity(child.pid, &after, &parent), 0);
		EXPECT_EQ(parent, getpid());
		EXPECT_TRUE(pw::same_identity(&before, &after));
	}
}

TEST(ProcessRecord, NotYoungerThanOrdersByUniqueIdThenSecondsThenMicroseconds)
{
	struct order_case {
		uint64_t a_sec, a_usec, a_id, b_sec, b_usec, b_id;
		bool a_not_younger;
	};
	const order_case cases[] = {
		{100, 500, 0, 100, 500, 0, true},     // equal start: a parent may start in its child's tick
		{99, 999999, 0, 100, 0, 0, true},     // seconds decide, even with more microseconds
		{100, 0, 0, 99, 999999, 0, false},
		{100, 500, 0, 100, 501, 0, true},
		{100, 501, 0, 100, 500, 0, false},    // one microsecond younger
		{0, 0, 0, 0, 0, 0, true},
		{0, 0, 0, UINT64_MAX, UINT64_MAX, 0, true},
		{UINT64_MAX, 0, 0, 1, UINT64_MAX, 0, false}, // unsigned: the largest second is the latest
		{1u << 31, 0, 0, (1ull << 32) + 5, 0, 0, true},
		// Both with a unique id: it decides, whatever the start times (same tick, either order).
		{100, 0, 7, 100, 0, 8, true},
		{100, 0, 8, 100, 0, 7, false},
		{100, 0, 7, 99, 0, 8, true},
		{99, 0, 8, 100, 0, 7, false},
		{100, 0, 7, 100, 0, 7, true},
		{100, 0, UINT64_MAX, 100, 0, 1, false},
		// Only one side with a unique id: start times decide.
		{100, 0, 9, 100, 1, 0, true},
		{100, 1, 0, 100, 0, 9, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.a_sec << "." << c.a_usec << "#" << c.a_id << " vs "
						<< c.b_sec << "." << c.b_usec << "#" << c.b_id);
		process_identity a{10, c.a_sec, c.a_usec, c.a_id};
		process_identity b{20, c.b_sec, c.b_usec, c.b_id};
		EXPECT_EQ(pw::not_younger_than(&a, &b), c.a_not_younger);
	}
}

TEST(ProcessRecord, SameIdentityNeedsEveryFieldBothSidesHave)
{
	const process_identity base{1234, 5678, 910, 42};
	struct same_case {
		const char *name;
		process_identity other;
		bool same;
	};
	const same_case cases[] = {
		{"all equal", {1234, 5678, 910, 42}, true},
		{"other pid", {1235, 5678, 910, 42}, false},
		{"other second", {1234, 5679, 910, 42}, false},
		{"other microsecond", {1234, 5678, 911, 42}, false},
		{"second past 32 bits", {1234, 5678 + (1ull << 32), 910, 42}, false},
		{"negative pid", {-1234, 5678, 910, 42}, false},
		{"same tick, other unique id: a newcomer", {1234, 5678, 910, 43}, false},
		{"no unique id on one side: start time decides", {1234, 5678, 910, 0}, true},
		{"no unique id, other start", {1234, 5678, 912, 0}, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(pw::same_identity(&base, &c.other), c.same);
		EXPECT_EQ(pw::same_identity(&c.other, &base), c.same);
	}
}

} // namespace
