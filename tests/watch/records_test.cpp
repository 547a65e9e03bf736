// The watch mode's decisions about identities, against scripted process records: the order
// test of an owner and its controller, and a "TRACK" whose child changes between the check and
// the confirming read. Real processes cannot be made to do either on demand.
#include "modes/watch/watch.h"
#include "proc/events.h"
#include "scripted_records.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// What one read of a process record answers.
struct record {
	bool readable = true;
	uint32_t ppid = 0;
	uint64_t start_sec = 0;
	uint64_t start_usec = 0;
};

constexpr int OWNER = 100;
constexpr int CONTROLLER = 200;
constexpr uint64_t TOP_BIT = uint64_t{1} << 63;

record unreadable()
{
	record r;
	r.readable = false;
	return r;
}

record started(uint32_t ppid, uint64_t sec, uint64_t usec)
{
	return record{true, ppid, sec, usec};
}

// Each scripted pid: the number of its last scripted read, and what every later read answers.
struct script_end {
	int nth = 0;
	record then;
};

std::map<pid_t, script_end> &scripts()
{
	static std::map<pid_t, script_end> ends;
	return ends;
}

// Forgets every script; reads of pids without one fail.
void clear()
{
	scripted::reset();
	scripts().clear();
	// Within a script the rules make the answer, so any record will do there.
	scripted::set_source([](pid_t pid, scripted::record *out) {
		auto it = scripts().find(pid);
		if (it == scripts().end())
			return false;
		const record &then = it->second.then;
		*out = scripted::record{then.ppid, then.start_sec, then.start_usec};
		return scripted::reads_of(pid) <= it->second.nth || then.readable;
	});
}

// The nth read of pid from now answers records[n-1], and every later read the last one. A
// failed read fails with EACCES, not ESRCH (past the script: ESRCH), since callers must report
// every failed read the same way.
void script(pid_t pid, const std::vector<record> &records)
{
	const int done = scripted::reads_of(pid);
	for (size_t i = 0; i < records.size(); i++) {
		const int nth = done + static_cast<int>(i) + 1;
		const record &r = records[i];
		if (!r.readable) {
			scripted::unreadable_at(pid, nth, EACCES);
			continue;
		}
		scripted::parent_at(pid, nth, r.ppid);
		scripted::start_at(pid, nth, r.start_sec, r.start_usec);
	}
	scripts()[pid] = {done + static_cast<int>(records.size()), records.back()};
}

// Every pid read since the last clear, in the order of the reads.
std::vector<int> pids_read()
{
	std::vector<int> pids;
	for (const scripted::read_entry &e : scripted::trace())
		pids.push_back(e.pid);
	return pids;
}

struct relationship_case {
	const char *name;
	record controller;
	record owner;
	int result;
	std::vector<int> reads;
};

TEST(ValidateRelationship, ChecksParentThenOrderOfStartTimes)
{
	const relationship_case cases[] = {
		{"controller unreadable", unreadable(), started(1, 5, 0), -1, {CONTROLLER}},
		{"controller's parent is another process", started(OWNER + 1, 10, 0), started(1, 5, 0), -1,
		 {CONTROLLER}},
		{"owner unreadable", started(OWNER, 10, 0), unreadable(), -1, {CONTROLLER, OWNER}},
		{"owner started a second after the controller", started(OWNER, 10, 500), started(1, 11, 0),
		 -1, {CONTROLLER, OWNER}},
		{"owner started a microsecond after the controller", started(OWNER, 10, 500),
		 started(1, 10, 501), -1, {CONTROLLER, OWNER}},
		{"equal start times", started(OWNER, 10, 500), started(1, 10, 500), 0, {CONTROLLER, OWNER}},
		{"seconds decide before microseconds", started(OWNER, 11, 0), started(1, 10, 999999), 0,
		 {CONTROLLER, OWNER}},
		{"seconds compare as unsigned", started(OWNER, 5, 0), started(1, TOP_BIT, 0), -1,
		 {CONTROLLER, OWNER}},
		{"microseconds compare as unsigned", started(OWNER, 10, TOP_BIT), started(1, 10, 5), 0,
		 {CONTROLLER, OWNER}},
	};
	for (const relationship_case &c : cases) {
		SCOPED_TRACE(c.name);
		clear();
		script(CONTROLLER, {c.controller});
		script(OWNER, {c.owner});
		pw::held_process owner = pw::NOTHING_HELD;
		pw::held_process controller = pw::NOTHING_HELD;
		errno = 0;
		int result = pw::validate_relationship(OWNER, CONTROLLER, &owner, &controller);
		int error = errno;
		EXPECT_EQ(result, c.result);
		EXPECT_EQ(pids_read(), c.reads);
		if (c.result == -1) {
			EXPECT_STREQ(strerrorname_np(error), "ESRCH");
			continue;
		}
		EXPECT_EQ(owner.identity.pid, OWNER);
		EXPECT_EQ(owner.identity.start_sec, c.owner.start_sec);
		EXPECT_EQ(owner.identity.start_usec, c.owner.start_usec);
		EXPECT_EQ(controller.identity.pid, CONTROLLER);
		EXPECT_EQ(controller.identity.start_sec, c.controller.start_sec);
		EXPECT_EQ(controller.identity.start_usec, c.controller.start_usec);
		pw::release_identity(&owner);
		pw::release_identity(&controller);
	}
}

