// What the supervise-mode tests share: starting a process in an exactly known state, raw wait
// statuses, the report of the family helper, and a fixture that makes the test a
// subreaper so that orphaned grandchildren become its children and their deaths can be read.
#pragma once

#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/types.h>

namespace svtest {

// A close-on-exec pipe whose ends close with it; the write end can be closed first.
struct pipe_pair {
	int r = -1, w = -1;
	pipe_pair();
	~pipe_pair();
	void close_write();
};

using pwtest::milliseconds;

// Where a helper writes its report: the descriptor that FAMILY_FD names in a started process.
constexpr int REPORT_FD = 3;

struct launch {
	std::vector<std::string> argv;
	int report_fd = -1; // becomes REPORT_FD, named by FAMILY_FD
	int out_fd = -1;    // becomes standard output; the test's own when -1
	int err_fd = -1;    // becomes standard error; the test's own when -1
	std::vector<int> ignored; // SIG_IGN at start; every other signal at its default
	std::vector<int> blocked; // exactly these blocked at start
	std::string cwd;          // the working directory at start; the test's own when empty
};

// Forks and executes launch.argv (looked up along PATH). The process starts with standard
// input on /dev/null, descriptors 0 to 2 and REPORT_FD (when given) and no other, and the
// dispositions and mask the launch names. Returns the pid, or -1.
pid_t start(const launch &how);

// The raw wait status of a child (or of a process this test traces), or -1 when the limit ran
// out; the process is then killed and reaped.
using pwtest::wait_raw;

// Readable descriptions of a raw status, for comparisons that say what happened.
std::string exited_with(int code);
std::string killed_by(int sig);
std::string describe(int raw);

// One line from fd without its newline; a limit that runs out first fails the test.
using pwtest::read_line;

// "PID PGID GRANDCHILD_PID", as the family helper reports itself.
struct family {
	pid_t pid = -1;
	pid_t pgid = -1;
	pid_t grandchild = -1;
};
bool parse_family(const std::string &line, family *out);

class supervise_test : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	pwtest::process_guard guard;
};

} // namespace svtest
