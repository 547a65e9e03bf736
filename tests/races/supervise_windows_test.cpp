// Supervise mode's windows, each hit on purpose through the scripted process records: the
// owner replaced or gone between its resolution and its registration, an owner that exits just
// after its registration, and a child whose record does not show the supervisor as its parent.
#include "modes/supervise/supervise.h"

#include "race_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include <unistd.h>

namespace {

using race::kill_call;
using race::launch;
using race::mode_run;
using scripted::answer;

constexpr char ARM_FAILED[] = "pidwarden: cannot arm supervisor process monitor: No such process\n";
constexpr char UNRESOLVED[] =
	"pidwarden: cannot resolve controlling owner process: No such process\n";

// The controlled command reports "PID PGID GRANDCHILD" on standard output once it runs.
int supervise_family()
{
	static std::string path = pwtest::helper_path("family");
	static char *command[] = {path.data(), nullptr};
	return pw::run_supervised_command(1, command);
}

struct family_report {
	pid_t pid = -1;
	pid_t group = -1;
	pid_t grandchild = -1;
};

family_report parse_family(const std::string &out)
{
	family_report f;
	std::istringstream(out) >> f.pid >> f.group >> f.grandchild;
	return f;
}

class SuperviseWindows : public ::testing::Test {
protected:
	void SetUp() override { scripted::reset(); }
	void TearDown() override { scripted::reset(); }
};

// Resolution at depth 1 reads the supervisor, its parent and the supervisor again; the owner's
// re-check is read four. Whatever the owner's second read shows other than the owner, nothing
// is launched and nothing is said.
TEST_F(SuperviseWindows, OwnerNotTheSameAtItsRecheckEndsSilently)
{
	for (answer what : {answer::start_moved, answer::unreadable, answer::short_record}) {
		SCOPED_TRACE(scripted::name_of(what));
		mode_run run(
			[what] {
				scripted::answer_at(getppid(), 2, what);
				return supervise_family();
			},
			launch::under_owner);
		race::run_output r = run.finish();
		SCOPED_TRACE(r.describe());
		EXPECT_EQ(r.status, 70);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, "") << "the command ran";
		EXPECT_TRUE(r.kills.empty());
		EXPECT_FALSE(r.children_left);
		ASSERT_EQ(r.reads.size(), 4u) << "something was read after the failed re-check";
		EXPECT_EQ(r.reads[3].pid, run.owner());
		EXPECT_TRUE(pwtest::alive(run.owner()));
	}
}

// The owner exits and is reaped right after resolution: its pid names nobody, so its
// registration is refused and the run ends with the arming message.
TEST_F(SuperviseWindows, OwnerGoneBeforeRegistrationFailsTheArming)
{
	mode_run run(
		[] {
			scripted::after_read(getpid(), 2, [] { race::kill_owner(true); });
			return supervise_family();
		},
		launch::under_owner);
	race::run_output r = run.finish();
	SCOPED_TRACE(r.describe());
	EXPECT_EQ(r.status, 70);
	EXPECT_EQ(r.err, ARM_FAILED);
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(r.kills.empty());
	EXPECT_EQ(r.reads.size(), 3u);
}

// The owner exits after its registration and before the re-check. Still unreaped, it reads as
// itself, so the command is launched, and the exit waiting in the queue ends the run at the
// first wait: the command's group is killed and reaped, and the status is 0. Once reaped, it
// cannot be read: silent 70, nothing launched.
TEST_F(SuperviseWindows, OwnerExitAfterRegistrationIsCaughtEitherWay)
{
	{
		mode_run run(
			[] {
				scripted::before_read(getppid(), 2, [] { race::kill_owner(false); });
				return supervise_family();
			},
			launch::under_owner);
		race::run_output r = run.finish();
		SCOPED_TRACE(r.describe());
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_FALSE(r.children_left);
		ASSERT_EQ(r.reads.size(), 5u);
		pid_t child = r.reads[4].pid;
		EXPECT_EQ(r.kills, (std::vector<kill_call>{{-child, SIGKILL}, {child, SIGKILL}}));
		EXPECT_FALSE(pwtest::alive(child));
		family_report f = parse_family(r.out);
		if (f.grandchild > 0) { // the command got as far as reporting
			EXPECT_TRUE(pwtest::wait_gone(f.grandchild));
		}
	}
	{
		mode_run run(
			[] {
				scripted::before_read(getppid(), 2, [] { race::kill_owner(true); });
				return supervise_family();
			},
			launch::under_owner);
		race::run_output r = run.finish();
		SCOPED_TRACE(r.describe());
		EXPECT_EQ(r.status, 70);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(r.kills.empty());
		EXPECT_EQ(r.reads.size(), 4u);
	}
}

