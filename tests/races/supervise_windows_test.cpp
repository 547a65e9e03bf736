// Supervise mode's windows, each hit on purpose through the scripted process records: the
// owner replaced or gone between its resolution and its registration, an owner that exits just
// after its registration, and a child whose record does not show the supervisor as its parent.
#include "modes/supervise/supervise.h"

#include "race_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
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

// Supervise mode under an owner, with script installed in the mode's process first; check
// looks at the run's end while its owner is still there.
void run_window(const std::function<void()> &script,
		const std::function<void(const mode_run &, const race::run_output &)> &check)
{
	mode_run run(
		[&script] {
			script();
			return supervise_family();
		},
		launch::under_owner);
	race::run_output r = run.finish();
	SCOPED_TRACE(r.describe());
	check(run, r);
}

// Windows that end the run before anything is launched, one row each: what the script does to
// the records (installed in the mode's process before the mode runs), what is said, and how
// many records were read before the end. Resolution at depth 1 reads the supervisor, its
// parent and the supervisor again; the owner's re-check is read four.
struct unlaunched_window {
	const char *name;
	void (*script)();
	const char *err;
	size_t reads;
	bool owner_lives; // the window leaves the owner as it was; its re-check is the last read
};

TEST_F(SuperviseWindows, WindowsBeforeTheLaunchEndTheRunWithNothingStarted)
{
	const unlaunched_window windows[] = {
		// Whatever the owner's second read shows other than the owner, nothing is said.
		{"the owner's re-check shows another start",
		 [] { scripted::answer_at(getppid(), 2, answer::start_moved); }, "", 4, true},
		{"the owner's re-check is unreadable",
		 [] { scripted::answer_at(getppid(), 2, answer::unreadable); }, "", 4, true},
		{"the owner's re-check is a short record",
		 [] { scripted::answer_at(getppid(), 2, answer::short_record); }, "", 4, true},
		// The owner exits and is reaped right after resolution: its pid names nobody, so its
		// registration is refused and the run ends with the arming message.
		{"the owner reaped before its registration",
		 [] { scripted::after_read(getpid(), 2, [] { race::kill_owner(true); }); }, ARM_FAILED,
		 3, false},
		// Reaped after its registration and before the re-check, it cannot be read: silent.
		{"the owner reaped after its registration",
		 [] { scripted::before_read(getppid(), 2, [] { race::kill_owner(true); }); }, "", 4,
		 false},
		// A resolution failure ends the run before anything is registered.
		{"the owner gone during resolution", [] { scripted::unreadable_at(getppid(), 1); },
		 UNRESOLVED, 2, false},
	};
	for (const unlaunched_window &w : windows) {
		SCOPED_TRACE(w.name);
		run_window(w.script, [&w](const mode_run &run, const race::run_output &r) {
			EXPECT_EQ(r.status, 70);
			EXPECT_EQ(r.err, w.err);
			EXPECT_EQ(r.out, "") << "the command ran";
			EXPECT_TRUE(r.kills.empty());
			EXPECT_FALSE(r.children_left);
			ASSERT_EQ(r.reads.size(), w.reads) << "the reads did not end at the window";
			if (w.owner_lives) {
				EXPECT_EQ(r.reads.back().pid, run.owner());
				EXPECT_TRUE(pwtest::alive(run.owner()));
			}
		});
	}
}

// Windows after the launch, one row each: read five is the child, and the run must end with
// the child's group and the child killed (it is unreaped, so its pid cannot have passed on)
// and reaped. An owner that exits after its registration and is still unreaped reads as
// itself, so the command is launched and the exit waiting in the queue ends the run at the
// first wait, with status 0. A child whose record is unreadable or shows another parent is not
// trusted as ours: the run ends with a silent 70 rather than its status, the owner untouched.
struct launched_window {
	const char *name;
	std::function<void()> script;
	int status;
	bool owner_lives;
};

scripted::rule child_record(answer what, uint32_t parent)
{
	scripted::rule r;
	r.pid = scripted::ANY_PID;
	r.nth = 5;
	r.what = what;
	r.parent = parent;
	return r;
}

TEST_F(SuperviseWindows, WindowsAfterTheLaunchKillAndReapTheChild)
{
	const launched_window windows[] = {
		{"the owner exits after its registration, unreaped",
		 [] { scripted::before_read(getppid(), 2, [] { race::kill_owner(false); }); }, 0, false},
		{"the child's parent is pid 1",
		 [] { scripted::add(child_record(answer::parent_is, 1)); }, 70, true},
		{"the child's parent is the owner",
		 [] {
			 scripted::add(child_record(answer::parent_is, static_cast<uint32_t>(getppid())));
		 },
		 70, true},
		{"the child's record is unreadable",
		 [] {
			 scripted::add(child_record(answer::unreadable, static_cast<uint32_t>(getppid())));
		 },
		 70, true},
		{"the child's record is short",
		 [] {
			 scripted::add(child_record(answer::short_record, static_cast<uint32_t>(getppid())));
		 },
		 70, true},
	};
	for (const launched_window &w : windows) {
		SCOPED_TRACE(w.name);
		run_window(w.script, [&w](const mode_run &run, const race::run_output &r) {
			EXPECT_EQ(r.status, w.status);
			EXPECT_EQ(r.err, "");
			EXPECT_FALSE(r.children_left) << "the child was not reaped";
			ASSERT_EQ(r.reads.size(), 5u);
			pid_t child = r.reads[4].pid;
			EXPECT_NE(child, run.owner());
			EXPECT_NE(child, run.pid());
			EXPECT_EQ(r.kills, (std::vector<kill_call>{{-child, SIGKILL}, {child, SIGKILL}}));
			EXPECT_FALSE(pwtest::alive(child));
			family_report f = parse_family(r.out);
			if (f.grandchild > 0) { // the command got as far as reporting
				EXPECT_TRUE(pwtest::wait_gone(f.grandchild));
			}
			if (w.owner_lives) {
				EXPECT_TRUE(pwtest::alive(run.owner())) << "the owner was signalled";
			}
		});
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

} // namespace
