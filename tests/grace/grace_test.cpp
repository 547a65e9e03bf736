// --grace end to end, in each form: when the owner ends, what would be killed gets SIGTERM
// first. A COMMAND (or tracked group) that ends on SIGTERM ends then, well before the grace is
// up, and the kill follows at once; one that ignores it is killed when the grace is up, not
// before. A signal that would end pidwarden during the wait kills at once, and supervise mode's
// passed-on SIGTERM waits --grace, not its fixed 10 s. Every run also writes a --log, which
// says how the wait ended.
#include "log_records.h"
#include "support.h"
#include "topology.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;
using gracetest::find_event;
using gracetest::log_file;
using pwtest::milliseconds;
using strings = std::vector<std::string>;

// COMMANDs, each reporting "up PID" on descriptor 3 once it runs and "term" when SIGTERM
// reaches it. Both keep a child sleeping in their group, which SIGTERM ends.
const std::string ENDS_ON_TERM =
	"trap 'echo term >&3; exit 7' TERM; echo up $$ >&3; while :; do sleep 1 & wait $!; done";
const std::string IGNORES_TERM =
	"trap 'echo term >&3' TERM; echo up $$ >&3; while :; do sleep 1 & wait $!; done";

constexpr milliseconds LONG_GRACE{5000};
constexpr milliseconds SHORT_GRACE{1500};
// How long after the grace the end may come on a loaded machine before the test gives up.
constexpr milliseconds LATE_BY{30000};

std::string seconds_text(milliseconds ms)
{
	return std::to_string(ms.count() / 1000) + "." + std::to_string(ms.count() % 1000 / 100);
}

struct form {
	const char *name;
	strings words; // the form, up to and including "--"
	bool guard;    // guard-parent: pidwarden leads its group and becomes COMMAND
};

const form SUPERVISE = {"supervise", {"--supervise", "1", "--"}, false};
const form GUARD = {"guard-parent", {"--guard-parent", "--"}, true};

struct fd_pair {
	int r = -1, w = -1;
	fd_pair()
	{
		int ends[2];
		if (pipe2(ends, O_CLOEXEC) == 0) {
			r = ends[0];
			w = ends[1];
		}
	}
	~fd_pair()
	{
		close_r();
		close_w();
	}
	void close_r()
	{
		if (r >= 0)
			close(r);
		r = -1;
	}
	void close_w()
	{
		if (w >= 0)
			close(w);
		w = -1;
	}
};

// The test adopts what its owners leave: pidwarden in supervise mode, COMMAND and the guardian
// in guard-parent mode come back to it when their parents end, to be reaped here.
class grace_test : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0); }
	pwtest::process_guard guard;
};

// One run: an owner (a fork of the test) starts pidwarden as its child, with COMMAND's report
// on descriptor 3, and waits until it is killed.
struct run {
	pid_t owner = -1;
	pid_t pidwarden = -1; // in guard-parent mode also COMMAND's pid
	pid_t command = -1;
	fd_pair report;
	std::string log;
};