// Read five is the child. If its record is unreadable, or shows another parent, it is not
// trusted as ours: its group and it are killed without a test (it is unreaped, so its pid
// cannot have passed on), it is reaped, and the run ends with a silent 70 rather than its
// status.
TEST_F(SuperviseWindows, ChildNotShownAsOursIsKilledAndReaped)
{
	struct window {
		const char *name;
		answer what;
		uint32_t parent;
	};
	for (window w : {window{"parent is pid 1", answer::parent_is, 1},
			 window{"parent is the owner", answer::parent_is, 0},
			 window{"unreadable", answer::unreadable, 0},
			 window{"short record", answer::short_record, 0}}) {
		SCOPED_TRACE(w.name);
		mode_run run(
			[w] {
				scripted::rule r;
				r.pid = scripted::ANY_PID;
				r.nth = 5;
				r.what = w.what;
				r.parent = w.parent == 0 ? static_cast<uint32_t>(getppid()) : w.parent;
				scripted::add(r);
				return supervise_family();
			},
			launch::under_owner);
		race::run_output r = run.finish();
		SCOPED_TRACE(r.describe());
		EXPECT_EQ(r.status, 70);
		EXPECT_EQ(r.err, "");
		EXPECT_FALSE(r.children_left) << "the child was not reaped";
		ASSERT_EQ(r.reads.size(), 5u);
		pid_t child = r.reads[4].pid;
		EXPECT_NE(child, run.owner());
		EXPECT_NE(child, run.pid());
		EXPECT_EQ(r.kills, (std::vector<kill_call>{{-child, SIGKILL}, {child, SIGKILL}}));
		EXPECT_FALSE(pwtest::alive(child));
		family_report f = parse_family(r.out);
		if (f.grandchild > 0) {
			EXPECT_TRUE(pwtest::wait_gone(f.grandchild));
		}
		EXPECT_TRUE(pwtest::alive(run.owner())) << "the owner was signalled";
	}
}

// Without any script the same tree runs the command to the owner's end: the fixtures above
// fail for the windows, not for the tree.
TEST_F(SuperviseWindows, UnscriptedRunLaunchesTheCommand)
{
	mode_run run([] { return supervise_family(); }, launch::under_owner);
	family_report f = parse_family(run.read_line());
	ASSERT_GT(f.pid, 1);
	EXPECT_EQ(f.group, f.pid);
	EXPECT_TRUE(pwtest::alive(f.grandchild));
	kill(run.owner(), SIGKILL);
	race::run_output r = run.finish();
	SCOPED_TRACE(r.describe());
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.kills, (std::vector<kill_call>{{-f.pid, SIGKILL}, {f.pid, SIGKILL}}));
	EXPECT_FALSE(r.children_left);
	EXPECT_TRUE(pwtest::wait_gone(f.grandchild));
}

// A resolution failure ends the run before anything is registered or launched.
TEST_F(SuperviseWindows, OwnerGoneDuringResolutionIsTheResolutionMessage)
{
	mode_run run(
		[] {
			scripted::unreadable_at(getppid(), 1);
			return supervise_family();
		},
		launch::under_owner);
	race::run_output r = run.finish();
	SCOPED_TRACE(r.describe());
	EXPECT_EQ(r.status, 70);
	EXPECT_EQ(r.err, UNRESOLVED);
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(r.kills.empty());
	EXPECT_EQ(r.reads.size(), 2u);
}

} // namespace
