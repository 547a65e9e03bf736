// --log end to end: what each form records, in order, as JSON a real parser reads; command
// words that are no plain text; the file's mode, appending and descriptor; and the failures: a
// log that cannot be opened stops the run before anything starts, a log that fills up is noted
// once and changes nothing else.
#include "log_records.h"
#include "proc/log.h"
#include "support.h"
#include "topology.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

using gracetest::event_list;
using gracetest::find_event;
using gracetest::log_file;
using strings = std::vector<std::string>;

// Each event in turn at or after the one before: the indices, or -1 from the first missing.
std::vector<int> in_order(const log_file &log,
			  const std::vector<std::pair<std::string, std::string>> &events)
{
	std::vector<int> found;
	size_t from = 0;
	for (const auto &[event, signal] : events) {
		int at = signal.empty() ? find_event(log, event, from)
					: find_event(log, event, from, "signal", signal);
		found.push_back(at);
		if (at < 0)
			break;
		from = static_cast<size_t>(at) + 1;
	}
	return found;
}

void expect_in_order(const log_file &log,
		     const std::vector<std::pair<std::string, std::string>> &events)
{
	std::vector<int> found = in_order(log, events);
	ASSERT_EQ(found.size(), events.size()) << event_list(log);
	for (size_t i = 0; i < found.size(); i++)
		EXPECT_GE(found[i], 0) << events[i].first << " " << events[i].second << " missing in\n"
				       << event_list(log);
}

void expect_well_formed(const log_file &log)
{
	ASSERT_TRUE(log.parsed) << "python3 could not read the log";
	EXPECT_TRUE(log.bad.empty()) << log.bad.size() << " lines are no record, the first: "
				     << (log.bad.empty() ? "" : log.bad[0]);
	EXPECT_EQ(log.cut, "");
	// One writer's monotonic clock never goes back.
	std::map<std::string, double> last;
	for (const auto &r : log.records) {
		double now = std::stod(r.fields.at("monotonic"));
		const std::string &writer = r.fields.at("pidwarden");
		EXPECT_GE(now, last[writer]) << r.line;
		last[writer] = now;
	}
}

std::string field(const log_file &log, int at, const std::string &key)
{
	if (at < 0)
		return "(no record)";
	auto it = log.records[at].fields.find(key);
	return it == log.records[at].fields.end() ? "(no field)" : it->second;
}

TEST(log_watch, records_arming_tracking_the_owners_end_the_signals_and_the_exit_in_order)
{
	ASSERT_TRUE(watchtest::become_subreaper());
	watchtest::topology tree;
	std::string path = gracetest::fresh_log_path("watch-events");
	tree.monitor_options = {"--log", path, "--grace", "5"};
	ASSERT_TRUE(tree.start());
	ASSERT_TRUE(tree.start_monitor());
	ASSERT_EQ(tree.monitor_output(), "READY\n");
	watchtest::family first, second;
	ASSERT_TRUE(tree.spawn(&first));
	ASSERT_TRUE(tree.spawn(&second));
	ASSERT_TRUE(tree.send_confirmed("TRACK " + std::to_string(first.pid) + "\n"));
	ASSERT_TRUE(tree.send_confirmed("UNTRACK " + std::to_string(first.pid) + "\n"));
	ASSERT_TRUE(tree.send_confirmed("UNTRACK " + std::to_string(second.pid) + "\n"));
	ASSERT_TRUE(tree.send_confirmed("TRACK " + std::to_string(second.pid) + "\n"));
	ASSERT_TRUE(tree.owner_exit());
	EXPECT_EQ(tree.monitor_status(), 0);

	log_file log = gracetest::read_log(path);
	expect_well_formed(log);
	expect_in_order(log, {{"armed", ""},
			      {"track", ""},
			      {"untrack", ""},
			      {"signal", "KILL"},
			      {"track", ""},
			      {"owner_ended", ""},
			      {"signal", "TERM"},
			      {"grace_started", ""},
			      {"grace_ended", ""},
			      {"signal", "KILL"},
			      {"exit", ""}});
	int armed = find_event(log, "armed");
	EXPECT_EQ(field(log, armed, "mode"), "watch");
	EXPECT_EQ(field(log, armed, "owner_pid"), std::to_string(tree.owner));
	EXPECT_EQ(field(log, armed, "controller_pid"), std::to_string(tree.controller));
	EXPECT_EQ(field(log, armed, "tree"), "none");
	EXPECT_EQ(field(log, armed, "grace_ms"), "5000");
	int track = find_event(log, "track");
	EXPECT_EQ(field(log, track, "pid"), std::to_string(first.pid));
	EXPECT_EQ(field(log, track, "result"), "accepted");
	// Every confirmed line is followed by an UNTRACK of no one (the topology's no-op line).
	int untrack = find_event(log, "untrack", 0, "pid", std::to_string(first.pid));
	EXPECT_EQ(field(log, untrack, "result"), "accepted");
	// UNTRACK kills what the first tracked process leaves, through its hold.
	int kill = find_event(log, "signal", static_cast<size_t>(untrack));
	EXPECT_EQ(field(log, kill, "target"), "group");
	EXPECT_EQ(field(log, kill, "pid"), std::to_string(first.pid));
	EXPECT_EQ(field(log, kill, "via"), "pidfd");
	EXPECT_EQ(field(log, kill, "errno"), "0");
	EXPECT_EQ(field(log, find_event(log, "untrack", 0, "pid", std::to_string(second.pid)),
			"result"),
		  "not tracked");
	int ended = find_event(log, "owner_ended");
	EXPECT_EQ(field(log, ended, "pid"), std::to_string(tree.owner));
	EXPECT_EQ(field(log, find_event(log, "grace_ended"), "reason"), "gone");
	EXPECT_EQ(field(log, find_event(log, "exit"), "status"), "0");
	unlink(path.c_str());
}

