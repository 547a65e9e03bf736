/*
 * Runs a body in a forked process and brings its status, output, kill() calls and record reads
 * back to the test over pipes. A mode_run forks the body itself or has an owner_tree do it; the
 * tree puts a reaper and an owner above the run, and a controller serves requests for process
 * pairs in the same pid-over-pipe manner. Forked processes inherit the file-level tree and
 * kill_log_fd, which is how kill_owner() and kill() work deep inside a run. Because tree is a
 * single variable that each owner_tree overwrites and its destructor clears, a process can use one
 * owner_tree at a time.
 */
#include "race_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace race {

namespace {

// At -1 nothing is logged. A fork copies the value, so the children of a logging process write to
// the same pipe.
int kill_log_fd = -1;

// The owner tree of this process's run, inherited by everything forked after it was made.
struct tree_link {
	pid_t owner = -1;
	int request = -1; // to the reaper
	int reply = -1;   // from the reaper
	int hello = -1;   // from in_owner to the test
} tree;

void make_pipe(int ends[2])
{
	if (pipe2(ends, O_CLOEXEC) != 0) {
		perror("pipe2");
		abort();
	}
}

void close_all(const std::vector<int> &fds)
{
	for (int fd : fds)
		if (fd >= 0)
			close(fd);
}

// Loops because a pipe may take fewer bytes than asked; false means the rest could not be written.
bool write_all(int fd, const void *data, size_t size)
{
	const char *p = static_cast<const char *>(data);
	while (size > 0) {
		ssize_t n = write(fd, p, size);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

// Whatever is in fd now, without waiting.
std::string drain(int fd)
{
	std::string out;
	char chunk[4096];
	for (;;) {
		// A zero timeout returns at once when the pipe is empty. At end of file poll still reports
		// the descriptor, and the read of 0 bytes ends the loop.
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, 0) != 1)
			break;
		ssize_t n = read(fd, chunk, sizeof chunk);
		if (n <= 0)
			break;
		out.append(chunk, static_cast<size_t>(n));
	}
	return out;
}

void detach_from_output()
{
	int null = open("/dev/null", O_RDWR | O_CLOEXEC);
	for (int fd = 0; fd <= 2; fd++)
		dup2(null, fd);
	close(null);
}

void report_result(int fd, int status)
{
	int raw = 0;
	// Only ECHILD means that no child is left. A return of 0 is a child still running, and a pid
	// is one that had exited unreaped; both count as left over.
	pid_t left = waitpid(-1, &raw, WNOHANG);
	std::ostringstream text;
	text << status << " " << (left == -1 && errno == ECHILD ? 0 : 1) << "\n";
	// Our own reads only: a guardian started sharing our memory leaves its reads here too.
	for (const scripted::read_entry &e : scripted::trace())
		if (e.reader == getpid())
			text << "R " << e.pid << " " << e.nth << " " << e.ok << " " << e.seen.ppid
			     << " " << e.seen.start_sec << " " << e.seen.start_usec << "\n";
	// finish() reads until this mark, so a report cut short can be told from a whole one.
	text << "END\n";
	std::string s = text.str();
	(void)write_all(fd, s.data(), s.size());
}

} // namespace

void log_kills_to(int fd)
{
	kill_log_fd = fd;
}

void sleep_forever()
{
	for (;;)
		pause();
}

std::string run_output::describe() const
{
	std::ostringstream text;
	text << "status " << status << (children_left ? ", a child left unreaped" : "")
	     << "\nstderr: [" << err << "]\nstdout: [" << out << "]\nkills:";
	for (const kill_call &k : kills)
		text << " kill(" << k.pid << ", " << k.sig << ")";
	text << "\nreads:\n";
	for (const scripted::read_entry &e : reads)
		text << "  read " << e.nth << " of " << e.pid << ": "
		     << (e.ok ? "ppid " + std::to_string(e.seen.ppid) : std::string("unreadable"))
		     << "\n";
	return text.str();
}

