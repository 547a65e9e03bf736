// A session on a pseudo-terminal: a program started as the session leader with the terminal
// as its controlling terminal and its standard input, output and error, and the test at the
// other end, typing and reading what appears on the screen. Every wait is bounded, and every
// process of the session is killed and reaped when the session ends.
#pragma once

#include "support.h"

#include <string>
#include <vector>

#include <sys/types.h>

namespace ttytest {

class pty_session {
public:
	pty_session() = default;
	pty_session(const pty_session &) = delete;
	pty_session &operator=(const pty_session &) = delete;
	~pty_session();

	// Starts argv (looked up along PATH) with the environment plus env ("NAME=value").
	bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

	// Writes what a user types: text, or a control character such as "\x03" for Ctrl-C.
	bool type(const std::string &text);
	// Reads the screen until text appears after what earlier waits consumed; true if it
	// did within the limit. What came up to and including it is consumed.
	bool expect(const std::string &text, pwtest::milliseconds limit = pwtest::DEFAULT_LIMIT);
	// The text that the last expect consumed, and anything seen since, for messages.
	std::string seen() const { return seen_; }
	// Sets the terminal's size, as a resized window would.
	bool resize(unsigned short rows, unsigned short cols);

	// Kills every process of the session and reaps what is ours.
	void end();

	pid_t leader = -1;

private:
	int master_ = -1;
	std::string buffer_;
	std::string seen_;
};

// Every process whose session is sid, read from /proc.
std::vector<pid_t> members_of_session(pid_t sid);

} // namespace ttytest