TEST(log_watch, records_a_refused_track_and_the_end_it_brings)
{
	ASSERT_TRUE(watchtest::become_subreaper());
	watchtest::topology tree;
	std::string path = gracetest::fresh_log_path("watch-refused");
	tree.monitor_options = {"--log", path};
	ASSERT_TRUE(tree.start());
	ASSERT_TRUE(tree.start_monitor());
	ASSERT_EQ(tree.monitor_output(), "READY\n");
	// The monitor itself is the controller's child, and never to be tracked.
	ASSERT_TRUE(tree.write_input("TRACK " + std::to_string(tree.monitor) + "\n"));
	EXPECT_EQ(tree.monitor_status(), 70);
	log_file log = gracetest::read_log(path);
	expect_well_formed(log);
	expect_in_order(log, {{"armed", ""}, {"track", ""}, {"control_failed", ""}, {"signal", "KILL"},
			      {"exit", ""}});
	int track = find_event(log, "track");
	EXPECT_EQ(field(log, track, "result"), "refused");
	EXPECT_EQ(field(log, track, "errno"), std::to_string(EPERM));
	EXPECT_EQ(field(log, find_event(log, "signal"), "target"), "process");
	EXPECT_EQ(field(log, find_event(log, "signal"), "pid"), std::to_string(tree.controller));
	EXPECT_EQ(field(log, find_event(log, "exit"), "status"), "70");
	unlink(path.c_str());
}

// Supervise and guard-parent mode, each with its owner ending during COMMAND's run.
class log_forms : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0); }
	pwtest::process_guard guard;

	// An owner that starts pidwarden with the words, and ends when COMMAND writes a line on
	// descriptor 3; returns pidwarden's pid (COMMAND's too in guard-parent mode).
	pid_t run_until_command_speaks(const strings &words, bool lead)
	{
		std::vector<std::string> all = {pwtest::pidwarden_path()};
		all.insert(all.end(), words.begin(), words.end());
		std::vector<char *> argv;
		for (auto &w : all)
			argv.push_back(w.data());
		argv.push_back(nullptr);
		int spoke[2], pids[2];
		if (pipe2(spoke, O_CLOEXEC) != 0 || pipe2(pids, O_CLOEXEC) != 0)
			return -1;
		pid_t owner = fork();
		if (owner == 0) {
			pid_t child = fork();
			if (child == 0) {
				if (lead)
					setpgid(0, 0);
				dup2(spoke[1], 3);
				execv(argv[0], argv.data());
				_exit(127);
			}
			(void)!write(pids[1], &child, sizeof child);
			close(spoke[1]);
			char c;
			(void)!read(spoke[0], &c, 1);
			_exit(0);
		}
		guard.add(owner);
		close(spoke[0]);
		close(spoke[1]);
		close(pids[1]);
		pid_t child = -1;
		std::string got = pwtest::read_bounded(pids[0], sizeof child);
		close(pids[0]);
		if (got.size() == sizeof child)
			memcpy(&child, got.data(), sizeof child);
		guard.add(child);
		EXPECT_EQ(pwtest::wait_exit(owner), 0);
		return child;
	}
};