bool start(run *r, const form &f, const strings &options, const strings &command,
	   pwtest::process_guard *guard)
{
	strings words = {pwtest::pidwarden_path()};
	words.insert(words.end(), options.begin(), options.end());
	words.insert(words.end(), f.words.begin(), f.words.end());
	words.insert(words.end(), command.begin(), command.end());
	std::vector<char *> argv;
	for (auto &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	fd_pair pid_pipe;
	fd_pair hold;
	r->owner = fork();
	if (r->owner == 0) {
		pid_t child = fork();
		if (child == 0) {
			if (f.guard)
				setpgid(0, 0);
			dup2(r->report.w, 3);
			execv(argv[0], argv.data());
			_exit(127);
		}
		(void)!write(pid_pipe.w, &child, sizeof child);
		char c;
		(void)!read(hold.r, &c, 1);
		_exit(0);
	}
	guard->add(r->owner);
	pid_pipe.close_w();
	r->report.close_w();
	std::string got = pwtest::read_bounded(pid_pipe.r, sizeof(pid_t));
	if (got.size() != sizeof(pid_t))
		return false;
	memcpy(&r->pidwarden, got.data(), sizeof(pid_t));
	guard->add(r->pidwarden);
	std::string up = pwtest::read_line(r->report.r);
	if (up.rfind("up ", 0) != 0)
		return false;
	r->command = static_cast<pid_t>(std::stol(up.substr(3)));
	guard->add(r->command);
	return true;
}

struct ending {
	int pidwarden_status = -1; // supervise: pidwarden's; guard-parent: the guardian's
	int command_status = -1;   // guard-parent: COMMAND's, seen here; supervise: from the log
	milliseconds took{0};      // from the owner's kill to COMMAND's end
	std::string report;        // what COMMAND wrote after "up"
	log_file log;
};

// Kills the owner, then waits for COMMAND to end and pidwarden after it.
ending end_owner(run *r, const form &f, milliseconds limit)
{
	ending e;
	auto killed = clock_type::now();
	kill(r->owner, SIGKILL);
	pwtest::wait_exit(r->owner);
	if (f.guard) {
		e.command_status = pwtest::wait_exit(r->command, limit);
		e.took = std::chrono::duration_cast<milliseconds>(clock_type::now() - killed);
		e.log = gracetest::read_log(r->log);
		int armed = find_event(e.log, "armed");
		if (armed >= 0) {
			pid_t guardian = std::stoi(e.log.records[armed].fields["pidwarden"]);
			e.pidwarden_status = pwtest::wait_exit(guardian, limit);
		}
	} else {
		e.pidwarden_status = pwtest::wait_exit(r->pidwarden, limit);
		e.took = std::chrono::duration_cast<milliseconds>(clock_type::now() - killed);
	}
	e.report = pwtest::read_to_end(r->report.r, limit);
	e.log = gracetest::read_log(r->log);
	if (!f.guard) {
		int at = find_event(e.log, "command_status");
		if (at >= 0)
			e.command_status = std::stoi(e.log.records[at].fields["status"]);
	}
	return e;
}

std::string grace_end(const log_file &log)
{
	int at = find_event(log, "grace_ended");
	return at < 0 ? "(none)" : log.records[at].fields.at("reason");
}

class each_form : public grace_test, public ::testing::WithParamInterface<form> {};

TEST_P(each_form, a_command_that_ends_on_sigterm_ends_by_it_long_before_the_grace_is_up)
{
	const form &f = GetParam();
	run r;
	r.log = gracetest::fresh_log_path(std::string("term-") + f.name);
	ASSERT_TRUE(start(&r, f, {"--grace", seconds_text(LONG_GRACE), "--log", r.log},
			  {"sh", "-c", ENDS_ON_TERM}, &guard));
	ending e = end_owner(&r, f, LONG_GRACE + LATE_BY);
	EXPECT_EQ(e.report, "term\n");
	// 7 is the trap's own exit: COMMAND ended by SIGTERM, and nothing killed it first.
	EXPECT_EQ(e.command_status, 7) << gracetest::event_list(e.log);
	EXPECT_EQ(e.pidwarden_status, 0);
	EXPECT_LT(e.took, LONG_GRACE) << "the kill came with the grace's end, not once all was gone";
	EXPECT_EQ(grace_end(e.log), "gone") << gracetest::event_list(e.log);
	EXPECT_TRUE(e.log.bad.empty());
	unlink(r.log.c_str());
}

TEST_P(each_form, a_command_that_ignores_sigterm_is_killed_when_the_grace_is_up_not_before)
{
	const form &f = GetParam();
	run r;
	r.log = gracetest::fresh_log_path(std::string("deaf-") + f.name);
	ASSERT_TRUE(start(&r, f, {"--log", r.log, "--grace", seconds_text(SHORT_GRACE)},
			  {"sh", "-c", IGNORES_TERM}, &guard));
	ending e = end_owner(&r, f, SHORT_GRACE + LATE_BY);
	EXPECT_EQ(e.report, "term\n") << "SIGTERM did not reach COMMAND";
	EXPECT_EQ(e.command_status, 128 + SIGKILL) << gracetest::event_list(e.log);
	EXPECT_EQ(e.pidwarden_status, 0);
	EXPECT_GE(e.took, SHORT_GRACE) << "killed before the grace was up";
	EXPECT_EQ(grace_end(e.log), "timeout") << gracetest::event_list(e.log);
	unlink(r.log.c_str());
}

// The wait is for the grace or all of it gone; a signal that would end pidwarden ends it at
// once with the kill, and the exit status stays the one of the owner's end.
TEST_P(each_form, a_signal_during_the_wait_kills_at_once)
{
	const form &f = GetParam();
	constexpr milliseconds grace{60000};
	run r;
	r.log = gracetest::fresh_log_path(std::string("signal-") + f.name);
	ASSERT_TRUE(start(&r, f, {"--grace", "60", "--log", r.log}, {"sh", "-c", IGNORES_TERM},
			  &guard));
	kill(r.owner, SIGKILL);
	pwtest::wait_exit(r.owner);
	ASSERT_EQ(pwtest::read_line(r.report.r), "term");
	// COMMAND has its SIGTERM: pidwarden is in the wait, or about to be.
	pid_t target = r.pidwarden;
	if (f.guard) {
		log_file so_far = gracetest::read_log(r.log);
		int armed = find_event(so_far, "armed");
		ASSERT_GE(armed, 0);
		target = std::stoi(so_far.records[armed].fields["pidwarden"]);
	}
	auto sent = clock_type::now();
	ASSERT_EQ(kill(target, SIGTERM), 0);
	int status = pwtest::wait_exit(f.guard ? r.command : r.pidwarden, grace / 2);
	auto took = clock_type::now() - sent;
	EXPECT_LT(took, grace / 2);
	log_file log = gracetest::read_log(r.log);
	EXPECT_EQ(grace_end(log), "signal") << gracetest::event_list(log);
	if (f.guard) {
		EXPECT_EQ(status, 128 + SIGKILL);
		EXPECT_EQ(pwtest::wait_exit(target), 0);
	} else {
		EXPECT_EQ(status, 0);
		int at = find_event(log, "command_status");
		ASSERT_GE(at, 0);
		EXPECT_EQ(log.records[at].fields["status"], std::to_string(128 + SIGKILL));
	}
	unlink(r.log.c_str());
}

INSTANTIATE_TEST_SUITE_P(forms, each_form, ::testing::Values(SUPERVISE, GUARD),
			 [](const ::testing::TestParamInfo<form> &info) {
				 std::string name = info.param.name;
				 return name == "guard-parent" ? std::string("guard_parent") : name;
			 });

// Supervise mode's own grace, after a passed-on SIGTERM, is --grace where one is given.
TEST_F(grace_test, supervise_waits_grace_after_a_passed_on_sigterm)
{
	run r;
	r.log = gracetest::fresh_log_path("passed-on");
	ASSERT_TRUE(start(&r, SUPERVISE, {"--grace", "1", "--log", r.log},
			  {"sh", "-c", IGNORES_TERM}, &guard));
	auto sent = clock_type::now();
	ASSERT_EQ(kill(r.pidwarden, SIGTERM), 0);
	EXPECT_EQ(pwtest::read_line(r.report.r), "term");
	// Killed by the end of its grace, which ends the run with COMMAND's status. pidwarden is
	// the owner's child, so its status is read from its record.
	ASSERT_TRUE(pwtest::wait_gone(r.pidwarden, milliseconds(30000)));
	auto took = clock_type::now() - sent;
	log_file log = gracetest::read_log(r.log);
	int exit = find_event(log, "exit");
	ASSERT_GE(exit, 0) << gracetest::event_list(log);
	EXPECT_EQ(log.records[exit].fields["status"], std::to_string(128 + SIGKILL));
	EXPECT_GE(took, milliseconds(1000));
	// The fixed grace is 10 s: nine of them are the margin for a loaded machine.
	EXPECT_LT(took, milliseconds(10000));
	unlink(r.log.c_str());
}

// Watch mode: the tracked group and the controller get SIGTERM when the owner ends.
struct watch_run {
	watchtest::topology tree;
	watchtest::family child;
	std::string log;
};

bool start_watch(watch_run *w, milliseconds grace, bool deaf)
{
	w->log = gracetest::fresh_log_path(deaf ? "watch-deaf" : "watch");
	w->tree.monitor_options = {"--grace", seconds_text(grace), "--log", w->log};
	if (!w->tree.start() || !w->tree.start_monitor() || w->tree.monitor_output() != "READY\n")
		return false;
	bool spawned = deaf ? w->tree.spawn_deaf(&w->child) : w->tree.spawn(&w->child);
	return spawned && w->tree.send_confirmed("TRACK " + std::to_string(w->child.pid) + "\n");
}

TEST(grace_watch, a_tracked_group_that_ends_on_sigterm_ends_long_before_the_grace_is_up)
{
	ASSERT_TRUE(watchtest::become_subreaper());
	watch_run w;
	ASSERT_TRUE(start_watch(&w, LONG_GRACE, false));
	auto ended = clock_type::now();
	ASSERT_TRUE(w.tree.owner_exit());
	EXPECT_EQ(w.tree.monitor_status(), 0);
	EXPECT_LT(clock_type::now() - ended, LONG_GRACE);
	for (pid_t pid : {w.child.pid, w.child.grandchild, w.tree.controller})
		EXPECT_TRUE(pwtest::wait_gone(pid)) << pid;
	log_file log = gracetest::read_log(w.log);
	EXPECT_EQ(grace_end(log), "gone") << gracetest::event_list(log);
	// SIGTERM went to the tracked group and the controller, through their holds.
	EXPECT_GE(find_event(log, "signal", 0, "signal", "TERM"), 0);
	int group = find_event(log, "signal", 0, "target", "group");
	ASSERT_GE(group, 0);
	EXPECT_EQ(log.records[group].fields["signal"], "TERM");
	EXPECT_EQ(log.records[group].fields["pid"], std::to_string(w.child.pid));
	unlink(w.log.c_str());
}

TEST(grace_watch, a_tracked_group_that_ignores_sigterm_is_killed_when_the_grace_is_up)
{
	ASSERT_TRUE(watchtest::become_subreaper());
	watch_run w;
	ASSERT_TRUE(start_watch(&w, SHORT_GRACE, true));
	auto ended = clock_type::now();
	ASSERT_TRUE(w.tree.owner_exit());
	EXPECT_EQ(w.tree.monitor_status(), 0);
	EXPECT_GE(clock_type::now() - ended, SHORT_GRACE);
	for (pid_t pid : {w.child.pid, w.child.grandchild})
		EXPECT_TRUE(pwtest::wait_gone(pid)) << pid;
	log_file log = gracetest::read_log(w.log);
	EXPECT_EQ(grace_end(log), "timeout") << gracetest::event_list(log);
	unlink(w.log.c_str());
}

} // namespace
