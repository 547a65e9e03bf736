// The command line: which argument vectors reach a mode and which end in the usage exit, at
// the real binary and at the parser that hands the modes their values.
#include "cli/cli.h"

#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pw::command_form;
using strings = std::vector<std::string>;

const std::string USAGE =
	"usage: pidwarden [--tree] [--grace SECONDS] [--log PATH] [--ack] --watch OWNER_PID CONTROLLER_PID\n"
	"   or: pidwarden [--tree] [--grace SECONDS] [--log PATH] --supervise OWNER_DEPTH -- COMMAND [ARGS...]\n"
	"   or: pidwarden [--tree] [--grace SECONDS] [--log PATH] --guard-parent -- COMMAND [ARGS...]\n";
const std::string RELATIONSHIP_LINE =
	"pidwarden: owner/controller relationship is no longer valid: No such process\n";
const std::string RESOLUTION_LINE =
	"pidwarden: cannot resolve controlling owner process: No such process\n";
const std::string ESTABLISH_LINE =
	"pidwarden: cannot establish guarded executable ownership: No such process\n";

// A pid that no process can hold (above every pid_max), so watch mode fails its first test.
const std::string NO_PROCESS = "2147483647";

std::string echoargs()
{
	return pwtest::helper_path("echoargs");
}

std::string describe(const strings &args)
{
	std::string text = "pidwarden";
	for (const auto &a : args)
		text += " [" + a + "]";
	return text;
}

// "pidwarden ARGS..." as main is given it, and what the parser made of it.
struct parsed_line {
	strings storage;
	std::vector<char *> argv;
	pw::command_line line;

	explicit parsed_line(const strings &args) : storage{"pidwarden"}
	{
		storage.insert(storage.end(), args.begin(), args.end());
		for (auto &s : storage)
			argv.push_back(s.data());
		argv.push_back(nullptr);
		line = pw::parse_command_line(static_cast<int>(storage.size()), argv.data());
	}
	parsed_line(const parsed_line &) = delete;
	parsed_line &operator=(const parsed_line &) = delete;
};

// Every one of these is refused before anything is read or started: the usage text alone, in
// full, on standard error, and 64. A COMMAND that would print is given where one fits, so
// that an empty standard output also shows that nothing was run.
TEST(CommandLine, RejectedFormsGetOnlyTheUsageText)
{
	const std::string cmd = echoargs();
	const std::vector<strings> rejected = {
		{},
		{"--watch"},
		{"--supervise"},
		{"--guard-parent"},
		{"--help"},
		{"-h"},
		{""},
		{"watch", "100", "200"},
		{"--WATCH", "100", "200"},
		{"--watc", "100", "200"},
		{"--watchx", "100", "200"},
		{"-watch", "100", "200"},
		{"--watch ", "100", "200"},
		// watch takes exactly two numbers
		{"--watch", "100"},
		{"--watch", "100", "200", "300"},
		{"--watch", "100", "200", "--"},
		// the decimal rule and the pid range, in either position
		{"--watch", "1", NO_PROCESS},
		{"--watch", NO_PROCESS, "1"},
		{"--watch", "0", NO_PROCESS},
		{"--watch", NO_PROCESS, "0"},
		{"--watch", "-5", NO_PROCESS},
		{"--watch", "-0", NO_PROCESS},
		{"--watch", "2147483648", NO_PROCESS},
		{"--watch", NO_PROCESS, "2147483648"},
		{"--watch", "4294967298", NO_PROCESS}, // 2^32 + 2: must not wrap to 2
		{"--watch", "9223372036854775807", NO_PROCESS},
		{"--watch", "9223372036854775808", NO_PROCESS},
		{"--watch", "99999999999999999999", NO_PROCESS},
		{"--watch", NO_PROCESS, "-9223372036854775809"},
		{"--watch", "200x", NO_PROCESS},
		{"--watch", NO_PROCESS, "200x"},
		{"--watch", "", NO_PROCESS},
		{"--watch", NO_PROCESS, ""},
		{"--watch", "200 ", NO_PROCESS},
		{"--watch", NO_PROCESS, "200\n"},
		{"--watch", " ", NO_PROCESS},
		{"--watch", "+", NO_PROCESS},
		{"--watch", "+-200", NO_PROCESS},
		{"--watch", "0x10", NO_PROCESS},
		{"--watch", "2.5", NO_PROCESS},
		{"--watch", "x200", NO_PROCESS},
		{"--watch", "--", NO_PROCESS},
		// supervise: depth range, separator, a COMMAND
		{"--supervise", "0", "--", cmd, "ran"},
		{"--supervise", "65", "--", cmd, "ran"},
		{"--supervise", "-1", "--", cmd, "ran"},
		{"--supervise", "", "--", cmd, "ran"},
		{"--supervise", "1x", "--", cmd, "ran"},
		{"--supervise", "1 ", "--", cmd, "ran"},
		{"--supervise", "18446744073709551617", "--", cmd, "ran"}, // 2^64 + 1
		{"--supervise", "1", "--"},
		{"--supervise", "1", cmd},
		{"--supervise", "1", "-", cmd, "ran"},
		{"--supervise", "1", "---", cmd, "ran"},
		{"--supervise", "1", "-- ", cmd, "ran"},
		{"--supervise", "1", cmd, "--", "ran"},
		{"--supervise", "--", cmd, "ran"},
		{"--supervise", "--", "1", cmd, "ran"},
		{"--Supervise", "1", "--", cmd, "ran"},
		// guard-parent: the separator right after the option, and a COMMAND
		{"--guard-parent", "--"},
		{"--guard-parent", cmd},
		{"--guard-parent", cmd, "ran"},
		{"--guard-parent", "-", cmd},
		{"--guard-parent", "x", "--", cmd},
		{"--guard-parent", "1", "--", cmd},
		{"--guard-parent=", "--", cmd},
		{"--guard", "--", cmd},
		{"--", "--guard-parent", cmd},
	};
	for (const auto &args : rejected) {
		SCOPED_TRACE(describe(args));
		pwtest::run_result r = pwtest::run_pidwarden(args);
		EXPECT_EQ(r.status, 64);
		EXPECT_EQ(r.err, USAGE);
		EXPECT_EQ(r.out, "");
	}
}