TEST_F(log_forms, supervise_records_the_command_its_end_and_every_signal_in_order)
{
	std::string path = gracetest::fresh_log_path("supervise-events");
	pid_t pw = run_until_command_speaks({"--grace", "5", "--log", path, "--supervise", "1", "--",
					     "sh", "-c", "echo >&3; exec sleep 100", "arg"},
					    false);
	ASSERT_GT(pw, 0);
	EXPECT_EQ(pwtest::wait_exit(pw), 0);
	log_file log = gracetest::read_log(path);
	expect_well_formed(log);
	expect_in_order(log, {{"armed", ""},
			      {"owner_ended", ""},
			      {"signal", "TERM"},
			      {"grace_started", ""},
			      {"command_ended", ""},
			      {"grace_ended", ""},
			      {"signal", "KILL"},
			      {"command_status", ""},
			      {"exit", ""}});
	int armed = find_event(log, "armed");
	EXPECT_EQ(field(log, armed, "mode"), "supervise");
	EXPECT_EQ(field(log, armed, "command"), "[\"sh\", \"-c\", \"echo >&3; exec sleep 100\", \"arg\"]");
	EXPECT_NE(field(log, armed, "command_id"), "0");
	EXPECT_EQ(field(log, find_event(log, "command_status"), "status"),
		  std::to_string(128 + SIGTERM));
	EXPECT_EQ(field(log, find_event(log, "exit"), "status"), "0");
	unlink(path.c_str());
}

TEST_F(log_forms, guard_parent_records_both_processes_in_order)
{
	std::string path = gracetest::fresh_log_path("guard-events");
	pid_t pw = run_until_command_speaks({"--log", path, "--tree", "--guard-parent", "--", "sh",
					     "-c", "echo >&3; exec sleep 100"},
					    true);
	ASSERT_GT(pw, 0);
	EXPECT_EQ(pwtest::wait_exit(pw), 128 + SIGKILL);
	log_file log = gracetest::read_log(path);
	int armed = find_event(log, "armed");
	ASSERT_GE(armed, 0) << event_list(log);
	pid_t guardian = std::stoi(field(log, armed, "pidwarden"));
	EXPECT_EQ(pwtest::wait_exit(guardian), 0);
	log = gracetest::read_log(path);
	expect_well_formed(log);
	expect_in_order(log, {{"armed", ""},
			      {"exec", ""},
			      {"owner_ended", ""},
			      {"signal", "KILL"},
			      {"exit", ""}});
	EXPECT_EQ(field(log, armed, "mode"), "guard-parent");
	EXPECT_EQ(field(log, armed, "command_pid"), std::to_string(pw));
	EXPECT_NE(field(log, armed, "tree"), "none");
	// The launcher writes its part as itself, the guardian as itself.
	int exec = find_event(log, "exec");
	EXPECT_EQ(field(log, exec, "pidwarden"), std::to_string(pw));
	int tree_kill = find_event(log, "signal", 0, "target", "tree");
	EXPECT_GE(tree_kill, 0) << event_list(log);
	EXPECT_EQ(field(log, find_event(log, "exit"), "pidwarden"), std::to_string(guardian));
	unlink(path.c_str());
}

// Paths and command words are bytes, not text: each arrives through the JSON parser as it was
// given, and a byte that is no UTF-8 as U+FFFD.
TEST(log_text, command_words_are_escaped_as_json_strings)
{
	std::string path = gracetest::fresh_log_path("escapes");
	const strings words = {"quote\"back\\slash", "new\nline\ttab", std::string("ctl\x01") + "x",
			       "caf\xc3\xa9", "bad\xff" "byte", ""};
	strings args = {"--log", path, "--supervise", "1", "--", "true"};
	args.insert(args.end(), words.begin(), words.end());
	pwtest::run_result r = pwtest::run_pidwarden(args);
	EXPECT_EQ(r.status, 0);
	log_file log = gracetest::read_log(path);
	expect_well_formed(log);
	EXPECT_EQ(field(log, find_event(log, "armed"), "command"),
		  "[\"true\", \"quote\\\"back\\\\slash\", \"new\\nline\\ttab\", \"ctl\\u0001x\", "
		  "\"caf\\u00e9\", \"bad\\ufffdbyte\", \"\"]");
	unlink(path.c_str());
}

