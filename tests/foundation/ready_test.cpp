// The readiness token over real pipes: pieces, short messages, wrong bytes, what is left
// unread, and a writer whose reader is gone.
#include "proc/ready.h"

#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

// A descriptor that takes only a few bytes per write, as a terminal or a socket may: this
// binary's write() passes every call through, except that one to few_bytes_fd is cut short.
int few_bytes_fd = -1;
constexpr size_t FEW_BYTES = 2;

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
	using write_call = ssize_t (*)(int, const void *, size_t);
	static const auto next_write = reinterpret_cast<write_call>(dlsym(RTLD_NEXT, "write"));
	if (fd == few_bytes_fd && count > FEW_BYTES)
		count = FEW_BYTES;
	return next_write(fd, buf, count);
}

namespace {

constexpr int SENTINEL = EDOM; // an errno value nothing here sets

struct pipe_ends {
	int read = -1;
	int write = -1;
	explicit pipe_ends(int flags = 0)
	{
		int ends[2];
		if (pipe2(ends, O_CLOEXEC | flags) == 0) {
			read = ends[0];
			write = ends[1];
		}
	}
	~pipe_ends()
	{
		close_write();
		if (read >= 0)
			close(read);
	}
	void close_write()
	{
		if (write >= 0)
			close(write);
		write = -1;
	}
};

// A forked writer sends each piece with a write call of its own into a packet pipe, where a
// read returns one write at most: the reader sees the pieces one by one, however the two
// processes are scheduled. Then the writer closes its end.
pid_t write_pieces(pipe_ends &p, const std::vector<std::string> &pieces)
{
	pid_t writer = fork();
	if (writer == 0) {
		close(p.read);
		for (const auto &piece : pieces)
			if (write(p.write, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
				_exit(99);
		_exit(0);
	}
	p.close_write();
	return writer;
}

struct read_result {
	int rc;
	int error;
	std::string left; // what the descriptor still held afterwards
};

read_result read_token(const std::vector<std::string> &pieces)
{
	pwtest::process_guard guard;
	pipe_ends p(O_DIRECT);
	pid_t writer = guard.add(write_pieces(p, pieces));
	errno = SENTINEL;
	read_result r;
	r.rc = pw::read_ready_from(p.read);
	r.error = errno;
	r.left = pwtest::read_to_end(p.read);
	EXPECT_EQ(pwtest::wait_exit(writer), 0);
	return r;
}

TEST(ReadyToken, TokenInPiecesIsRead)
{
	const std::vector<std::vector<std::string>> splits = {
		{"READY\n"},
		{"R", "E", "A", "D", "Y", "\n"},
		{"REA", "DY\n"},
		{"READY", "\n"},
		{"R", "EADY\n"},
		{"RE", "ADY", "\n"},
	};
	for (const auto &pieces : splits) {
		SCOPED_TRACE(testing::PrintToString(pieces));
		read_result r = read_token(pieces);
		EXPECT_EQ(r.rc, 0);
		EXPECT_EQ(r.left, "");
	}
}

// End of file before the sixth byte is a failure of its own: no errno of its own either.
TEST(ReadyToken, EndOfFileBeforeTheSixthByteLeavesErrnoAlone)
{
	const std::vector<std::vector<std::string>> shorts = {
		{},
		{"R"},
		{"READY"},
		{"R", "E", "A", "D", "Y"},
		{"READ", "Y"},
	};
	for (const auto &pieces : shorts) {
		SCOPED_TRACE(testing::PrintToString(pieces));
		read_result r = read_token(pieces);
		EXPECT_EQ(r.rc, -1);
		EXPECT_EQ(r.error, SENTINEL);
	}
}

TEST(ReadyToken, AnyWrongByteIsAProtocolError)
{
	const std::vector<std::string> wrong = {
		"XEADY\n", "RXADY\n", "REXDY\n", "REAXY\n", "READX\n", "READYX",
		"READY\r", "READY ", std::string("READY\0", 6), "ready\n", "\nREADY", "READYY",
	};
	for (const auto &bytes : wrong) {
		SCOPED_TRACE(testing::PrintToString(bytes));
		read_result r = read_token({bytes.substr(0, 2), bytes.substr(2)});
		EXPECT_EQ(r.rc, -1);
		EXPECT_EQ(r.error, EPROTO);
	}
}

// The reader takes six bytes and not one more, even when more sit in the pipe already.
TEST(ReadyToken, BytesAfterTheTokenStayUnread)
{
	pipe_ends p;
	const std::string sent = "READY\nREADY\nmore";
	ASSERT_EQ(write(p.write, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
	p.close_write();
	EXPECT_EQ(pw::read_ready_from(p.read), 0);
	EXPECT_EQ(pwtest::read_to_end(p.read), "READY\nmore");
}

TEST(ReadyToken, FailedReadKeepsItsErrno)
{
	pipe_ends p;
	p.close_write();
	const int closed = dup(p.read);
	ASSERT_GE(closed, 0);
	close(closed);
	errno = SENTINEL;
	EXPECT_EQ(pw::read_ready_from(closed), -1);
	EXPECT_EQ(errno, EBADF);
}

TEST(ReadyToken, WriterSendsExactlyTheToken)
{
	pipe_ends p;
	ASSERT_EQ(pw::write_ready_to(p.write), 0);
	p.close_write();
	EXPECT_EQ(pwtest::read_to_end(p.read), "READY\n");

	// write_ready writes to standard output.
	pipe_ends out;
	pid_t child = fork();
	if (child == 0) {
		if (dup2(out.write, 1) == -1)
			_exit(98);
		_exit(pw::write_ready() == 0 ? 0 : 97);
	}
	ASSERT_GT(child, 0);
	out.close_write();
	EXPECT_EQ(pwtest::read_to_end(out.read), "READY\n");
	EXPECT_EQ(pwtest::wait_exit(child), 0);
}

// Each write takes two bytes: the writer goes on from where the last one stopped, and the
// reader gets exactly the token. In a child, so a writer that never finishes is bounded.
TEST(ReadyToken, WriterGoesOnAfterShortWrites)
{
	pwtest::process_guard guard;
	pipe_ends p;
	pid_t writer = fork();
	ASSERT_GE(writer, 0);
	if (writer == 0) {
		close(p.read);
		few_bytes_fd = p.write;
		_exit(pw::write_ready_to(p.write) == 0 ? 0 : 97);
	}
	guard.add(writer);
	p.close_write();
	EXPECT_EQ(pwtest::read_to_end(p.read), "READY\n");
	EXPECT_EQ(pwtest::wait_exit(writer), 0);
}

// With SIGPIPE ignored, as the program runs, a reader that is gone turns the write into
// EPIPE and the process carries on: the child reaches its own exit with what it saw.
TEST(ReadyToken, WriteToAGoneReaderFailsWithEpipeAndGoesOn)
{
	pwtest::process_guard guard;
	int status_pipe[2];
	ASSERT_EQ(pipe2(status_pipe, O_CLOEXEC), 0);
	pid_t child = fork();
	if (child == 0) {
		close(status_pipe[0]);
		signal(SIGPIPE, SIG_IGN);
		int ends[2];
		if (pipe(ends) == -1)
			_exit(98);
		close(ends[0]);
		errno = 0;
		const int rc = pw::write_ready_to(ends[1]);
		const int error = errno;
		const int bad = pw::write_ready_to(-1);
		const int bad_error = errno;
		dprintf(status_pipe[1], "%d %d %d %d", rc, error, bad, bad_error);
		_exit(0);
	}
	ASSERT_GT(child, 0);
	guard.add(child);
	close(status_pipe[1]);
	const std::string seen = pwtest::read_to_end(status_pipe[0]);
	close(status_pipe[0]);
	EXPECT_EQ(pwtest::wait_exit(child), 0);
	EXPECT_EQ(seen, "-1 " + std::to_string(EPIPE) + " -1 " + std::to_string(EBADF));
}

} // namespace
