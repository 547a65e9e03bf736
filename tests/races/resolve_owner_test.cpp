// Owner resolution against scripted records of the test's own chain of parents: every cause of
// failure, where each generation's reads happen, and what the owner's identity carries.
#include "modes/supervise/supervise.h"

#include "scripted_records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include <unistd.h>

namespace {

using scripted::record;

// Asks the kernel directly, past the script, so the call neither counts as a read nor shows in the
// trace.
record truth(pid_t pid)
{
	record r;
	EXPECT_TRUE(scripted::kernel_record(pid, &r)) << pid;
	return r;
}

class ResolveOwner : public ::testing::Test {
protected:
	void SetUp() override
	{
		scripted::reset();
		self = getpid();
		parent = getppid();
		grandparent = static_cast<pid_t>(truth(parent).ppid);
		// With pid 1 as grandparent the climb to the second generation would fail without any
		// script.
		ASSERT_GT(grandparent, 1) << "the test needs two generations above it";
	}
	void TearDown() override { scripted::reset(); }

	pid_t self = -1;
	pid_t parent = -1;
	pid_t grandparent = -1;
};

// The script gets the pids as arguments because they are known only once SetUp has run.
struct failure_case {
	const char *cause;
	int depth;
	std::function<void(pid_t self, pid_t parent, pid_t grandparent)> script;
};

// Each step reads the child, the candidate parent, then the child again. Rules on read 1 therefore
// break the climb itself, and rules on read 2 break the check that the child is unchanged. At
// depth 2 the parent's read 1 is made as a candidate and its read 2 as the child read again.
TEST_F(ResolveOwner, EveryInconsistencyFailsWithESRCH)
{
	const std::vector<failure_case> cases = {
		{"own record unreadable", 1, [](pid_t s, pid_t, pid_t) { scripted::unreadable_at(s, 1); }},
		{"own parent is pid 1", 1, [](pid_t s, pid_t, pid_t) { scripted::parent_at(s, 1, 1); }},
		{"own parent is pid 0", 1, [](pid_t s, pid_t, pid_t) { scripted::parent_at(s, 1, 0); }},
		{"own parent pid negative", 1,
		 [](pid_t s, pid_t, pid_t) { scripted::parent_at(s, 1, 0xffffffffu); }},
		{"candidate has exited", 1, [](pid_t, pid_t p, pid_t) { scripted::unreadable_at(p, 1); }},
		{"candidate one microsecond younger", 1,
		 [](pid_t s, pid_t p, pid_t) {
			 // The smallest possible difference: the seconds are equal, so only the microseconds
			 // show that the candidate started later.
			 record me = truth(s);
			 scripted::start_at(p, 1, me.start_sec, me.start_usec + 1);
		 }},
		{"candidate a second younger with fewer microseconds", 1,
		 [](pid_t s, pid_t p, pid_t) {
			 // The candidate starts at 101.000000 and the child at 100.500000. Comparing
			 // microseconds alone would find 0 below 500000 and wrongly take the candidate for the
			 // older one. Both of the child's reads get the same start, so its second reading
			 // cannot be what fails.
			 scripted::start_at(s, 1, 100, 500000);
			 scripted::start_at(s, 2, 100, 500000);
			 scripted::start_at(p, 1, 101, 0);
		 }},
		{"own re-read fails", 1, [](pid_t s, pid_t, pid_t) { scripted::unreadable_at(s, 2); }},
		{"own start seconds changed", 1,
		 [](pid_t s, pid_t, pid_t) { scripted::start_moved_at(s, 2); }},
		{"own start microseconds changed", 1,
		 [](pid_t s, pid_t, pid_t) {
			 // The seconds stay as they were, so a check of seconds alone would miss the change.
			 record me = truth(s);
			 scripted::start_at(s, 2, me.start_sec, me.start_usec + 1);
		 }},
		{"re-parented between the reads", 1,
		 [](pid_t s, pid_t, pid_t) { scripted::parent_at(s, 2, 1); }},
		{"second generation: chain ends at pid 1", 2,
		 [](pid_t, pid_t p, pid_t) { scripted::parent_at(p, 1, 1); }},
		{"second generation: grandparent has exited", 2,
		 [](pid_t, pid_t, pid_t g) { scripted::unreadable_at(g, 1); }},
		{"second generation: grandparent younger than parent", 2,
		 [](pid_t, pid_t p, pid_t g) {
			 // The first step is left truthful, so the failure has to come from the second.
			 record mid = truth(p);
			 scripted::start_at(g, 1, mid.start_sec + 1, mid.start_usec);
		 }},
		{"second generation: parent's re-read fails", 2,
		 [](pid_t, pid_t p, pid_t) { scripted::unreadable_at(p, 2); }},
		{"second generation: parent re-parented", 2,
		 [](pid_t, pid_t p, pid_t) { scripted::parent_at(p, 2, 1); }},
	};
	for (const failure_case &c : cases) {
		SCOPED_TRACE(c.cause);
		// Drops the previous case's rules and sets the read counts back to zero, so that read 1 is
		// again the first.
		scripted::reset();
		c.script(self, parent, grandparent);
		pw::held_process owner = {{-7, 7, 7, 7}, -1, false};
		// Cleared so that ESRCH must come from this call and not from the case before.
		errno = 0;
		EXPECT_EQ(pw::resolve_owner(c.depth, &owner), -1) << scripted::describe_trace();
		EXPECT_EQ(errno, ESRCH);
	}
}

// A failure is final: nothing is read after the read that showed it.
TEST_F(ResolveOwner, StopsReadingAtTheFirstInconsistency)
{
	// Depth 3 leaves plenty of reads to make, but the first one already names pid 1 as the parent.
	scripted::parent_at(self, 1, 1);
	pw::held_process owner = pw::NOTHING_HELD;
	EXPECT_EQ(pw::resolve_owner(3, &owner), -1);
	EXPECT_EQ(scripted::total_reads(), 1) << "pid 1 or 0 must never be read";

	scripted::reset();
	scripted::unreadable_at(parent, 1);
	EXPECT_EQ(pw::resolve_owner(3, &owner), -1);
	// The own record and the parent's failed one; the own record is not read a second time.
	EXPECT_EQ(scripted::total_reads(), 2);
}

TEST_F(ResolveOwner, DepthOneYieldsTheParentAsReadInItsStep)
{
	// Equal start times pass, and the identity carries the start read in the step that reached
	// the owner, not a later reading.
	record me = truth(self);
	// Both own reads and the parent's are given one start time, the boundary at which a candidate
	// is not younger than its child.
	scripted::start_at(self, 1, me.start_sec, me.start_usec);
	scripted::start_at(self, 2, me.start_sec, me.start_usec);
	scripted::start_at(parent, 1, me.start_sec, me.start_usec);
	// The owner's own parent is never examined.
	scripted::parent_at(parent, 1, 1);
	pw::held_process owner = pw::NOTHING_HELD;
	ASSERT_EQ(pw::resolve_owner(1, &owner), 0) << scripted::describe_trace();
	EXPECT_EQ(owner.identity.pid, parent);
	EXPECT_EQ(owner.identity.start_sec, me.start_sec);
	EXPECT_EQ(owner.identity.start_usec, me.start_usec);
	// Own record, the parent's, own record again: 1 + 2 * depth reads.
	ASSERT_EQ(scripted::trace().size(), 3u);
	// The order matters as much as the count: the second own read must follow the parent's, or it
	// could not show a change made in between.
	EXPECT_EQ(scripted::trace()[0].pid, self);
	EXPECT_EQ(scripted::trace()[1].pid, parent);
	EXPECT_EQ(scripted::trace()[2].pid, self);
}

TEST_F(ResolveOwner, DepthTwoClimbsOneGenerationMore)
{
	// No rules are set, so the real chain of processes answers.
	pw::held_process owner = pw::NOTHING_HELD;
	ASSERT_EQ(pw::resolve_owner(2, &owner), 0) << scripted::describe_trace();
	record g = truth(grandparent);
	EXPECT_EQ(owner.identity.pid, grandparent);
	EXPECT_EQ(owner.identity.start_sec, g.start_sec);
	EXPECT_EQ(owner.identity.start_usec, g.start_usec);
	std::vector<pid_t> order;
	for (const scripted::read_entry &e : scripted::trace())
		order.push_back(e.pid);
	// Five reads, 1 + 2 * 2. The parent's record, read second, also names the grandparent, so the
	// second step adds only the grandparent's read and the parent's second one.
	EXPECT_EQ(order, (std::vector<pid_t>{self, parent, self, grandparent, parent}));
}

// Relies on the real chain above the test being shorter than 64 generations.
TEST_F(ResolveOwner, DeeperThanTheChainFails)
{
	pw::held_process owner = pw::NOTHING_HELD;
	errno = 0;
	EXPECT_EQ(pw::resolve_owner(64, &owner), -1);
	EXPECT_EQ(errno, ESRCH);
	// It climbed as far as the chain goes and stopped at pid 1 without reading it.
	for (const scripted::read_entry &e : scripted::trace())
		EXPECT_GT(e.pid, 1);
	// A full climb of 64 generations would take 129 reads; fewer show that it ended early.
	EXPECT_LT(scripted::total_reads(), 1 + 2 * 64);
}

} // namespace