// Every record's time is the date the C library gives for the same second: named days where a
// conversion goes wrong first (the epoch, leap days, a century that is no leap year, the
// seconds around midnight, before 1970), then a second every 86399 s (a day less one second,
// so that the time of day moves too) from 1900 to 2400.
TEST(log_text, times_are_the_utc_dates_of_the_c_library)
{
	auto library_date = [](int64_t seconds) {
		time_t t = static_cast<time_t>(seconds);
		struct tm utc;
		char text[64] = "";
		if (gmtime_r(&t, &utc) != nullptr)
			strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
		return std::string(text);
	};
	auto ours = [](int64_t seconds) {
		char text[pw::UTC_TEXT_SIZE];
		pw::format_utc(seconds, text);
		return std::string(text);
	};
	const std::pair<int64_t, const char *> named[] = {
		{0, "1970-01-01T00:00:00"},	     {-1, "1969-12-31T23:59:59"},
		{951782400, "2000-02-29T00:00:00"},  {1709210096, "2024-02-29T12:34:56"},
		{4107542399, "2100-02-28T23:59:59"}, {4107542400, "2100-03-01T00:00:00"},
		{1798761599, "2026-12-31T23:59:59"}, {-2208988800, "1900-01-01T00:00:00"},
	};
	for (const auto &[seconds, text] : named)
		EXPECT_EQ(ours(seconds), text) << seconds;
	int mismatches = 0;
	for (int64_t s = -2208988800; s < 13569465600 && mismatches < 5; s += 86399)
		if (ours(s) != library_date(s)) {
			ADD_FAILURE() << s << ": " << ours(s) << " against " << library_date(s);
			mismatches++;
		}
}

// Created for its owner alone, appended to, and never a descriptor COMMAND inherits.
TEST(log_file_use, created_0600_appended_and_not_inherited)
{
	std::string path = gracetest::fresh_log_path("mode");
	mode_t before = umask(0);
	pwtest::run_result first = pwtest::run_pidwarden(
		{"--log", path, "--supervise", "1", "--", "sh", "-c",
		 "for f in /proc/$$/fd/*; do readlink \"$f\"; done; true"});
	umask(before);
	EXPECT_EQ(first.status, 0);
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	// None of COMMAND's descriptors is the log.
	EXPECT_NE(first.out, "");
	EXPECT_EQ(first.out.find(path), std::string::npos) << first.out;
	pwtest::run_result second = pwtest::run_pidwarden(
		{"--log", path, "--supervise", "1", "--", "true"});
	EXPECT_EQ(second.status, 0);
	log_file log = gracetest::read_log(path);
	expect_well_formed(log);
	int armed = find_event(log, "armed");
	EXPECT_GE(find_event(log, "armed", static_cast<size_t>(armed) + 1), 0)
		<< "the second run did not append:\n" << event_list(log);
	unlink(path.c_str());
}

// Started without standard error, the program must not open the log as descriptor 2, where its
// one error line would land in the middle of the records.
TEST(log_file_use, never_a_standard_descriptor)
{
	std::string path = gracetest::fresh_log_path("no-stderr");
	pwtest::run_result r = pwtest::run(
		{"sh", "-c", "exec 2>&-; exec \"$0\" --log \"$1\" --watch 2 2147483647",
		 pwtest::pidwarden_path(), path});
	EXPECT_EQ(r.status, 70);
	log_file log = gracetest::read_log(path);
	expect_well_formed(log);
	EXPECT_EQ(field(log, find_event(log, "exit"), "status"), "70") << event_list(log);
	unlink(path.c_str());
}

// Runs script with sh in a private mount namespace (the tmpfs it mounts goes with it), with
// $1 the program, $2 the directory dir (made here, removed after), $3 echoargs.
pwtest::run_result in_mount_namespace(const std::string &dir, const std::string &script)
{
	mkdir(dir.c_str(), 0700);
	pwtest::run_result r = pwtest::run({"unshare", "--mount", "--propagation", "private", "sh",
					    "-c", script, "sh", pwtest::pidwarden_path(), dir,
					    pwtest::helper_path("echoargs")});
	rmdir(dir.c_str());
	return r;
}

bool namespaces_available()
{
	return geteuid() == 0 && pwtest::run({"unshare", "--mount", "true"}).status == 0;
}