struct accepted_case {
	strings args;
	int status;
	std::string out;
	std::string err;
};

// Accepted forms reach their mode: watch fails its first test on a pid no process holds,
// supervise runs its COMMAND (whose status becomes ours), guard-parent refuses a launcher that
// does not lead its own group. None of them is the usage exit.
TEST(CommandLine, AcceptedFormsReachTheirMode)
{
	const std::string cmd = echoargs();
	const std::vector<accepted_case> accepted = {
		{{"--watch", "2", NO_PROCESS}, 70, "", RELATIONSHIP_LINE},
		{{"--watch", NO_PROCESS, "2"}, 70, "", RELATIONSHIP_LINE},
		{{"--watch", " 42", NO_PROCESS}, 70, "", RELATIONSHIP_LINE},
		{{"--watch", "\t 42", NO_PROCESS}, 70, "", RELATIONSHIP_LINE},
		{{"--watch", "+42", NO_PROCESS}, 70, "", RELATIONSHIP_LINE},
		{{"--watch", "0042", NO_PROCESS}, 70, "", RELATIONSHIP_LINE},
		{{"--watch", NO_PROCESS, " +0002"}, 70, "", RELATIONSHIP_LINE},
		{{"--supervise", "1", "--", "sh", "-c", "exit 7"}, 7, "", ""},
		{{"--supervise", " 1", "--", "sh", "-c", "exit 7"}, 7, "", ""},
		{{"--supervise", "+1", "--", "sh", "-c", "exit 7"}, 7, "", ""},
		{{"--supervise", "001", "--", "sh", "-c", "exit 7"}, 7, "", ""},
		{{"--supervise", "64", "--", "true"}, 70, "", RESOLUTION_LINE},
		{{"--supervise", "064", "--", "true"}, 70, "", RESOLUTION_LINE},
		{{"--supervise", "1", "--", cmd}, 0, "", ""},
		{{"--guard-parent", "--", cmd}, 70, "", ESTABLISH_LINE},
		{{"--guard-parent", "--", cmd, "--", "x"}, 70, "", ESTABLISH_LINE},
	};
	for (const auto &c : accepted) {
		SCOPED_TRACE(describe(c.args));
		pwtest::run_result r = pwtest::run_pidwarden(c.args);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
	}
}