owner_tree::owner_tree(const std::function<void()> &in_owner, std::vector<int> test_side,
		       std::vector<int> child_side)
{
	int request[2], reply[2], hello[2];
	make_pipe(request);
	make_pipe(reply);
	make_pipe(hello);
	reaper_ = fork();
	if (reaper_ == 0) {
		// Nothing here may outlive the test or hold its output open: the reaper dies
		// with the test and the owner with the reaper.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		detach_from_output();
		close_all(test_side);
		close(hello[0]);
		pid_t owner = fork();
		if (owner == 0) {
			// The parent-death signal is not inherited across fork, so the owner has to ask for
			// its own.
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			close(request[0]);
			close(reply[1]);
			// Set before in_owner runs, since the processes it forks get their copy of tree at
			// that moment.
			tree = {getpid(), request[1], reply[0], hello[1]};
			owner_tree::tell(getpid());
			in_owner();
			// A sleeping owner that kept these write ends would keep the test from ever seeing end
			// of file on them.
			close_all(child_side);
			sleep_forever();
		}
		close_all(child_side);
		close(hello[1]);
		// With its own write end open the reaper could never see end of file below, and so would
		// not exit by itself.
		close(request[1]);
		close(reply[0]);
		// Reaps the owner only when a run asks, so that until then it stays a zombie.
		char c;
		while (read(request[0], &c, 1) == 1) {
			waitpid(owner, nullptr, 0);
			(void)write_all(reply[1], "k", 1);
		}
		_exit(0);
	}
	guard_.add(reaper_);
	close(hello[1]);
	hello_ = hello[0];
	// The owner's pid comes first on the hello pipe: the reaper does not write there, so the
	// owner tells it itself.
	tree = {-1, request[1], reply[0], -1};
	close(request[0]);
	close(reply[1]);
	owner_ = -1;
	// On a timeout this is -1, and owner_ then stays at a value the destructor does not signal.
	pid_t first = heard();
	owner_ = first;
	tree.owner = owner_;
	guard_.add(owner_);
}

void owner_tree::tell(pid_t pid)
{
	(void)write_all(tree.hello, &pid, sizeof pid);
}

// Pids come back one per call in the order told; a missing or partial one gives -1.
pid_t owner_tree::heard()
{
	std::string got = pwtest::read_bounded(hello_, sizeof(pid_t));
	if (got.size() != sizeof(pid_t))
		return -1;
	pid_t pid;
	memcpy(&pid, got.data(), sizeof pid);
	return pid;
}

owner_tree::~owner_tree()
{
	// kill(-1) would signal every process the caller may reach, so an owner that was never heard
	// of must be skipped.
	if (owner_ > 1)
		kill(owner_, SIGKILL);
	guard_.kill_all();
	if (hello_ >= 0)
		close(hello_);
	close(tree.request);
	close(tree.reply);
	tree = {};
}

void kill_owner(bool reap)
{
	// Opened before the signal, so the wait below is tied to this process and not to whoever gets
	// its pid later.
	int fd = static_cast<int>(syscall(SYS_pidfd_open, tree.owner, 0));
	// Straight to the kernel: the run's kill log holds the program's signals only.
	syscall(SYS_kill, tree.owner, SIGKILL);
	if (fd >= 0) {
		// A pidfd becomes readable when the process exits, even while it is still an unreaped
		// zombie.
		pollfd p{fd, POLLIN, 0};
		while (poll(&p, 1, static_cast<int>(pwtest::scaled(pwtest::DEFAULT_LIMIT).count())) == -1 &&
		       errno == EINTR) {
		}
		close(fd);
	}
	// Without reap the owner stays a zombie and its pid stays taken. The reaper replies only after
	// its waitpid returns, so the reply read below means the pid is free.
	if (!reap)
		return;
	(void)write_all(tree.request, "r", 1);
	(void)pwtest::read_bounded(tree.reply, 1);
}

mode_run::mode_run(std::function<int()> body, launch how) : direct_(how == launch::direct)
{
	int in[2], out[2], err[2], result[2], kills[2];
	make_pipe(in);
	make_pipe(out);
	make_pipe(err);
	make_pipe(result);
	make_pipe(kills);
	std::vector<int> test_side{in[1], out[0], err[0], result[0], kills[0]};
	std::vector<int> child_side{in[0], out[1], err[1], result[1], kills[1]};
	// Runs in the test process or in the owner, whichever is to be the parent of the run.
	auto start_body = [=]() -> pid_t {
		pid_t p = fork();
		if (p == 0) {
			// This includes the write end of the run's own standard input; if kept, close_input()
			// could never give the body end of file.
			close_all(test_side);
			dup2(in[0], 0);
			dup2(out[1], 1);
			dup2(err[1], 2);
			close(in[0]);
			close(out[1]);
			close(err[1]);
			close(kills[0]);
			log_kills_to(kills[1]);
			int status = body();
			report_result(result[1], status);
			// Skips the exit handlers and stdio flushing inherited from the test process. The exit
			// code keeps only the low 8 bits, while the result pipe carries the full int.
			_exit(status);
		}
		return p;
	};
	if (direct_) {
		pid_ = start_body();
	} else {
		tree_ = std::make_unique<owner_tree>([&] { owner_tree::tell(start_body()); },
						     test_side, child_side);
		// The owner's own pid was already taken off the pipe by the owner_tree constructor, so
		// this one is the run's.
		pid_ = tree_->heard();
	}
	guard_.add(pid_);
	close_all(child_side);
	in_ = in[1];
	out_ = out[0];
	err_ = err[0];
	result_ = result[0];
	kills_ = kills[0];
}

mode_run::~mode_run()
{
	guard_.kill_all();
	tree_.reset();
	for (int fd : {in_, out_, err_, result_, kills_})
		if (fd >= 0)
			close(fd);
}

