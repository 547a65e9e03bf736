// The guardian's first step: which of descriptors 0 to 4 it closes for each place the
// descriptors it keeps (the readiness write end and the holds) can have, and that it leaves
// every descriptor above 4 alone.
#include "modes/guard/guard.h"

#include "support.h"

#include <ostream>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int WATCHED = 8;	  // descriptors 0 to 7 are looked at
constexpr int REPORT_FD = 100; // far above them, out of the way of the step under test

struct descriptor_case {
	int kept[3]; // -1: none in that place
	const char *after; // for 0 to 7: 'o' still open, 'c' closed
};

void PrintTo(const descriptor_case &c, std::ostream *os)
{
	*os << "kept " << c.kept[0] << " " << c.kept[1] << " " << c.kept[2];
}

class guardian_first_step : public ::testing::TestWithParam<descriptor_case> {};

// In a forked child, so that the test's own descriptors are not the ones closed: 0 to 7 are
// all opened, the step runs, and their states come back on a pipe held above them.
std::string states_after_first_step(const int kept[3])
{
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0)
		return "pipe failed";
	pid_t child = fork();
	if (child == 0) {
		int report = fcntl(ends[1], F_DUPFD_CLOEXEC, REPORT_FD);
		int null_fd = open("/dev/null", O_RDONLY);
		int source = fcntl(null_fd, F_DUPFD_CLOEXEC, REPORT_FD + 1);
		for (int fd = 0; fd < WATCHED; fd++)
			dup2(source, fd);
		pw::close_inherited_descriptors(kept, 3);
		char states[WATCHED];
		for (int fd = 0; fd < WATCHED; fd++)
			states[fd] = fcntl(fd, F_GETFD) == -1 ? 'c' : 'o';
		_exit(write(report, states, sizeof states) == WATCHED ? 0 : 1);
	}
	close(ends[1]);
	std::string states = pwtest::read_to_end(ends[0]);
	close(ends[0]);
	int status = pwtest::wait_exit(child);
	return status == 0 ? states : "child status " + std::to_string(status);
}

TEST_P(guardian_first_step, closes_0_to_4_except_what_it_keeps)
{
	EXPECT_EQ(states_after_first_step(GetParam().kept), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(write_ends, guardian_first_step,
			 ::testing::Values(descriptor_case{{0, -1, -1}, "occccooo"},
					   descriptor_case{{1, -1, -1}, "cocccooo"},
					   descriptor_case{{2, -1, -1}, "ccoccooo"},
					   descriptor_case{{3, -1, -1}, "cccocooo"},
					   descriptor_case{{4, -1, -1}, "ccccoooo"},
					   descriptor_case{{7, -1, -1}, "cccccooo"},
					   // Holds where standard input and output were closed.
					   descriptor_case{{5, 0, 1}, "oocccooo"},
					   descriptor_case{{2, 3, 4}, "ccoooooo"}),
			 [](const auto &info) {
				 std::string name = "kept";
				 for (int fd : info.param.kept) {
					 name += '_';
					 if (fd < 0)
						 name += "none";
					 else
						 name += std::to_string(fd);
				 }
				 return name;
			 });

} // namespace