// A log that cannot be opened is a failure before anything runs: the one line, 70, and
// COMMAND, which would print, never started.
TEST(log_open, a_path_that_cannot_be_opened_stops_the_run_before_it_starts)
{
	if (!namespaces_available())
		GTEST_SKIP() << "needs root and unshare for a read-only mount";
	pwtest::run_result ro = in_mount_namespace(gracetest::fresh_log_path("ro"),
		"mount -t tmpfs -o ro,size=64k none \"$2\" || exit 99\n"
		"\"$1\" --log \"$2/log\" --supervise 1 -- \"$3\" ran");
	EXPECT_EQ(ro.status, 70);
	EXPECT_EQ(ro.err, "pidwarden: cannot open log: Read-only file system\n");
	EXPECT_EQ(ro.out, "");

	std::string dir = gracetest::fresh_log_path("dir");
	std::string link = gracetest::fresh_log_path("link");
	std::string target = gracetest::fresh_log_path("target");
	ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
	ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
	std::string fifo = gracetest::fresh_log_path("fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	// The text of ELOOP differs between C libraries: for the link, the message and one line.
	struct refused {
		strings args;
		std::string err;
	};
	const std::vector<refused> cases = {
		{{"--log", dir, "--supervise", "1", "--", pwtest::helper_path("echoargs"), "ran"},
		 "pidwarden: cannot open log: Is a directory\n"},
		// A link could send a privileged run's record over any file: refused, not followed.
		{{"--log", link, "--supervise", "1", "--", pwtest::helper_path("echoargs"), "ran"},
		 "pidwarden: cannot open log: "},
		// A FIFO without a reader would block the run before it starts; it is refused.
		{{"--log", fifo, "--supervise", "1", "--", pwtest::helper_path("echoargs"), "ran"},
		 "pidwarden: cannot open log: "},
		{{"--log", "/nonexistent-dir/log", "--watch", "2", "3"},
		 "pidwarden: cannot open log: No such file or directory\n"},
		{{"--tree", "--log", link, "--guard-parent", "--", pwtest::helper_path("echoargs")},
		 "pidwarden: cannot open log: "},
	};
	for (const auto &c : cases) {
		pwtest::run_result r = pwtest::run_pidwarden(c.args);
		EXPECT_EQ(r.status, 70) << c.args[1];
		if (c.err.back() == '\n') {
			EXPECT_EQ(r.err, c.err);
		} else {
			EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
			EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
		}
		EXPECT_EQ(r.out, "");
	}
	struct stat st;
	EXPECT_NE(lstat(target.c_str(), &st), 0) << "the link was followed";
	unlink(link.c_str());
	unlink(fifo.c_str());
	rmdir(dir.c_str());
}

// A log that fills up mid-run: its first failed write is noted once on standard error and the
// log ends there; the run goes on and ends as without a log. What the log holds is whole
// records, and at most a cut last line.
TEST(log_open, a_full_file_system_is_noted_once_and_changes_nothing_else)
{
	if (!namespaces_available())
		GTEST_SKIP() << "needs root and unshare for a small tmpfs";
	// One page is left free: the long arming record fits, the records after it do not.
	std::string dir = gracetest::fresh_log_path("full");
	pwtest::run_result r = in_mount_namespace(dir,
		"mount -t tmpfs -o size=64k none \"$2\" || exit 99\n"
		"dd if=/dev/zero of=\"$2/fill\" bs=4096 2>/dev/null\n"
		"truncate -s -4096 \"$2/fill\" || exit 98\n"
		"long=$(head -c 3000 /dev/zero | tr '\\0' x)\n"
		"\"$1\" --grace 1 --log \"$2/log\" --supervise 1 -- sh -c 'exit 5' \"$long\" "
		"\n"
		"status=$?\n"
		"cp \"$2/log\" \"$2.log\"\n"
		"exit $status");
	EXPECT_EQ(r.status, 5) << r.err;
	EXPECT_EQ(r.err, "pidwarden: cannot write to log: No space left on device\n");
	EXPECT_EQ(r.out, "");
	log_file log = gracetest::read_log(dir + ".log");
	ASSERT_TRUE(log.parsed);
	EXPECT_TRUE(log.bad.empty()) << log.bad.size() << " lines are no record";
	ASSERT_FALSE(log.records.empty());
	EXPECT_EQ(log.records[0].event, "armed");
	// The log stopped at the first failure: the run's own end is not in it.
	EXPECT_LT(find_event(log, "exit"), 0) << event_list(log);
	unlink((dir + ".log").c_str());
}

} // namespace
