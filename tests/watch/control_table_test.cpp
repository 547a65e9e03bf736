// The control channel's line grammar and buffer rules, driven through consume_control in this
// process: a pipe on descriptor 0, a real event queue of the platform layer, and real child
// processes of this test as the children a controller would name. This process plays the
// controller, so its children are the ones "TRACK" accepts.
#include "modes/watch/watch.h"
#include "proc/events.h"
#include "support.h"
#include "topology.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// Turns each row of a table into a series of writes to standard input, with one consume_control
// call after each, and compares its result, its errno on failure and the state it leaves. Rows
// name processes by placeholders, which are replaced by live pids just before a step is written.
// One control_state lasts through all steps of a row, so bytes left by one step are the start of
// the next; another row gets new children, input, queue and state. Descriptor 0 is shared by the
// whole process, so the fixture saves it and puts it back around each test.
const std::string END_OF_INPUT = "<end of input>";
constexpr long WHOLE_INPUT = -2; // the buffer holds every byte written so far
// Both markers are negative, so neither can be mistaken for a real buffer length, where 0 is a
// value that rows do check.
constexpr long UNCHECKED = -1;

// One write and the single consume_control call that follows it. The defaults of tracked and
// closing are checked too: a step that leaves them out claims that nothing is tracked and that
// closing is not set. Only held is skipped when left out.
struct step {
	std::string input; // "" writes nothing; END_OF_INPUT closes the writing end
	int result;
	int error = 0;		  // errno left when result is -1
	std::string tracked = ""; // "A", "B", or "" when nothing is tracked
	long held = UNCHECKED;	  // buffer_length afterwards
	bool closing = false;
};

// Rows fill the fields by position, so one that needs a late field must spell out those before it,
// as the directory row does with "", "{T}", false, true.
struct control_case {
	std::string name;
	std::vector<step> steps;
	std::string killed = "";	// children that the row's lines must kill
	std::string controller = "{T}"; // {T}: this process; {P}: its parent
	bool invalid_queue = false;
	// No pipe is made for such a row, so its steps must have empty input: there is no writing end
	// to write to or close.
	bool input_is_directory = false;
};

std::string spaces(size_t n)
{
	return std::string(n, ' ');
}

std::string xs(size_t n)
{
	return std::string(n, 'x');
}

