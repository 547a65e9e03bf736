// Guard-parent mode's windows, hit on purpose through the scripted process records: a guardian
// whose owner, or whose guarded launcher, is gone or not the same when it arms. The launcher
// reads itself and the owner; the guardian, forked after, registers both exits and reads the
// owner and the launcher again.
#include "modes/guard/guard.h"

#include "race_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace {

using race::launch;
using race::mode_run;
using scripted::answer;

constexpr char NOT_ESTABLISHED[] =
	"pidwarden: cannot establish guarded executable ownership: No such process\n";
constexpr char NOT_READY[] =
	"pidwarden: executable ownership guardian did not become ready: No such process\n";

// The launcher leads its own group, as the mode requires; COMMAND reports
// "PID PGID GRANDCHILD" on standard output once it runs.
int launch_family()
{
	static std::string path = pwtest::helper_path("family");
	static char *command[] = {path.data(), nullptr};
	setpgid(0, 0);
	return pw::run_guarded_executable(command);
}

class GuardWindows : public ::testing::Test {
protected:
	void SetUp() override { scripted::reset(); }
	void TearDown() override { scripted::reset(); }
};

void expect_not_ready(const race::run_output &r)
{
	EXPECT_EQ(r.status, 70);
	EXPECT_EQ(r.err, NOT_READY);
	EXPECT_EQ(r.out, "") << "COMMAND ran without a guardian";
	EXPECT_TRUE(r.kills.empty()) << "a process was signalled";
	EXPECT_FALSE(r.children_left) << "the guardian was not reaped";
}

TEST_F(GuardWindows, GuardianFindsOwnerOrLauncherChangedAndAbandons)
{
	struct window {
		const char *name;
		bool on_owner;
		answer what;
		uint32_t parent;
	};
	for (window w : {window{"owner replaced", true, answer::start_moved, 0},
			 window{"owner gone", true, answer::unreadable, 0},
			 window{"owner short record", true, answer::short_record, 0},
			 window{"launcher replaced", false, answer::start_moved, 0},
			 window{"launcher gone", false, answer::unreadable, 0},
			 window{"launcher re-parented", false, answer::parent_is, 1}}) {
		SCOPED_TRACE(w.name);
		mode_run run(
			[w] {
				scripted::rule r;
				r.pid = w.on_owner ? getppid() : getpid();
				r.nth = 2;
				r.what = w.what;
				r.parent = w.parent;
				scripted::add(r);
				return launch_family();
			},
			launch::under_owner);
		race::run_output r = run.finish();
		SCOPED_TRACE(r.describe());
		expect_not_ready(r);
		EXPECT_TRUE(pwtest::alive(run.owner()));
		// The launcher read itself and the owner once each; the rest was the guardian's.
		ASSERT_EQ(r.reads.size(), 2u);
		EXPECT_EQ(r.reads[0].pid, run.pid());
		EXPECT_EQ(r.reads[1].pid, run.owner());
	}
}

// A parent younger than the launcher cannot be the owner it started under (its pid passed to
// a newcomer): its record, read by the launcher, starts one microsecond after the launcher's
// own, and start times decide (the scripted records give no unique ids unless asked). Refused with the documented line, before any guardian is forked: the launcher's two
// reads are all there are, no second read of the owner is made, and COMMAND never runs.
TEST_F(GuardWindows, LauncherRefusesAParentYoungerThanItself)
{
	mode_run run(
		[] {
			scripted::record self;
			if (!scripted::kernel_record(getpid(), &self))
				return 99;
			scripted::start_at(getppid(), 1, self.start_sec, self.start_usec + 1);
			// Only a guardian reads the owner a second time; it closes its standard
			// error, so it says so on a copy above the descriptors it closes.
			int err_copy = fcntl(2, F_DUPFD_CLOEXEC, 10);
			scripted::before_read(getppid(), 2, [err_copy] {
				static const char said[] = "a guardian was forked\n";
				(void)!write(err_copy, said, sizeof said - 1);
			});
			return launch_family();
		},
		launch::under_owner);
	race::run_output r = run.finish();
	SCOPED_TRACE(r.describe());
	EXPECT_EQ(r.status, 70);
	EXPECT_EQ(r.err, NOT_ESTABLISHED);
	EXPECT_EQ(r.out, "") << "COMMAND ran";
	EXPECT_TRUE(r.kills.empty()) << "a process was signalled";
	EXPECT_FALSE(r.children_left);
	ASSERT_EQ(r.reads.size(), 2u);
	EXPECT_EQ(r.reads[0].pid, run.pid());
	EXPECT_EQ(r.reads[1].pid, run.owner());
	EXPECT_TRUE(pwtest::alive(run.owner()));
}

// The owner exits right after the launcher has read it. Reaped, its pid names nobody and the
// guardian's registration is refused; unreaped, it still reads as itself, but the launcher has
// been handed to another parent. Either way: no token, nothing signalled.
TEST_F(GuardWindows, OwnerExitBeforeTheGuardianArmsIsNeverMissed)
{
	for (bool reaped : {true, false}) {
		SCOPED_TRACE(reaped ? "owner reaped" : "owner a zombie");
		mode_run run(
			[reaped] {
				scripted::after_read(getppid(), 1, [reaped] { race::kill_owner(reaped); });
				return launch_family();
			},
			launch::under_owner);
		race::run_output r = run.finish();
		SCOPED_TRACE(r.describe());
		if (!reaped) {
			expect_not_ready(r);
			continue;
		}
		// Reaped, the owner no longer holds its pid: the launcher's own reading, made
		// through a hold, fails before a guardian is started.
		EXPECT_EQ(r.status, 70);
		EXPECT_EQ(r.err,
			  "pidwarden: cannot establish guarded executable ownership: No such process\n");
		EXPECT_TRUE(r.kills.empty());
	}
}

// Unscripted, the same tree runs COMMAND in place and the owner's end kills its group: the
// windows above fail for the script, not for the tree.
TEST_F(GuardWindows, UnscriptedRunExecutesAndIsBoundToTheOwner)
{
	mode_run run([] { return launch_family(); }, launch::under_owner);
	std::istringstream report(run.read_line());
	pid_t pid = -1, group = -1, grandchild = -1;
	report >> pid >> group >> grandchild;
	ASSERT_EQ(pid, run.pid()) << "COMMAND runs in the launcher's place";
	EXPECT_EQ(group, pid);
	ASSERT_TRUE(pwtest::alive(grandchild));
	kill(run.owner(), SIGKILL);
	EXPECT_TRUE(pwtest::wait_gone(pid));
	EXPECT_TRUE(pwtest::wait_gone(grandchild));
}

} // namespace
