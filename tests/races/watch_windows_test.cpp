// Watch mode's windows, hit on purpose through the scripted process records: the owner or the
// controller not the same at the second validation, the owner gone before its registration, a
// tracked process that changes between its two reads, and identities that no longer match
// when the monitor comes to kill.
#include "modes/watch/watch.h"

#include "race_support.h"

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

using race::launch;
using race::mode_run;
using scripted::answer;

constexpr char READY[] = "READY\n";

// An owner whose direct child is a controller that forks families on request.
struct watch_world {
	race::controller ctl;
	race::owner_tree tree{[this] { ctl.start(); }, ctl.test_side(), ctl.parent_side()};
	pid_t owner = tree.owner();
	pid_t controller = ctl.pid();
	std::vector<pid_t> families;

	~watch_world()
	{
		for (pid_t p : families)
			kill(-p, SIGKILL);
		if (controller > 1)
			kill(controller, SIGKILL);
	}

	race::family tracked_child()
	{
		race::family f = ctl.spawn_child();
		families.push_back(f.leader);
		return f;
	}

	std::unique_ptr<mode_run> start_monitor() const
	{
		pid_t o = owner, c = controller;
		return std::make_unique<mode_run>([o, c] { return pw::run_watch_monitor(o, c); });
	}
};

class WatchWindows : public ::testing::Test {
protected:
	void SetUp() override { scripted::reset(); }
	void TearDown() override { scripted::reset(); }

	// A fresh owner and controller for each window.
	std::unique_ptr<watch_world> fresh_world()
	{
		auto w = std::make_unique<watch_world>();
		EXPECT_GT(w->owner, 1);
		EXPECT_GT(w->controller, 1);
		EXPECT_EQ(pwtest::parent_of(w->controller), w->owner);
		return w;
	}
};