std::vector<control_case> cases()
{
	// The buffer rows work by exact sums. "TRACK" and 251 spaces are 256 bytes; 245 spaces, ten
	// digits and the LF are 256 more, which fills 512 exactly. With 257 held, a read of 256 makes
	// 513 and fails, and the held length stays 257. Texts with a NUL inside need the s suffix,
	// since a plain literal would be cut at the NUL.
	return {
		// Accepted forms.
		{"plain TRACK", {{"TRACK {A}\n", 0, 0, "A", 0}}},
		{"blanks before the word and after the number", {{"  TRACK {A}  \n", 0, 0, "A", 0}}},
		{"tab between word and number", {{"TRACK\t{A}\n", 0, 0, "A", 0}}},
		{"carriage return before the LF", {{"TRACK {A}\r\n", 0, 0, "A", 0}}},
		{"every kind of blank", {{" \t\v\fTRACK \t{A}\t \r\n", 0, 0, "A", 0}}},
		{"plus sign and leading zeros", {{"TRACK +000{A}\n", 0, 0, "A", 0}}},
		{"a NUL ends the text of its line", {{"TRACK {A}\0 junk\n"s, 0, 0, "A", 0}}},
		{"TRACK of the tracked pid again", {{"TRACK {A}\nTRACK {A}\n", 0, 0, "A", 0}}},
		{"UNTRACK while nothing is tracked", {{"UNTRACK {A}\n", 0, 0, "", 0}}},
		{"UNTRACK of a pid that is not the tracked one",
		 {{"TRACK {A}\nUNTRACK {B}\n", 0, 0, "A", 0}}},
		{"UNTRACK kills the tracked group, then another pid can be tracked",
		 {{"TRACK {A}\nUNTRACK {A}\nTRACK {B}\n", 0, 0, "B", 0}},
		 "A"},
		{"2 and 2147483647 pass the range test",
		 {{"UNTRACK 2\nUNTRACK 2147483647\n", 0, 0, "", 0}}},
		{"TRACK 2 passes the range test and fails the parent test", {{"TRACK 2\n", -1, EPERM}}},
		{"TRACK 2147483647 passes the range test and names no process",
		 {{"TRACK 2147483647\n", -1, EPERM}}},

		// Lines and reads.
		{"a line split over three reads",
		 {{"TRA", 0, 0, "", 3}, {"CK {A}", 0, 0, "", UNCHECKED}, {"\n", 0, 0, "A", 0}}},
		{"the unfinished rest moves to the front",
		 {{"UNTRACK 5\nTRA", 0, 0, "", 3}, {"CK {A}\n", 0, 0, "A", 0}}},
		{"nothing to read", {{"", 0, 0, "", 0}}},
		{"end of input", {{END_OF_INPUT, 2, 0, "", 0}}},
		{"end of input keeps an unfinished line", {{"TRACK {A}", 0}, {END_OF_INPUT, 2, 0, "", WHOLE_INPUT}}},
		{"CLOSING", {{"CLOSING\n", 1, 0, "", UNCHECKED, true}}},
		{"a NUL ends CLOSING too", {{"CLOSING\0 x\n"s, 1, 0, "", UNCHECKED, true}}},
		{"end of input after CLOSING",
		 {{"CLOSING\n", 1, 0, "", UNCHECKED, true}, {END_OF_INPUT, 1, 0, "", UNCHECKED, true}}},
		{"CLOSING stops the scan: the UNTRACK behind it never runs",
		 {{"TRACK {A}\nCLOSING\nUNTRACK {A}\n", 1, 0, "A", WHOLE_INPUT, true}}},

		// The 512-byte buffer.
		{"256 held and 256 read fit exactly in one line",
		 {{"TRACK" + spaces(251), 0, 0, "", 256},
		  {spaces(245) + "{A10}\n", 0, 0, "A", 0}}},
		{"512 bytes without an LF fit", {{xs(256), 0, 0, "", 256}, {xs(256), 0, 0, "", 512}}},
		{"one byte more than 512 overflows",
		 {{xs(256), 0, 0, "", 256}, {xs(256), 0, 0, "", 512}, {"\n", -1, EOVERFLOW, "", 512}}},
		{"300 held and 256 read overflow although an LF comes early",
		 {{xs(256), 0, 0, "", 256},
		  {xs(44), 0, 0, "", 300},
		  {"\n" + xs(255), -1, EOVERFLOW, "", 300}}},
		{"257 held and 256 read overflow",
		 {{xs(256), 0, 0, "", 256}, {"x", 0, 0, "", 257}, {"\n" + xs(255), -1, EOVERFLOW, "", 257}}},

		// Rejected forms.
		{"a word alone", {{"TRACK\n", -1, EPROTO}}},
		{"an empty line", {{"\n", -1, EPROTO}}},
		{"a blank line", {{" \t \n", -1, EPROTO}}},
		{"a second word after the number", {{"TRACK {A} now\n", -1, EPROTO}}},
		{"letters joined to the number", {{"TRACK {A}x\n", -1, EPROTO}}},
		{"the word joined to the number", {{"TRACK{A}\n", -1, EPROTO}}},
		{"a hexadecimal number", {{"TRACK 0x1f\n", -1, EPROTO}}},
		{"a lower-case word", {{"track {A}\n", -1, EPROTO}}},
		{"an unknown word", {{"WATCH {A}\n", -1, EPROTO}}},
		{"TRACK 1", {{"TRACK 1\n", -1, EPROTO}}},
		{"TRACK 0", {{"TRACK 0\n", -1, EPROTO}}},
		{"TRACK -5", {{"TRACK -5\n", -1, EPROTO}}},
		{"TRACK 2147483648", {{"TRACK 2147483648\n", -1, EPROTO}}},
		{"UNTRACK 1", {{"UNTRACK 1\n", -1, EPROTO}}},
		{"a blank before CLOSING", {{" CLOSING\n", -1, EPROTO}}},
		{"a blank after CLOSING", {{"CLOSING \n", -1, EPROTO}}},
		{"a carriage return after CLOSING", {{"CLOSING\r\n", -1, EPROTO}}},
		{"a number after CLOSING", {{"CLOSING 5\n", -1, EPROTO}}},
		{"lower-case closing", {{"closing\n", -1, EPROTO}}},
		{"TRACK while another pid is tracked", {{"TRACK {A}\nTRACK {B}\n", -1, EBUSY, "A"}}},
		{"TRACK of a process that is not the controller's child", {{"TRACK {T}\n", -1, EPERM}}},
		{"a failure stops the scan and earlier lines stand",
		 {{"TRACK {A}\nUNTRACK 1\nUNTRACK {A}\n", -1, EPROTO, "A"}}},
		{"a failed exit registration leaves the queue's errno",
		 {{"TRACK {A}\n", -1, EBADF}},
		 "",
		 "{T}",
		 true},
		{"a thread id is no process to hold or watch",
		 {{"TRACK {H}\n", -1, EPERM}},
		 "",
		 "{P}"},
		{"a failed read leaves read's errno", {{"", -1, EISDIR}}, "", "{T}", false, true},
	};
}