// The command vector reaches execvp as it was given: separators, option words, numbers and an
// empty word after COMMAND are its arguments, not ours.
TEST(CommandLine, CommandVectorReachesTheCommandUnchanged)
{
	const strings words = {"--", "--watch", "1", "2", "--supervise", "0", "--",
			       "--guard-parent", "", " x "};
	std::string expected;
	for (const auto &w : words)
		expected += w + "\n";

	strings supervise = {"--supervise", "1", "--", echoargs()};
	supervise.insert(supervise.end(), words.begin(), words.end());
	pwtest::run_result r = pwtest::run_pidwarden(supervise);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, expected);
	EXPECT_EQ(r.err, "");

	// Guard-parent mode needs a launcher that leads its own group: setsid makes it one in
	// place (it is no group leader when run, so it does not fork), its parent stays the test.
	strings guard = {"setsid", pwtest::pidwarden_path(), "--guard-parent", "--", echoargs()};
	guard.insert(guard.end(), words.begin(), words.end());
	r = pwtest::run(guard);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, expected);
	EXPECT_EQ(r.err, "");
}

// The parser alone: forms, validated values, and the command vector as a pointer into the very
// argument vector it was given.
struct parse_case {
	strings args; // after argv[0]
	command_form form;
	int32_t owner_pid;
	int32_t controller_pid;
	int owner_depth;
	int command_index; // argv index the command vector starts at, -1 for none
};