void mode_run::close_input()
{
	if (in_ >= 0)
		close(in_);
	// Keeps the destructor from closing the same number again, which might by then belong to
	// another file.
	in_ = -1;
}

std::string mode_run::read_out(size_t n)
{
	std::string got = pwtest::read_bounded(out_, n);
	out_seen_ += got;
	return got;
}

std::string mode_run::read_line()
{
	// Takes one byte at a time so that nothing after the newline is consumed. A timeout or end of
	// file returns the part read so far.
	std::string got;
	while (got.empty() || got.back() != '\n') {
		std::string c = pwtest::read_bounded(out_, 1);
		if (c.empty())
			break;
		got += c;
	}
	out_seen_ += got;
	return got;
}

run_output mode_run::finish()
{
	run_output result;
	std::string text;
	// One deadline covers all the reads, so a report arriving in pieces cannot stretch the limit.
	auto deadline = std::chrono::steady_clock::now() + pwtest::scaled(pwtest::DEFAULT_LIMIT);
	while (text.find("END\n") == std::string::npos) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			break;
		std::string more = pwtest::read_bounded(result_, 65536, left);
		if (more.empty())
			break;
		text += more;
	}
	std::istringstream lines(text);
	int left = 0;
	if (lines >> result.status >> left) {
		result.children_left = left != 0;
		std::string tag;
		// Each R line becomes one entry; the tag END stops the loop.
		while (lines >> tag && tag == "R") {
			scripted::read_entry e{};
			int ok = 0;
			lines >> e.pid >> e.nth >> ok >> e.seen.ppid >> e.seen.start_sec >>
				e.seen.start_usec;
			e.ok = ok != 0;
			result.reads.push_back(e);
		}
	} else {
		result.status = -1;
	}
	// Drained only now: the report is written after the body returns, so the body's own output and
	// kills are already in the pipes.
	result.err = drain(err_);
	result.out = out_seen_ + drain(out_);
	std::istringstream kill_lines(drain(kills_));
	kill_call k{};
	while (kill_lines >> k.pid >> k.sig)
		result.kills.push_back(k);
	// Only a direct run is a child of this process and can be waited for here. With no report it
	// may still be running.
	if (direct_ && result.status != -1)
		(void)pwtest::wait_exit(pid_);
	return result;
}

controller::controller()
{
	make_pipe(request_);
	make_pipe(reply_);
}

controller::~controller()
{
	for (int fd : {request_[0], request_[1], reply_[0], reply_[1]})
		if (fd >= 0)
			close(fd);
}

void controller::start() const
{
	pid_t c = fork();
	if (c != 0)
		return;
	detach_from_output();
	close(request_[1]);
	close(reply_[0]);
	pid_t self = getpid();
	(void)write_all(reply_[1], &self, sizeof self);
	char ask;
	while (read(request_[0], &ask, 1) == 1) {
		if (fork() != 0)
			continue;
		// Done before the fork below, so the second process is born into the new group.
		setpgid(0, 0);
		pid_t pair[2] = {getpid(), fork()};
		if (pair[1] == 0)
			sleep_forever();
		(void)write_all(reply_[1], pair, sizeof pair);
		sleep_forever();
	}
	_exit(0);
}

pid_t controller::pid()
{
	// The controller sends its pid once, so it is kept after the first read.
	if (pid_ > 0)
		return pid_;
	std::string got = pwtest::read_bounded(reply_[0], sizeof(pid_t));
	if (got.size() == sizeof(pid_t))
		memcpy(&pid_, got.data(), sizeof pid_);
	return pid_;
}

family controller::spawn_child()
{
	// Takes the controller's own pid off the reply pipe first; otherwise it would be read as the
	// leader of the pair.
	pid();
	family f;
	if (write(request_[1], "f", 1) != 1)
		return f;
	std::string got = pwtest::read_bounded(reply_[0], 2 * sizeof(pid_t));
	if (got.size() == 2 * sizeof(pid_t)) {
		memcpy(&f.leader, got.data(), sizeof(pid_t));
		memcpy(&f.member, got.data() + sizeof(pid_t), sizeof(pid_t));
	}
	return f;
}

} // namespace race

// Every kill() of the program, and of the run's own processes, goes through here. The signal
// is sent all the same; only a run that asked for a log gets one.
extern "C" int kill(pid_t pid, int sig)
{
	if (race::kill_log_fd >= 0) {
		char line[48];
		int n = snprintf(line, sizeof line, "%d %d\n", static_cast<int>(pid), sig);
		(void)!write(race::kill_log_fd, line, static_cast<size_t>(n));
	}
	// Calls the kernel directly because kill() here would call itself. Like the library function,
	// syscall returns -1 and sets errno on failure.
	return static_cast<int>(syscall(SYS_kill, pid, sig));
}