void replace_all(std::string *text, const std::string &from, const std::string &to)
{
	// The search resumes behind the inserted text: with pid 4321 for "{A}" in "TRACK {A}\n", the
	// match is at 6 and the next search starts at 10. An empty from would match forever, so
	// callers must pass a real placeholder.
	for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
		text->replace(at, from.size(), to);
}

// A child of this process that leads its own group, as the controller's children do.
pid_t spawn_child()
{
	pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		for (;;)
			pause();
	}
	// Parent and child both make this call because either may run first. Whichever does, the child
	// already leads its group when spawn_child returns, so a group kill can reach it at once.
	if (pid > 0)
		setpgid(pid, pid);
	return pid;
}

// A thread of this process, parked until released; its id is a task that is not a process.
class parked_thread {
public:
	parked_thread()
	{
		std::promise<pid_t> id;
		auto id_future = id.get_future();
		thread_ = std::thread([this, &id] {
			id.set_value(gettid());
			release_.get_future().wait();
		});
		// Waits until the thread has reported its id, so tid is valid as soon as the object
		// exists.
		tid = id_future.get();
	}
	~parked_thread()
	{
		// The release must come before the join, or the join would wait forever for a parked
		// thread.
		release_.set_value();
		thread_.join();
	}
	pid_t tid = -1;

private:
	std::promise<void> release_;
	std::thread thread_;
};

class ControlChannel : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_input_ = dup(0);
		ASSERT_GE(saved_input_, 0);
	}
	void TearDown() override
	{
		// Putting the saved descriptor back also closes the pipe end or directory that the test
		// left on 0.
		dup2(saved_input_, 0);
		close(saved_input_);
	}

	void run_case(const control_case &c);

private:
	int saved_input_ = -1;
};

void ControlChannel::run_case(const control_case &c)
{
	SCOPED_TRACE(c.name);
	pwtest::process_guard guard;
	// The children are forked before the pipe is made. They never exec, so close-on-exec would not
	// help: a copy of the writing end in a child would keep END_OF_INPUT from ever reading as end
	// of file.
	std::map<std::string, pid_t> children{{"A", guard.add(spawn_child())},
					      {"B", guard.add(spawn_child())}};
	ASSERT_GT(children["A"], 0);
	ASSERT_GT(children["B"], 0);
	std::unique_ptr<parked_thread> thread;
	bool needs_thread = false;
	for (const step &s : c.steps)
		needs_thread |= s.input.find("{H}") != std::string::npos;
	if (needs_thread)
		thread = std::make_unique<parked_thread>();

	auto expand = [&](std::string text) {
		char padded[16];
		// Ten digits hold any positive 32-bit pid, so this placeholder has the same length
		// whatever the pid is, and the row that must reach exactly 512 bytes can count on it.
		snprintf(padded, sizeof padded, "%010d", children["A"]);
		replace_all(&text, "{A10}", padded);
		replace_all(&text, "{A}", std::to_string(children["A"]));
		replace_all(&text, "{B}", std::to_string(children["B"]));
		replace_all(&text, "{T}", std::to_string(getpid()));
		replace_all(&text, "{P}", std::to_string(getppid()));
		if (thread)
			replace_all(&text, "{H}", std::to_string(thread->tid));
		return text;
	};
	// With "{P}" the controller is this process's own parent. A thread has the same parent as its
	// process, so TRACK of "{H}" cannot be refused for a wrong parent and must fail because the id
	// is not a process.
	int32_t controller = static_cast<int32_t>(std::stol(expand(c.controller)));

	int channel[2] = {-1, -1};
	if (c.input_is_directory) {
		int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_GE(dir, 0);
		ASSERT_EQ(dup2(dir, 0), 0);
		close(dir);
	} else {
		// Non-blocking, because the "nothing to read" row calls consume_control on an empty pipe
		// whose writing end is open; a blocking read would hang there.
		ASSERT_EQ(pipe2(channel, O_CLOEXEC | O_NONBLOCK), 0);
		ASSERT_EQ(dup2(channel[0], 0), 0);
		close(channel[0]);
	}

	pw::event_queue queue;
	ASSERT_GE(queue.fd, 0);
	// Only the number passed on is invalid: -1 makes the exit registration fail with EBADF, while
	// the real queue stays open.
	int queue_fd = c.invalid_queue ? -1 : queue.fd;
	pw::control_state state;
	// All zero is the starting state: nothing tracked, an empty buffer and closing not set.
	memset(&state, 0, sizeof state);
	uint64_t written = 0;

	for (size_t i = 0; i < c.steps.size(); i++) {
		const step &s = c.steps[i];
		SCOPED_TRACE("step " + std::to_string(i + 1));
		if (s.input == END_OF_INPUT) {
			close(channel[1]);
			// Marks the end as closed, so the cleanup after the steps does not close that number a
			// second time.
			channel[1] = -1;
		} else if (!s.input.empty()) {
			std::string bytes = expand(s.input);
			// A step has to fit in one read, or a single call could not take it whole and the
			// expected lengths would be wrong.
			ASSERT_LE(bytes.size(), pw::CONTROL_READ_SIZE);
			ASSERT_EQ(write(channel[1], bytes.data(), bytes.size()),
				  static_cast<ssize_t>(bytes.size()));
			written += bytes.size();
		}
		errno = 0;
		int result = pw::consume_control(&state, controller, queue_fd);
		// Saved at once, since the checks below may change errno; it was cleared before the call
		// so that an old value cannot pass for the call's own.
		int error = errno;
		EXPECT_EQ(result, s.result);
		if (s.result == -1) {
			// Compares names rather than numbers, so a mismatch prints as EPROTO against EBUSY.
			EXPECT_STREQ(strerrorname_np(error), strerrorname_np(s.error));
		}
		if (s.tracked.empty()) {
			EXPECT_EQ(state.tracking, 0u);
		} else {
			EXPECT_NE(state.tracking, 0u);
			EXPECT_EQ(state.tracked.identity.pid, children[s.tracked]);
		}
		if (s.held == WHOLE_INPUT) {
			// Nothing may have been moved out of the buffer. With pid 4321, "TRACK
			// 4321\nCLOSING\nUNTRACK 4321\n" is 11 + 8 + 13 bytes, so 32 must still be held.
			EXPECT_EQ(state.buffer_length, written);
		} else if (s.held != UNCHECKED) {
			EXPECT_EQ(state.buffer_length, static_cast<uint64_t>(s.held));
		}
		EXPECT_EQ(state.closing != 0, s.closing);
	}

	// Children not named in killed must be untouched, even one still tracked when the row ends:
	// being tracked must not harm a process.
	for (const auto &[name, pid] : children) {
		if (c.killed.find(name) != std::string::npos) {
			EXPECT_TRUE(pwtest::wait_gone(pid)) << name << " should have been killed";
		} else {
			EXPECT_TRUE(watchtest::untouched(pid)) << name << " should be untouched";
		}
	}
	if (channel[1] >= 0)
		close(channel[1]);
}