struct track_case {
	const char *name;
	std::vector<record> child;
	int result;
	int error;
	int reads; // of the child
	bool invalid_queue = false;
};

// The child to track must be a real process, since its exit registration is real; only what
// its records say is scripted.
class TrackConfirmation : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_input_ = dup(0);
		ASSERT_GE(saved_input_, 0);
		child_ = guard_.add(fork());
		if (child_ == 0) {
			for (;;)
				pause();
		}
		ASSERT_GT(child_, 0);
	}
	void TearDown() override
	{
		clear();
		dup2(saved_input_, 0);
		close(saved_input_);
	}

	// One consume_control call over a fresh channel holding text.
	int consume(pw::control_state *state, int queue, const std::string &text)
	{
		int channel[2];
		if (pipe2(channel, O_CLOEXEC | O_NONBLOCK) != 0 || dup2(channel[0], 0) != 0)
			return -100;
		close(channel[0]);
		if (write(channel[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
			return -100;
		close(channel[1]);
		return pw::consume_control(state, CONTROLLER, queue);
	}

	std::string track_line() const
	{
		return "TRACK " + std::to_string(child_) + "\n";
	}

	pwtest::process_guard guard_;
	pid_t child_ = -1;

private:
	int saved_input_ = -1;
};

TEST_F(TrackConfirmation, CheckRegisterThenConfirm)
{
	const track_case cases[] = {
		{"both reads agree", {started(CONTROLLER, 10, 0)}, 0, 0, 2},
		{"first read fails", {unreadable()}, -1, EPERM, 1},
		{"not a child of the controller", {started(CONTROLLER + 1, 10, 0)}, -1, EPERM, 1},
		{"start time changed before the confirming read",
		 {started(CONTROLLER, 10, 0), started(CONTROLLER, 10, 1)},
		 -1,
		 ESRCH,
		 2},
		{"confirming read fails", {started(CONTROLLER, 10, 0), unreadable()}, -1, ESRCH, 2},
		{"parent changed before the confirming read",
		 {started(CONTROLLER, 10, 0), started(1, 10, 0)},
		 -1,
		 ESRCH,
		 2},
		// The registration comes between the two reads: when it fails, no second read is made.
		{"exit registration fails", {started(CONTROLLER, 10, 0)}, -1, EBADF, 1, true},
	};
	for (const track_case &c : cases) {
		SCOPED_TRACE(c.name);
		clear();
		script(child_, c.child);
		pw::event_queue queue;
		ASSERT_GE(queue.fd, 0);
		pw::control_state state;
		memset(&state, 0, sizeof state);
		errno = 0;
		int result = consume(&state, c.invalid_queue ? -1 : queue.fd, track_line());
		int error = errno;
		EXPECT_EQ(result, c.result);
		if (c.result == -1) {
			EXPECT_STREQ(strerrorname_np(error), strerrorname_np(c.error));
			EXPECT_EQ(state.tracking, 0u);
		} else {
			EXPECT_NE(state.tracking, 0u);
			EXPECT_EQ(state.tracked.identity.pid, child_);
			EXPECT_EQ(state.tracked.identity.start_sec, c.child.back().start_sec);
			EXPECT_EQ(state.tracked.identity.start_usec, c.child.back().start_usec);
		}
		EXPECT_EQ(scripted::reads_of(child_), c.reads);
	}
}

// A failed TRACK of the tracked pid leaves the earlier tracking in place; a successful one
// records the identity read now.
TEST_F(TrackConfirmation, RepeatedTrackReplacesOrKeepsTheIdentity)
{
	pw::event_queue queue;
	pw::control_state state;
	memset(&state, 0, sizeof state);
	clear();
	script(child_, {started(CONTROLLER, 10, 0), started(CONTROLLER, 10, 0),
			started(CONTROLLER, 20, 0)});
	ASSERT_EQ(consume(&state, queue.fd, track_line()), 0);
	EXPECT_EQ(state.tracked.identity.start_sec, 10u);
	ASSERT_EQ(consume(&state, queue.fd, track_line()), 0);
	EXPECT_EQ(state.tracked.identity.start_sec, 20u);

	script(child_, {started(CONTROLLER, 30, 0), started(CONTROLLER, 31, 0)});
	EXPECT_EQ(consume(&state, queue.fd, track_line()), -1);
	EXPECT_NE(state.tracking, 0u);
	EXPECT_EQ(state.tracked.identity.start_sec, 20u);
}

} // namespace