void send(const mode_run &run, const std::string &line)
{
	ASSERT_EQ(write(run.input(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// The first validation reads the controller, then the owner; the second, after arming, reads
// them again. Any difference at the second: no token, no message, nobody signalled.
TEST_F(WatchWindows, SecondValidationDifferenceEndsSilently)
{
	struct window {
		const char *name;
		bool on_owner;
		answer what;
		uint32_t parent;
	};
	for (window w : {window{"controller replaced", false, answer::start_moved, 0},
			 window{"controller gone", false, answer::unreadable, 0},
			 window{"controller re-parented", false, answer::parent_is, 1},
			 window{"controller short record", false, answer::short_record, 0},
			 window{"owner replaced", true, answer::start_moved, 0},
			 window{"owner gone", true, answer::unreadable, 0}}) {
		SCOPED_TRACE(w.name);
		auto world = fresh_world();
		pid_t owner = world->owner, controller = world->controller;
		scripted::reset();
		scripted::rule r;
		r.pid = w.on_owner ? owner : controller;
		r.nth = 2;
		r.what = w.what;
		r.parent = w.parent;
		scripted::add(r);
		auto run = world->start_monitor();
		race::run_output out = run->finish();
		SCOPED_TRACE(out.describe());
		EXPECT_EQ(out.status, 70);
		EXPECT_EQ(out.err, "");
		EXPECT_EQ(out.out, "") << "a token after a failed confirmation";
		EXPECT_TRUE(out.kills.empty());
		EXPECT_TRUE(pwtest::alive(owner));
		EXPECT_TRUE(pwtest::alive(controller));
		ASSERT_GE(out.reads.size(), 3u);
		EXPECT_EQ(out.reads[0].pid, controller);
		EXPECT_EQ(out.reads[1].pid, owner);
		EXPECT_EQ(out.reads[2].pid, controller);
	}
}

// The owner exits and is reaped just after its record was read: the read, made through a hold,
// is not taken for the owner's, and the validation fails before anything is armed.
TEST_F(WatchWindows, OwnerGoneJustAfterItsReadFailsTheValidation)
{
	auto world = fresh_world();
	scripted::after_read(world->owner, 1, [] { race::kill_owner(true); });
	auto run = world->start_monitor();
	race::run_output out = run->finish();
	SCOPED_TRACE(out.describe());
	EXPECT_EQ(out.status, 70);
	EXPECT_EQ(out.err, "pidwarden: owner/controller relationship is no longer valid: No such process\n");
	EXPECT_EQ(out.out, "");
	EXPECT_TRUE(out.kills.empty());
	EXPECT_TRUE(pwtest::alive(world->controller)) << "the controller was signalled";
	EXPECT_EQ(out.reads.size(), 2u);
}

// The owner exits after its registration and before the second validation. Unreaped, it still
// reads as itself, but its child has been handed to another parent: silent 70, no token.
TEST_F(WatchWindows, OwnerExitBeforeSecondValidationEndsSilently)
{
	auto world = fresh_world();
	scripted::before_read(world->controller, 2, [] { race::kill_owner(false); });
	auto run = world->start_monitor();
	race::run_output out = run->finish();
	SCOPED_TRACE(out.describe());
	EXPECT_EQ(out.status, 70);
	EXPECT_EQ(out.err, "");
	EXPECT_EQ(out.out, "");
	EXPECT_TRUE(out.kills.empty());
	EXPECT_TRUE(pwtest::alive(world->controller));
}

// TRACK checks the child, registers its exit, reads it again. A child that is not the same at
// the second read fails the line (ESRCH; EPERM for an unreadable first read): the monitor ends
// with a silent 70 and kills the controller, as after any control-channel failure, but the
// child it never took on stays untouched, with its group.
TEST_F(WatchWindows, TrackedChildChangedBetweenItsReadsIsNeverSignalled)
{
	struct window {
		const char *name;
		int nth;
		answer what;
		uint32_t parent;
	};
	for (window w : {window{"replaced at the re-read", 2, answer::start_moved, 0},
			 window{"re-parented at the re-read", 2, answer::parent_is, 1},
			 window{"gone at the re-read", 2, answer::unreadable, 0},
			 window{"unreadable at the check", 1, answer::unreadable, 0},
			 window{"not the controller's child at the check", 1, answer::parent_is, 1}}) {
		SCOPED_TRACE(w.name);
		auto world = fresh_world();
		pid_t owner = world->owner, controller = world->controller;
		race::family child = world->tracked_child();
		ASSERT_GT(child.leader, 1);
		scripted::reset();
		scripted::rule r;
		r.pid = child.leader;
		r.nth = w.nth;
		r.what = w.what;
		r.parent = w.parent;
		scripted::add(r);
		auto run = world->start_monitor();
		ASSERT_EQ(run->read_out(6), READY);
		send(*run, "TRACK " + std::to_string(child.leader) + "\n");
		race::run_output out = run->finish();
		SCOPED_TRACE(out.describe());
		EXPECT_EQ(out.status, 70);
		EXPECT_EQ(out.err, "");
		EXPECT_TRUE(out.kills.empty()) << "a group kill for an untracked child";
		EXPECT_TRUE(pwtest::wait_gone(controller)) << "the controller outlived the failure";
		EXPECT_TRUE(pwtest::alive(child.leader));
		EXPECT_TRUE(pwtest::alive(child.member));
		EXPECT_TRUE(pwtest::alive(owner));
	}
}

// At the end the monitor kills the tracked child and the controller through the holds it took
// when it first read them: the kill path reads nothing, so records that would now read
// differently change nothing, and both go, with the tracked group.
TEST_F(WatchWindows, KillsAtTheEndGoThroughTheHoldsAndReadNothing)
{
	auto world = fresh_world();
	race::family child = world->tracked_child();
	scripted::reset();
	// The child's second read is the last step of TRACK: once it is answered, the child is
	// tracked, and the test may end the owner.
	int tracked[2];
	ASSERT_EQ(pipe2(tracked, O_CLOEXEC), 0);
	scripted::after_read(child.leader, 2, [fd = tracked[1]] { (void)!write(fd, "t", 1); });
	scripted::start_moved_at(child.leader, 3);
	scripted::start_moved_at(world->controller, 3);
	auto run = world->start_monitor();
	close(tracked[1]);
	ASSERT_EQ(run->read_out(6), READY);
	send(*run, "TRACK " + std::to_string(child.leader) + "\n");
	EXPECT_EQ(pwtest::read_bounded(tracked[0], 1), "t");
	close(tracked[0]);
	kill(world->owner, SIGKILL);
	race::run_output out = run->finish();
	SCOPED_TRACE(out.describe());
	EXPECT_EQ(out.status, 0);
	EXPECT_EQ(out.err, "");
	EXPECT_TRUE(out.kills.empty()) << "a kill() by number";
	EXPECT_EQ(out.reads.size(), 6u) << "reads after TRACK: the kill path read a record";
	EXPECT_TRUE(pwtest::wait_gone(child.leader));
	EXPECT_TRUE(pwtest::wait_gone(child.member));
	EXPECT_TRUE(pwtest::wait_gone(world->controller));
}

} // namespace