TEST(CommandLine, ParserHandsTheModesTheirValues)
{
	const std::vector<parse_case> cases = {
		{{"--watch", "2", "2147483647"}, command_form::WATCH, 2, 2147483647, 0, -1},
		{{"--watch", " +0042", "\t7"}, command_form::WATCH, 42, 7, 0, -1},
		{{"--watch", "4294967298", "7"}, command_form::USAGE, 0, 0, 0, -1},
		{{"--watch", "7", "1"}, command_form::USAGE, 0, 0, 0, -1},
		{{"--supervise", "1", "--", "cmd"}, command_form::SUPERVISE, 0, 0, 1, 4},
		{{"--supervise", "+64", "--", "--", "--watch", "--"}, command_form::SUPERVISE, 0, 0, 64, 4},
		{{"--supervise", "65", "--", "cmd"}, command_form::USAGE, 0, 0, 0, -1},
		{{"--supervise", "4294967297", "--", "cmd"}, command_form::USAGE, 0, 0, 0, -1},
		{{"--supervise", "1", "--"}, command_form::USAGE, 0, 0, 0, -1},
		{{"--guard-parent", "--", "cmd"}, command_form::GUARD_PARENT, 0, 0, 0, 3},
		{{"--guard-parent", "--", "--", "--supervise", "1"}, command_form::GUARD_PARENT, 0, 0, 0, 3},
		{{"--guard-parent", "--"}, command_form::USAGE, 0, 0, 0, -1},
		{{"--guard-parent", "cmd", "--"}, command_form::USAGE, 0, 0, 0, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(describe(c.args));
		strings storage = {"pidwarden"};
		storage.insert(storage.end(), c.args.begin(), c.args.end());
		std::vector<char *> argv;
		for (auto &s : storage)
			argv.push_back(s.data());
		argv.push_back(nullptr);
		const std::vector<char *> before = argv;

		pw::command_line line =
			pw::parse_command_line(static_cast<int>(storage.size()), argv.data());
		EXPECT_EQ(line.form, c.form);
		if (c.form == command_form::WATCH) {
			EXPECT_EQ(line.owner_pid, c.owner_pid);
			EXPECT_EQ(line.controller_pid, c.controller_pid);
		}
		if (c.form == command_form::SUPERVISE) {
			EXPECT_EQ(line.owner_depth, c.owner_depth);
		}
		if (c.command_index >= 0) {
			EXPECT_EQ(line.command, argv.data() + c.command_index);
		}
		EXPECT_EQ(argv, before);
		for (size_t i = 0; i < c.args.size(); i++) {
			EXPECT_EQ(storage[i + 1], c.args[i]);
		}
	}
}

// --tree is one word before a form, and only there: the form after it is read as without it.
TEST(CommandLine, TreeIsAnOptionalFirstWordOfEveryForm)
{
	struct tree_case {
		strings args;
		command_form form;
		int command_index; // -1 for none
	};
	const std::vector<tree_case> cases = {
		{{"--tree", "--watch", "2", "3"}, command_form::WATCH, -1},
		{{"--tree", "--supervise", "1", "--", "cmd"}, command_form::SUPERVISE, 5},
		{{"--tree", "--guard-parent", "--", "cmd", "--tree"}, command_form::GUARD_PARENT, 4},
		{{"--tree"}, command_form::USAGE, -1},
		{{"--tree", "--tree", "--watch", "2", "3"}, command_form::USAGE, -1},
		{{"--grace", "1", "--tree", "--watch", "2", "3"}, command_form::WATCH, -1},
		{{"--watch", "--tree", "2", "3"}, command_form::USAGE, -1},
		{{"--supervise", "1", "--tree", "--", "cmd"}, command_form::USAGE, -1},
		{{"--guard-parent", "--tree", "--", "cmd"}, command_form::USAGE, -1},
		{{"--TREE", "--watch", "2", "3"}, command_form::USAGE, -1},
		{{"--trees", "--watch", "2", "3"}, command_form::USAGE, -1},
		{{"--tree", "--watch", "2", "1"}, command_form::USAGE, -1},
		{{"--tree", "--supervise", "1", "--"}, command_form::USAGE, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(describe(c.args));
		parsed_line parsed(c.args);
		const pw::command_line &line = parsed.line;
		EXPECT_EQ(line.form, c.form);
		EXPECT_EQ(line.tree, c.form != command_form::USAGE);
		EXPECT_EQ(line.log_path, nullptr);
		if (c.command_index >= 0) {
			EXPECT_EQ(line.command, parsed.argv.data() + c.command_index);
		}
		if (c.form == command_form::USAGE) {
			pwtest::run_result r = pwtest::run_pidwarden(c.args);
			EXPECT_EQ(r.status, 64);
			EXPECT_EQ(r.err, USAGE);
		}
	}
	// Without it nothing is a tree.
	EXPECT_FALSE(parsed_line({"--watch", "2", "3"}).line.tree);
}

// --tree, --grace SECONDS and --log PATH come before the form, in any order, each at most once;
// SECONDS is decimal, to the millisecond, from 0 to 3600.
TEST(CommandLine, GraceAndLogAreOptionsBeforeEveryForm)
{
	struct option_case {
		strings args;
		command_form form;
		bool tree;
		int64_t grace_ms; // -1: none
		const char *log;  // null: none
		int command_index;
	};
	const std::vector<option_case> cases = {
		{{"--grace", "5", "--watch", "2", "3"}, command_form::WATCH, false, 5000, nullptr, -1},
		{{"--log", "/tmp/x", "--watch", "2", "3"}, command_form::WATCH, false, -1, "/tmp/x", -1},
		{{"--log", "l", "--grace", "0.5", "--tree", "--supervise", "1", "--", "cmd"},
		 command_form::SUPERVISE, true, 500, "l", 9},
		{{"--tree", "--log", "--tree", "--guard-parent", "--", "cmd"}, command_form::GUARD_PARENT,
		 true, -1, "--tree", 6},
		{{"--grace", "0", "--guard-parent", "--", "cmd"}, command_form::GUARD_PARENT, false, 0,
		 nullptr, 5},
		{{"--grace", "3600", "--watch", "2", "3"}, command_form::WATCH, false, 3600000, nullptr, -1},
		{{"--grace", "3600.000", "--watch", "2", "3"}, command_form::WATCH, false, 3600000, nullptr,
		 -1},
		{{"--grace", "1.25", "--watch", "2", "3"}, command_form::WATCH, false, 1250, nullptr, -1},
		{{"--grace", "0.001", "--watch", "2", "3"}, command_form::WATCH, false, 1, nullptr, -1},
		{{"--grace", "007", "--watch", "2", "3"}, command_form::WATCH, false, 7000, nullptr, -1},
		// The value is the next word, whatever it looks like.
		{{"--log", "--watch", "--watch", "2", "3"}, command_form::WATCH, false, -1, "--watch", -1},
	};
	const std::vector<strings> rejected = {
		{"--grace"},
		{"--grace", "--watch", "2", "3"},
		{"--grace", "", "--watch", "2", "3"},
		{"--grace", "-1", "--watch", "2", "3"},
		{"--grace", "+1", "--watch", "2", "3"},
		{"--grace", " 1", "--watch", "2", "3"},
		{"--grace", "1 ", "--watch", "2", "3"},
		{"--grace", "1.", "--watch", "2", "3"},
		{"--grace", ".5", "--watch", "2", "3"},
		{"--grace", "1.2345", "--watch", "2", "3"},
		{"--grace", "3600.001", "--watch", "2", "3"},
		{"--grace", "3601", "--watch", "2", "3"},
		{"--grace", "99999999999999999999", "--watch", "2", "3"},
		{"--grace", "1e3", "--watch", "2", "3"},
		{"--grace", "0x10", "--watch", "2", "3"},
		{"--grace", "1,5", "--watch", "2", "3"},
		{"--grace", "inf", "--watch", "2", "3"},
		{"--grace", "1", "--grace", "2", "--watch", "2", "3"},
		{"--log", "a", "--log", "b", "--watch", "2", "3"},
		{"--log", "", "--watch", "2", "3"},
		{"--log"},
		{"--grace", "1"},
		{"--log", "a", "--tree", "--tree", "--watch", "2", "3"},
		{"--watch", "--grace", "1", "2", "3"},
		{"--supervise", "1", "--grace", "1", "--", "cmd"},
		{"--guard-parent", "--log", "x", "--", "cmd"},
		{"--GRACE", "1", "--watch", "2", "3"},
		{"--grace=1", "--watch", "2", "3"},
		{"--log=x", "--watch", "2", "3"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(describe(c.args));
		parsed_line parsed(c.args);
		const pw::command_line &line = parsed.line;
		EXPECT_EQ(line.form, c.form);
		EXPECT_EQ(line.tree, c.tree);
		EXPECT_EQ(line.grace_ms, c.grace_ms);
		if (c.log == nullptr) {
			EXPECT_EQ(line.log_path, nullptr);
		} else {
			ASSERT_NE(line.log_path, nullptr);
			EXPECT_STREQ(line.log_path, c.log);
		}
		if (c.command_index >= 0) {
			EXPECT_EQ(line.command, parsed.argv.data() + c.command_index);
		}
	}
	for (const auto &args : rejected) {
		SCOPED_TRACE(describe(args));
		parsed_line parsed(args);
		EXPECT_EQ(parsed.line.form, command_form::USAGE);
		pwtest::run_result r = pwtest::run_pidwarden(args);
		EXPECT_EQ(r.status, 64);
		EXPECT_EQ(r.err, USAGE);
		EXPECT_EQ(r.out, "");
	}
}

// The options are words before the form, each at most once and in any order; --ack belongs to
// watch mode alone.
TEST(CommandLine, OptionsComeBeforeTheFormInAnyOrder)
{
	struct option_case {
		strings args;
		command_form form;
		bool tree;
		bool ack;
	};
	const std::vector<option_case> cases = {
		{{"--ack", "--watch", "2", "3"}, command_form::WATCH, false, true},
		{{"--tree", "--ack", "--watch", "2", "3"}, command_form::WATCH, true, true},
		{{"--ack", "--tree", "--watch", "2", "3"}, command_form::WATCH, true, true},
		{{"--watch", "2", "3"}, command_form::WATCH, false, false},
		{{"--ack", "--supervise", "1", "--", "cmd"}, command_form::USAGE, false, false},
		{{"--tree", "--ack", "--guard-parent", "--", "cmd"}, command_form::USAGE, false, false},
		{{"--ack", "--ack", "--watch", "2", "3"}, command_form::USAGE, false, false},
		{{"--ack", "--tree", "--tree", "--watch", "2", "3"}, command_form::USAGE, false, false},
		{{"--watch", "--ack", "2", "3"}, command_form::USAGE, false, false},
		{{"--watch", "2", "3", "--ack"}, command_form::USAGE, false, false},
		{{"--ACK", "--watch", "2", "3"}, command_form::USAGE, false, false},
		{{"--ack"}, command_form::USAGE, false, false},
		{{"--ack", "--watch", "2", "1"}, command_form::USAGE, false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(describe(c.args));
		parsed_line parsed(c.args);
		const pw::command_line &line = parsed.line;
		EXPECT_EQ(line.form, c.form);
		EXPECT_EQ(line.tree, c.tree);
		EXPECT_EQ(line.ack, c.ack);
		if (c.form == command_form::WATCH) {
			EXPECT_EQ(line.owner_pid, 2);
			EXPECT_EQ(line.controller_pid, 3);
		}
		if (c.form == command_form::USAGE) {
			pwtest::run_result r = pwtest::run_pidwarden(c.args);
			EXPECT_EQ(r.status, 64);
			EXPECT_EQ(r.err, USAGE);
		}
	}
}

} // namespace