TEST_F(ControlChannel, LineGrammarAndBuffer)
{
	// A fatal assertion inside run_case returns from that function only, so the rows after a
	// failed one still run.
	for (const control_case &c : cases())
		run_case(c);
}

// A tracked identity is the one read for the line: a repeated TRACK of the same child replaces
// it, and its start time is the child's own.
TEST_F(ControlChannel, TrackRecordsTheChildsIdentity)
{
	pwtest::process_guard guard;
	pid_t child = guard.add(spawn_child());
	ASSERT_GT(child, 0);
	int channel[2];
	ASSERT_EQ(pipe2(channel, O_CLOEXEC | O_NONBLOCK), 0);
	ASSERT_EQ(dup2(channel[0], 0), 0);
	close(channel[0]);
	pw::event_queue queue;
	pw::control_state state;
	memset(&state, 0, sizeof state);
	std::string line = "TRACK " + std::to_string(child) + "\n";
	ASSERT_EQ(write(channel[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
	ASSERT_EQ(pw::consume_control(&state, static_cast<int32_t>(getpid()), queue.fd), 0);
	pw::process_identity expected;
	// The test reads the identity itself, so the recorded one is compared with an independent
	// reading and not only by pid.
	ASSERT_EQ(pw::read_identity(child, &expected, nullptr), 0);
	EXPECT_TRUE(pw::same_identity(&state.tracked.identity, &expected));

	// The pid still matches after this change, so a second TRACK that did nothing on seeing the
	// same pid would keep the wrong start time and fail the last comparison.
	state.tracked.identity.start_sec += 1000; // as if recorded for an earlier holder of the pid
	ASSERT_EQ(write(channel[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
	ASSERT_EQ(pw::consume_control(&state, static_cast<int32_t>(getpid()), queue.fd), 0);
	EXPECT_TRUE(pw::same_identity(&state.tracked.identity, &expected));
	// Ends the tracking while the queue it was registered with is still in scope.
	pw::end_tracking(&state, queue.fd);
	close(channel[1]);
}

} // namespace
