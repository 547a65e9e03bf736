// Conformance of the kqueue/kevent layer: each case holds one promise that watch mode,
// supervise mode or the guardian builds on. Every wait carries a timeout; a case that expects
// no event gives the layer a short one, since a wrongly pending event is reported at once.

#include "platform/platform.h"
#include "proc/events.h"
#include "namespace.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using pwtest::milliseconds;

constexpr long NO_EVENT_MS = 20;
// An upper bound and not a delay: a wait that expects an event returns when the event comes, so
// only a failing case spends the whole ten seconds.
constexpr long EVENT_LIMIT_MS = 10000;

// The descriptors open in this process, without the one used to list them.
std::set<int> open_fds()
{
	std::set<int> fds;
	DIR *dir = opendir("/proc/self/fd");
	// Without /proc the set is empty, so a check for one descriptor more than before fails on the
	// count.
	if (dir == nullptr)
		return fds;
	// The listing shows up in its own result. Left in, its number could differ from one snapshot
	// to the next and make equal tables compare unequal.
	int own = dirfd(dir);
	while (dirent *entry = readdir(dir)) {
		// Skips "." and "..", which atoi would turn into descriptor 0.
		if (entry->d_name[0] == '.')
			continue;
		int fd = atoi(entry->d_name);
		if (fd != own)
			fds.insert(fd);
	}
	closedir(dir);
	return fds;
}

sigset_t current_mask()
{
	sigset_t mask;
	// With a null new set, sigprocmask ignores its first argument and only reads, so SIG_BLOCK
	// blocks nothing here.
	sigprocmask(SIG_BLOCK, nullptr, &mask);
	return mask;
}

// Compares membership signal by signal, because sigset_t has no equality of its own and may hold
// bits that stand for no signal.
bool same_mask(const sigset_t &a, const sigset_t &b)
{
	for (int sig = 1; sig < NSIG; sig++)
		if (sigismember(&a, sig) != sigismember(&b, sig))
			return false;
	return true;
}

int wait_events(int kq, struct kevent *events, int room, long ms)
{
	// 10000 ms becomes {10, 0} and 20 ms becomes {0, 20000000}; the nanosecond part has to stay
	// below one second.
	timespec limit{ms / 1000, (ms % 1000) * 1000000};
	int n;
	// An interrupted wait starts again with the full limit. Any other failure comes back as -1,
	// which no expected event count matches.
	do
		n = kevent(kq, nullptr, 0, events, room, &limit);
	while (n == -1 && errno == EINTR);
	return n;
}

struct kevent change_of(uintptr_t ident, int16_t filter, uint16_t flags, uint32_t fflags,
			uintptr_t tag)
{
	struct kevent change;
	// Also clears the fields not set below, so no change carries leftover stack bytes into the
	// layer.
	memset(&change, 0, sizeof change);
	change.ident = ident;
	change.filter = filter;
	change.flags = flags;
	change.fflags = fflags;
	change.udata = reinterpret_cast<void *>(tag);
	return change;
}

// Gives no room for events, so the call applies the change and does not wait: 0 means accepted,
// and -1 with errno means refused.
int submit(int kq, const struct kevent &change)
{
	return kevent(kq, &change, 1, nullptr, 0, nullptr);
}

// Fills in the pid alone and leaves the other three fields of the identity zero.
int register_pid(int kq, pid_t pid, uintptr_t tag)
{
	pw::process_identity identity{static_cast<int32_t>(pid), 0, 0, 0};
	return pw::register_process(kq, &identity, tag);
}

// The inverse of the cast in change_of: the pointer field carries a small integer and must never
// be dereferenced.
uintptr_t tag_of(const struct kevent &event)
{
	return reinterpret_cast<uintptr_t>(event.udata);
}

// A child that blocks until released, then exits with the given code.
struct held_child {
	pid_t pid = -1;
	int release_fd = -1;

	// Closing the write end ends the child's blocking read with end of file. The descriptor is
	// then set to -1, so a second call, such as the destructor's, cannot close a number that has
	// since been given to something else.
	void release()
	{
		if (release_fd >= 0)
			close(release_fd);
		release_fd = -1;
	}
	// A case that leaves early through a failed ASSERT still lets its child go. The cases declare
	// the process guard before the child, so this runs ahead of the guard's destructor.
	~held_child() { release(); }
};

// Returns void because a fatal gtest assertion can stand only in a void function. It leaves this
// function and not the case, and the caller's struct then keeps its -1 values.
void start_held_child(held_child *child, int code, pwtest::process_guard *guard)
{
	int gate[2];
	ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// The child must drop its own copy of the write end, or closing the parent's copy would
		// never bring end of file.
		close(gate[1]);
		char byte;
		while (read(gate[0], &byte, 1) == -1 && errno == EINTR)
			;
		// _exit skips the exit handlers and the buffered output copied from the test process,
		// which would otherwise run and appear a second time.
		_exit(code);
	}
	close(gate[0]);
	guard->add(pid);
	child->pid = pid;
	child->release_fd = gate[1];
}

// A child that has exited and is not reaped yet: a zombie.
pid_t start_zombie(int code, pwtest::process_guard *guard)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(code);
	guard->add(pid);
	// This wait must not reap: the case that uses the zombie afterwards still reads state Z and
	// collects exit code 9.
	EXPECT_TRUE(pwtest::wait_gone(pid));
	return pid;
}

// Returns the state letter of /proc/PID/stat, such as Z for a zombie, or '?' when the file cannot
// be opened, read or parsed.
char process_state(pid_t pid)
{
	std::string text = std::to_string(pid);
	int fd = open(("/proc/" + text + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return '?';
	// The state is the third field, so a line cut at 511 bytes still contains it; the last byte is
	// kept for the terminator.
	char buffer[512];
	ssize_t n = read(fd, buffer, sizeof buffer - 1);
	close(fd);
	if (n <= 0)
		return '?';
	buffer[n] = '\0';
	// The command name stands in parentheses and may itself hold spaces and parentheses, so the
	// search is for the last one. In "42 (a) b) Z 1" that is the one after b, and the letter two
	// places on is Z.
	const char *close_paren = strrchr(buffer, ')');
	return close_paren != nullptr && close_paren[1] == ' ' ? close_paren[2] : '?';
}

// The kernel ends the name with a newline, which is kept, so callers compare with "cat\n". A
// process that is gone gives an empty string.
std::string command_name(pid_t pid)
{
	int fd = open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "";
	std::string name = pwtest::read_to_end(fd);
	close(fd);
	return name;
}

// ---- process exits --------------------------------------------------------------------------

TEST(kqueue_layer, refuses_a_process_that_no_longer_exists_with_esrch)
{
	pwtest::process_guard guard;
	pid_t reaped = fork();
	ASSERT_GE(reaped, 0);
	if (reaped == 0)
		_exit(0);
	// Reaping is what frees the pid. An exited child that is still unreaped can be registered, as
	// a_zombie_is_reported_as_exited shows.
	ASSERT_EQ(pwtest::wait_exit(reaped), 0);

	// A thread of this process has an id in the pid space but is no process of its own.
	pid_t thread_id = -1;
	// The thread sends its id through the first pipe and then blocks on the second, so the id
	// stays in use while the registration is tried.
	int started[2], finish[2];
	ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(finish, O_CLOEXEC), 0);
	std::thread thread([&] {
		// Asks the kernel for its own number of the thread; the id std::thread offers is a library
		// handle and no pid.
		pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
		(void)!write(started[1], &tid, sizeof tid);
		char byte;
		while (read(finish[0], &byte, 1) == -1 && errno == EINTR)
			;
	});
	// Destroying a std::thread that is still joinable ends the program, so a failed ASSERT must
	// not skip the join. Declared after the thread, this object is destroyed before it.
	struct joiner {
		std::thread *thread;
		int *started, *finish;
		~joiner()
		{
			(void)!write(finish[1], "x", 1);
			// The descriptors are closed only after the join, because until then the thread may
			// still be reading from one of them.
			thread->join();
			for (int fd : {started[0], started[1], finish[0], finish[1]})
				close(fd);
		}
	} join_at_end{&thread, started, finish};
	std::string text = pwtest::read_bounded(started[0], sizeof thread_id);
	ASSERT_EQ(text.size(), sizeof thread_id);
	memcpy(&thread_id, text.data(), sizeof thread_id);
	ASSERT_NE(thread_id, getpid());

	pw::event_queue queue;
	ASSERT_GE(queue.fd, 0);
	// Taken with the queue already open, so a descriptor left behind by a refused registration is
	// the only difference the later comparison can find.
	std::set<int> before = open_fds();
	for (pid_t gone : {reaped, thread_id}) {
		SCOPED_TRACE("pid " + std::to_string(gone));
		// Cleared on every pass, so an ESRCH left by the first pid cannot pass for the answer to
		// the second.
		errno = 0;
		EXPECT_EQ(register_pid(queue.fd, gone, pw::TAG_OWNER_EXIT), -1);
		EXPECT_EQ(errno, ESRCH);
	}
	EXPECT_EQ(open_fds(), before);
}

TEST(kqueue_layer, reports_an_exit_once_with_its_tag_then_drops_the_registration)
{
	pwtest::process_guard guard;
	held_child child;
	start_held_child(&child, 5, &guard);
	pw::event_queue queue;
	ASSERT_GE(queue.fd, 0);
	std::set<int> before = open_fds();

	ASSERT_EQ(register_pid(queue.fd, child.pid, pw::TAG_TRACKED_EXIT), 0);
	// A process registration costs exactly one descriptor, and the checks below follow it until it
	// is closed.
	EXPECT_EQ(open_fds().size(), before.size() + 1);
	struct kevent events[8];
	EXPECT_EQ(wait_events(queue.fd, events, 8, 0), 0) << "reported before the process exited";

	// release() closes the test's own end of the gate, so that descriptor leaves the expected set.
	// This has to come first, since release() resets release_fd to -1 and the number would be
	// lost.
	before.erase(child.release_fd);
	child.release();
	ASSERT_EQ(wait_events(queue.fd, events, 8, EVENT_LIMIT_MS), 1);
	EXPECT_EQ(events[0].ident, static_cast<uintptr_t>(child.pid));
	EXPECT_EQ(events[0].filter, EVFILT_PROC);
	EXPECT_TRUE(events[0].fflags & NOTE_EXIT);
	EXPECT_EQ(tag_of(events[0]), pw::TAG_TRACKED_EXIT);

	// The exit is reported at exit, not at reap: the child is still our unreaped zombie.
	EXPECT_EQ(process_state(child.pid), 'Z');
	// Its descriptor is closed at the queue's next call, not between the wake-up and whatever
	// the caller does about the exit (a kill, in every mode).
	EXPECT_EQ(open_fds().size(), before.size() + 1) << "closed before the caller could act";
	// This call does two jobs: it shows that nothing more is reported, and it is the next call on
	// the queue, at which the descriptor goes. The comparison after it holds only in this order.
	EXPECT_EQ(wait_events(queue.fd, events, 8, NO_EVENT_MS), 0) << "the exit was reported twice";
	EXPECT_EQ(open_fds(), before) << "the delivered registration kept its descriptor";
	// Reaping comes last because the state check above needs the zombie. Getting code 5 here also
	// shows that the layer did not collect the exit status itself.
	EXPECT_EQ(pwtest::wait_exit(child.pid), 5);
}

TEST(kqueue_layer, reports_the_exit_of_a_process_that_is_not_our_child)
{
	pwtest::process_guard guard;
	int report[2], release[2], finish[2];
	ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(finish, O_CLOEXEC), 0);
	// The watched process is a child of this middle process, so the test cannot wait for it with
	// waitpid and has to learn of the exit through the queue.
	pid_t middle = fork();
	ASSERT_GE(middle, 0);
	if (middle == 0) {
		pid_t grandchild = fork();
		if (grandchild == 0) {
			char byte;
			while (read(release[0], &byte, 1) == -1 && errno == EINTR)
				;
			_exit(0);
		}
		(void)!write(report[1], &grandchild, sizeof grandchild);
		// Holds the grandchild unreaped until the test has seen its exit.
		char byte;
		while (read(finish[0], &byte, 1) == -1 && errno == EINTR)
			;
		waitpid(grandchild, nullptr, 0);
		_exit(0);
	}
	guard.add(middle);
	close(report[1]);
	close(release[0]);
	close(finish[0]);
	pid_t grandchild = -1;
	// The pid of the grandchild is known only to the middle process, which passes it on as raw
	// bytes; a short read means that process failed.
	std::string text = pwtest::read_bounded(report[0], sizeof grandchild);
	ASSERT_EQ(text.size(), sizeof grandchild);
	memcpy(&grandchild, text.data(), sizeof grandchild);
	guard.add(grandchild);

	pw::event_queue queue;
	ASSERT_EQ(register_pid(queue.fd, grandchild, pw::TAG_OWNER_EXIT), 0);
	// A byte, not a hang-up: the processes of the tree hold the write ends too.
	ASSERT_EQ(write(release[1], "x", 1), 1);
	struct kevent events[8];
	ASSERT_EQ(wait_events(queue.fd, events, 8, EVENT_LIMIT_MS), 1);
	EXPECT_EQ(events[0].ident, static_cast<uintptr_t>(grandchild));
	EXPECT_EQ(tag_of(events[0]), pw::TAG_OWNER_EXIT);
	EXPECT_EQ(process_state(grandchild), 'Z') << "its own parent has not reaped it yet";

	// Lets the middle process reap the grandchild. Sent any earlier, it could remove the zombie
	// before its state was read above.
	ASSERT_EQ(write(finish[1], "x", 1), 1);
	EXPECT_EQ(pwtest::wait_exit(middle), 0);
	close(report[0]);
	close(release[1]);
	close(finish[1]);
}

TEST(kqueue_layer, an_exec_is_not_an_exit)
{
	pwtest::process_guard guard;
	int go[2], execed[2], input[2];
	ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(execed, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// Without this close the child would hold the write end of its own gate and never see end
		// of file on it.
		close(go[1]);
		close(input[1]);
		char byte;
		// Holds the exec back until the test has registered the pid, so that the exec surely
		// happens under an existing registration.
		while (read(go[0], &byte, 1) == -1 && errno == EINTR)
			;
		// The copy made by dup2 does not inherit close-on-exec, so cat keeps its standard input
		// while the original descriptors close at the exec.
		dup2(input[0], 0);
		execlp("cat", "cat", static_cast<char *>(nullptr));
		_exit(127);
	}
	guard.add(pid);
	close(go[0]);
	// The test's copy of the write end has to go too, or the read to end of file below would not
	// finish.
	close(execed[1]);
	close(input[0]);

	pw::event_queue queue;
	ASSERT_EQ(register_pid(queue.fd, pid, pw::TAG_SUBJECT_EXIT), 0);
	close(go[1]);
	// The child's copy of this close-on-exec pipe closes when its new image is in place.
	EXPECT_EQ(pwtest::read_to_end(execed[0]), "");
	close(execed[0]);
	// End of file on the pipe is not proof enough: a failed exec followed by _exit(127) closes it
	// as well, so the name is checked too.
	ASSERT_EQ(command_name(pid), "cat\n") << "the new image is not in place";

	struct kevent events[8];
	EXPECT_EQ(wait_events(queue.fd, events, 8, NO_EVENT_MS), 0) << "the exec was taken for an exit";

	// The registration outlives the exec and still reports the real exit.
	close(input[1]);
	// With the last write end of its input closed, cat reads end of file and exits with 0.
	ASSERT_EQ(wait_events(queue.fd, events, 8, EVENT_LIMIT_MS), 1);
	EXPECT_EQ(events[0].ident, static_cast<uintptr_t>(pid));
	EXPECT_EQ(tag_of(events[0]), pw::TAG_SUBJECT_EXIT);
	EXPECT_EQ(pwtest::wait_exit(pid), 0);
}

TEST(kqueue_layer, a_zombie_is_reported_as_exited)
{
	pwtest::process_guard guard;
	pid_t zombie = start_zombie(9, &guard);
	ASSERT_EQ(process_state(zombie), 'Z');

	pw::event_queue queue;
	// Registering succeeds even though the process has already exited, so a caller that comes late
	// gets the exit as an event and not as an error.
	ASSERT_EQ(register_pid(queue.fd, zombie, pw::TAG_SUBJECT_EXIT), 0);
	struct kevent events[8];
	ASSERT_EQ(wait_events(queue.fd, events, 8, EVENT_LIMIT_MS), 1);
	EXPECT_EQ(events[0].ident, static_cast<uintptr_t>(zombie));
	EXPECT_EQ(tag_of(events[0]), pw::TAG_SUBJECT_EXIT);
	EXPECT_EQ(pwtest::wait_exit(zombie), 9);
}

TEST(kqueue_layer, a_repeated_registration_replaces_the_tag_and_adds_no_descriptor)
{
	pwtest::process_guard guard;
	held_child child;
	start_held_child(&child, 0, &guard);
	pw::event_queue queue;
	std::set<int> before = open_fds();

	ASSERT_EQ(register_pid(queue.fd, child.pid, pw::TAG_OWNER_EXIT), 0);
	std::size_t registered = open_fds().size();
	EXPECT_EQ(registered, before.size() + 1);
	// The second registration names the same pid with another tag. The descriptor count must stay
	// where it was, and the event below must carry the later tag.
	ASSERT_EQ(register_pid(queue.fd, child.pid, pw::TAG_TRACKED_EXIT), 0);
	EXPECT_EQ(open_fds().size(), registered);

	before.erase(child.release_fd);
	child.release();
	struct kevent events[8];
	ASSERT_EQ(wait_events(queue.fd, events, 8, EVENT_LIMIT_MS), 1) << "one registration, one event";
	EXPECT_EQ(tag_of(events[0]), pw::TAG_TRACKED_EXIT);
	// Besides ruling out a second event, this wait is the later call at which the descriptor is
	// given back, which the next comparison relies on.
	EXPECT_EQ(wait_events(queue.fd, events, 8, NO_EVENT_MS), 0);
	EXPECT_EQ(open_fds(), before);
	EXPECT_EQ(pwtest::wait_exit(child.pid), 0);
}

// A process no longer of interest is deleted: its descriptor goes at once, its exit is never
// reported, and deleting what is not registered says ENOENT.
TEST(kqueue_layer, a_deleted_process_registration_gives_back_its_descriptor_and_reports_nothing)
{
	pwtest::process_guard guard;
	held_child child;
	start_held_child(&child, 0, &guard);
	pw::event_queue queue;
	std::set<int> before = open_fds();

	ASSERT_EQ(register_pid(queue.fd, child.pid, pw::TAG_TRACKED_EXIT), 0);
	EXPECT_EQ(open_fds().size(), before.size() + 1);
	pw::process_identity identity{static_cast<int32_t>(child.pid), 0, 0, 0};
	ASSERT_EQ(pw::unregister_process(queue.fd, &identity), 0);
	// Compared with no call on the queue in between: unlike a delivered exit, a deletion may not
	// put off the close.
	EXPECT_EQ(open_fds(), before);
	errno = 0;
	EXPECT_EQ(pw::unregister_process(queue.fd, &identity), -1);
	EXPECT_EQ(errno, ENOENT);

	before.erase(child.release_fd);
	child.release();
	// Reaped before the wait, so the exit has certainly happened by the time the queue is asked
	// about it.
	EXPECT_EQ(pwtest::wait_exit(child.pid), 0);
	struct kevent events[8];
	EXPECT_EQ(wait_events(queue.fd, events, 8, NO_EVENT_MS), 0) << "a deleted exit was reported";
}

// ---- signals --------------------------------------------------------------------------------

// Restores a signal's disposition when the case ends, after the queue (declared later) has
// been closed and the mask restored, so a pending signal meets the disposition the core set.
struct saved_disposition {
	int sig;
	struct sigaction old;
	// Only reads the present disposition; the case is then free to change it.
	explicit saved_disposition(int s) : sig(s) { sigaction(sig, nullptr, &old); }
	~saved_disposition() { sigaction(sig, &old, nullptr); }
};

TEST(kqueue_layer, an_ignored_signal_is_recorded_and_arrivals_between_waits_are_one_event)
{
	saved_disposition keep(SIGINT);
	sigset_t mask_before = current_mask();
	{
		// Linux drops an ignored signal on arrival unless it is blocked, so the arrivals below can
		// be recorded only if the layer blocks SIGINT while the queue is open.
		signal(SIGINT, SIG_IGN);
		pw::event_queue queue;
		ASSERT_EQ(pw::register_signal(queue.fd, SIGINT), 0);
		struct sigaction now;
		sigaction(SIGINT, nullptr, &now);
		EXPECT_EQ(now.sa_handler, SIG_IGN) << "the layer changed the disposition";

		// A standard signal does not queue while it is pending, so three arrivals before the first
		// wait merge into one.
		for (int i = 0; i < 3; i++)
			ASSERT_EQ(kill(getpid(), SIGINT), 0);
		struct kevent events[8];
		ASSERT_EQ(wait_events(queue.fd, events, 8, EVENT_LIMIT_MS), 1);
		EXPECT_EQ(events[0].ident, static_cast<uintptr_t>(SIGINT));
		EXPECT_EQ(events[0].filter, EVFILT_SIGNAL);
		EXPECT_EQ(tag_of(events[0]), pw::TAG_INPUT);
		EXPECT_EQ(wait_events(queue.fd, events, 8, NO_EVENT_MS), 0) << "arrivals counted twice";

		// Unlike an exit, a signal registration stays and reports the next arrival.
		ASSERT_EQ(kill(getpid(), SIGINT), 0);
		ASSERT_EQ(wait_events(queue.fd, events, 8, EVENT_LIMIT_MS), 1);
		EXPECT_EQ(events[0].ident, static_cast<uintptr_t>(SIGINT));
	}
	// Checked outside the inner block, once the queue has been closed and has had to give the mask
	// back.
	EXPECT_TRUE(same_mask(current_mask(), mask_before));
}

// A signal registered with its default action, which would end the process, arrives and is
// never waited for: closing the queue must not let it act. In a child, which must exit 0.
TEST(kqueue_layer, a_signal_that_arrived_while_the_queue_was_open_does_not_act_at_its_closing)
{
	pwtest::process_guard guard;
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		// Set explicitly because a child inherits ignored signals, and an ignored signal would let
		// the case pass without testing anything.
		signal(SIGUSR1, SIG_DFL);
		int kq = kqueue();
		struct kevent change = {};
		change.ident = SIGUSR1;
		change.filter = EVFILT_SIGNAL;
		change.flags = EV_ADD | EV_CLEAR;
		if (kq < 0 || kevent(kq, &change, 1, nullptr, 0, nullptr) != 0)
			_exit(2);
		kill(getpid(), SIGUSR1);
		// If the arrival is still pending when the mask is restored, the default action ends the
		// child here and it never reaches its exit code.
		close_queue(kq);
		sigset_t mask;
		sigprocmask(SIG_BLOCK, nullptr, &mask);
		// Leaving the signal blocked would avoid the death as well, so that gets a code of its
		// own: 2 is a failed setup, 3 a mask not given back, 0 a pass.
		_exit(sigismember(&mask, SIGUSR1) == 1 ? 3 : 0);
	}
	guard.add(child);
	EXPECT_EQ(pwtest::wait_exit(child), 0) << "the arrival acted once the mask was given back";
}

// A mode registers every signal it can catch: they share one descriptor, each signal that
// arrived is one event, and arrivals that do not fit a batch come with the next wait.
TEST(kqueue_layer, many_signals_share_one_descriptor_and_each_arrival_is_its_own_event)
{
	const int sigs[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH, SIGURG, SIGVTALRM};
	std::vector<saved_disposition> keep;
	// Growth would move the elements and destroy the old ones, and every such destructor calls
	// sigaction; the reserve prevents that.
	keep.reserve(std::size(sigs));
	for (int sig : sigs)
		keep.emplace_back(sig);
	std::set<int> fds_before = open_fds();
	sigset_t mask_before = current_mask();
	{
		pw::event_queue queue;
		for (int sig : sigs)
			ASSERT_EQ(pw::register_signal(queue.fd, sig), 0) << sig;
		EXPECT_EQ(open_fds().size(), fds_before.size() + 2) << "queue and one signal descriptor";

		for (int sig : sigs)
			ASSERT_EQ(kill(getpid(), sig), 0);
		std::set<uintptr_t> seen;
		// Room for four with six signals pending: the first wait must fill the array with four and
		// the second must bring the other two.
		struct kevent events[4];
		int first = wait_events(queue.fd, events, 4, EVENT_LIMIT_MS);
		ASSERT_EQ(first, 4) << "a full batch";
		for (int i = 0; i < first; i++)
			seen.insert(events[i].ident);
		int second = wait_events(queue.fd, events, 4, EVENT_LIMIT_MS);
		ASSERT_EQ(second, 2) << "the arrivals left over from the full batch";
		for (int i = 0; i < second; i++) {
			EXPECT_EQ(events[i].filter, EVFILT_SIGNAL);
			EXPECT_EQ(tag_of(events[i]), pw::TAG_INPUT);
			seen.insert(events[i].ident);
		}
		// Six events were inserted in all, so a set of six means that none was repeated.
		EXPECT_EQ(seen.size(), std::size(sigs)) << "a signal came twice or not at all";
		EXPECT_EQ(wait_events(queue.fd, events, 4, NO_EVENT_MS), 0);
	}
	EXPECT_EQ(open_fds(), fds_before);
	EXPECT_TRUE(same_mask(current_mask(), mask_before));
}

TEST(kqueue_layer, a_signal_that_cannot_be_ignored_is_not_registered)
{
	// The disposition of SIGKILL can be read but not set, so the restore at the end has no effect.
	saved_disposition keep(SIGKILL);
	pw::event_queue queue;
	ASSERT_GE(queue.fd, 0);
	std::set<int> fds_before = open_fds();
	sigset_t mask_before = current_mask();

	errno = 0;
	EXPECT_EQ(pw::register_signal(queue.fd, SIGKILL), -1);
	EXPECT_EQ(errno, EINVAL);
	// Straight to the layer too: neither signal can be blocked, so neither can be recorded.
	for (int sig : {SIGKILL, SIGSTOP}) {
		SCOPED_TRACE(sigabbrev_np(sig));
		errno = 0;
		// Bypasses register_signal, so the refusal tested here is that of kevent itself.
		EXPECT_EQ(submit(queue.fd, change_of(static_cast<uintptr_t>(sig), EVFILT_SIGNAL,
						       pw::REGISTRATION_FLAGS, 0, pw::TAG_INPUT)),
			  -1);
		EXPECT_EQ(errno, EINVAL);
	}
	EXPECT_EQ(open_fds(), fds_before);
	EXPECT_TRUE(same_mask(current_mask(), mask_before));
	struct kevent events[8];
	// Shows that the queue still works after the refusals and holds nothing.
	EXPECT_EQ(wait_events(queue.fd, events, 8, 0), 0);
}

// ---- waiting --------------------------------------------------------------------------------

long long monotonic_ns()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	// Widened before the multiplication, so the product is computed in 64 bits whatever the width
	// of tv_sec.
	return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

TEST(kqueue_layer, a_timeout_returns_no_events_after_at_least_its_whole_milliseconds)
{
	pw::event_queue queue;
	// The timeout is rounded up to whole milliseconds, so these are lower bounds the kernel's
	// own timer guarantees; a remainder below a millisecond must not become a zero wait.
	struct {
		long nsec;
		long long at_least_ns;
	} const cases[] = {
		{1000000, 1000000},
		{400000, 1000000},
		{1500000, 2000000},
	};
	// In the second row 0.4 ms must wait 1 ms: cut down to zero, it would make a caller that loops
	// on short waits spin. In the third, 1.5 ms must wait 2 ms.
	for (const auto &c : cases) {
		SCOPED_TRACE("timeout " + std::to_string(c.nsec) + " ns");
		timespec limit{0, c.nsec};
		struct kevent events[8];
		long long start = monotonic_ns();
		// Called directly because wait_events takes whole milliseconds and could not express
		// 400000 ns.
		int n = kevent(queue.fd, nullptr, 0, events, 8, &limit);
		long long elapsed = monotonic_ns() - start;
		EXPECT_EQ(n, 0);
		EXPECT_GE(elapsed, c.at_least_ns);
	}
}

TEST(kqueue_layer, clear_on_a_pipe_reports_each_new_write_once_and_the_hang_up)
{
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	pw::event_queue queue;
	ASSERT_EQ(submit(queue.fd, change_of(static_cast<uintptr_t>(p[0]), EVFILT_READ,
					       pw::REGISTRATION_FLAGS, 0, pw::TAG_INPUT)),
		  0);
	struct kevent events[8];
	EXPECT_EQ(wait_events(queue.fd, events, 8, 0), 0) << "an empty pipe was reported readable";

	for (const char *chunk : {"first\n", "second\n"}) {
		SCOPED_TRACE(chunk);
		ASSERT_EQ(write(p[1], chunk, strlen(chunk)), static_cast<ssize_t>(strlen(chunk)));
		ASSERT_EQ(wait_events(queue.fd, events, 8, EVENT_LIMIT_MS), 1);
		EXPECT_EQ(events[0].ident, static_cast<uintptr_t>(p[0]));
		EXPECT_EQ(events[0].filter, EVFILT_READ);
		EXPECT_EQ(tag_of(events[0]), pw::TAG_INPUT);
		// Nothing has been read; the data still waiting is no new event.
		EXPECT_EQ(wait_events(queue.fd, events, 8, NO_EVENT_MS), 0);
	}

	close(p[1]);
	// The hang-up has to arrive although both lines are still unread and have already been
	// reported.
	ASSERT_EQ(wait_events(queue.fd, events, 8, EVENT_LIMIT_MS), 1) << "the hang-up was not reported";
	EXPECT_EQ(events[0].ident, static_cast<uintptr_t>(p[0]));
	EXPECT_EQ(wait_events(queue.fd, events, 8, NO_EVENT_MS), 0);
	// Both lines are still there in full, so the layer reports readiness without taking any data.
	EXPECT_EQ(pwtest::read_to_end(p[0]), "first\nsecond\n");
	close(p[0]);
}

// The waits carry no timeout at all, so a layer that blocked on such a descriptor would hang
// them: they run in a child that the test bounds, and each must come back at once with input.
TEST(kqueue_layer, a_file_or_dev_null_on_standard_input_is_readable_at_every_wait)
{
	char path[] = "/tmp/pw-layer-XXXXXX";
	int file = mkstemp(path);
	ASSERT_GE(file, 0);
	// The name goes at once and the open descriptor keeps the file alive, so nothing is left
	// behind if the case fails.
	unlink(path);
	// The write leaves the offset at 5, the end of the file, and the child's dup2 shares that
	// offset. Standard input therefore stands at end of file, which must still count as readable.
	ASSERT_EQ(write(file, "data\n", 5), 5);
	int dev_null = open("/dev/null", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(dev_null, 0);
	pwtest::process_guard guard;

	// Linux's epoll refuses both kinds of descriptor with EPERM, so the layer has to report them
	// ready by some other means.
	for (auto [name, fd] : {std::pair{"regular file", file}, std::pair{"/dev/null", dev_null}}) {
		SCOPED_TRACE(name);
		int report[2];
		ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
		pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			dup2(fd, 0);
			pw::event_queue queue;
			std::string seen = pw::register_input(queue.fd) == 0 ? "" : "refused ";
			for (int wait = 0; wait < 3; wait++) {
				struct kevent events[8];
				int n = kevent(queue.fd, nullptr, 0, events, 8, nullptr);
				bool input = n == 1 && events[0].ident == 0u &&
					     events[0].filter == EVFILT_READ &&
					     tag_of(events[0]) == pw::TAG_INPUT;
				// A wrong answer is written out with its count, so the comparison in the parent
				// shows which of the three waits went wrong.
				seen += input ? "input " : std::to_string(n) + " other ";
			}
			(void)!write(report[1], seen.data(), seen.size());
			_exit(0);
		}
		guard.add(child);
		// The parent must give up its write end, or read_to_end would never see end of file.
		close(report[1]);
		EXPECT_EQ(pwtest::read_to_end(report[0]), "input input input ");
		EXPECT_EQ(pwtest::wait_exit(child), 0) << "a wait without a timeout blocked";
		close(report[0]);
	}
	close(file);
	close(dev_null);
}

// More descriptors ready than the caller's array holds: the array is filled and not one entry
// past it is written. Entries after the room given hold a guard value that must survive; the
// pipes not reported yet come at the next waits, each once.
TEST(kqueue_layer, more_ready_than_the_array_holds_fills_it_and_no_more)
{
	// Ten ready descriptors and room for four: pipes come as 4, 4, 2 and then 0, since each is
	// reported once, while /dev/null fills all four waits.
	constexpr int READY = 10;
	constexpr int ROOM = 4;
	constexpr int GUARD_ENTRIES = 8;
	struct {
		const char *name;
		bool always_ready;
		std::vector<int> counts; // events at each wait
	} const cases[] = {
		{"pipes with input", false, {ROOM, ROOM, READY - 2 * ROOM, 0}},
		{"/dev/null, readable at every wait", true, {ROOM, ROOM, ROOM, ROOM}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		pw::event_queue queue;
		std::vector<int> fds;
		for (int i = 0; i < READY; i++) {
			// /dev/null needs only one descriptor, so the second entry stays -1 and is skipped
			// below.
			int ends[2] = {-1, -1};
			if (c.always_ready)
				ends[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
			else if (pipe2(ends, O_CLOEXEC) == 0)
				(void)!write(ends[1], "x", 1);
			for (int end : ends)
				if (end >= 0)
					fds.push_back(end);
			ASSERT_GE(ends[0], 0);
			// The tags run from 100 to 109 and tell the descriptors apart.
			ASSERT_EQ(submit(queue.fd, change_of(static_cast<uintptr_t>(ends[0]), EVFILT_READ,
							       pw::REGISTRATION_FLAGS, 0, 100u + i)),
				  0);
		}
		// A multiset, because a plain set would hide a pipe that was reported twice.
		std::multiset<uintptr_t> tags;
		for (size_t wait = 0; wait < c.counts.size(); wait++) {
			SCOPED_TRACE("wait " + std::to_string(wait));
			struct kevent events[ROOM + GUARD_ENTRIES];
			memset(events, 0xa5, sizeof events);
			struct kevent guard_value;
			memset(&guard_value, 0xa5, sizeof guard_value);
			timespec zero{0, 0};
			// The array has twelve entries but the call is told of four, so entries 4 to 11 must
			// keep the 0xa5 pattern.
			int n = kevent(queue.fd, nullptr, 0, events, ROOM, &zero);
			for (int i = ROOM; i < ROOM + GUARD_ENTRIES; i++)
				EXPECT_EQ(memcmp(&events[i], &guard_value, sizeof guard_value), 0)
					<< "entry " << i << " past the array's " << ROOM << " was written";
			ASSERT_EQ(n, c.counts[wait]);
			for (int i = 0; i < n; i++)
				tags.insert(tag_of(events[i]));
		}
		// Four full waits give 16 events from ten descriptors of /dev/null, so repeats are certain
		// there and only the counts are checked.
		if (!c.always_ready) {
			std::multiset<uintptr_t> each_once;
			for (int i = 0; i < READY; i++)
				each_once.insert(100u + i);
			EXPECT_EQ(tags, each_once);
		}
		for (int fd : fds)
			close(fd);
	}
}

// A registration whose process exited unseen, was reaped, and whose pid then passed to a
// newcomer: registering the pid again must watch the newcomer, so the old exit is never
// reported and no event comes until the newcomer itself exits. The pid is handed out on
// purpose, in a private pid namespace.
TEST(kqueue_layer, a_pid_registered_again_after_its_reuse_reports_only_the_new_process)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root for a private pid namespace";
	// The lambda writes its findings to the report descriptor, and the checks outside compare that
	// text and the returned status.
	auto ns = pwtest::in_pid_namespace([](int report) {
		pw::event_queue queue;
		int gate[2];
		if (pipe2(gate, O_CLOEXEC) != 0)
			return 1;
		pid_t first = fork();
		if (first == 0) {
			close(gate[1]);
			char byte;
			while (read(gate[0], &byte, 1) == -1 && errno == EINTR)
				;
			_exit(0);
		}
		if (register_pid(queue.fd, first, pw::TAG_OWNER_EXIT) != 0) {
			dprintf(report, "first registration: %s\n", strerror(errno));
			return 1;
		}
		// Lets the first process exit. The queue is not called again before the pid is reused, so
		// it has not reported this exit.
		close(gate[1]);
		if (pwtest::reap(first) != 0 || !pwtest::next_pid_will_be(first)) {
			dprintf(report, "cannot free and hand out pid %d again\n", first);
			return 1;
		}
		int hold[2];
		if (pipe2(hold, O_CLOEXEC) != 0)
			return 1;
		// This must be the next process made in the namespace, since any other fork in between
		// would take the pid.
		pid_t second = fork();
		if (second == 0) {
			close(hold[1]);
			char byte;
			while (read(hold[0], &byte, 1) == -1 && errno == EINTR)
				;
			_exit(3);
		}
		close(hold[0]);
		if (second != first) {
			dprintf(report, "pid %d was not reused (got %d)\n", first, second);
			close(hold[1]);
			pwtest::reap(second);
			return 1;
		}
		// The queue still holds the entry of the dead process. Replacing just its tag, which is
		// enough while the same process lives, would bring the old exit back and show as
		// before_exit=1.
		int again = register_pid(queue.fd, second, pw::TAG_TRACKED_EXIT);
		struct kevent events[8];
		int early = wait_events(queue.fd, events, 8, NO_EVENT_MS);
		close(hold[1]);
		int late = wait_events(queue.fd, events, 8, EVENT_LIMIT_MS);
		// The tag is read only when an event came, since otherwise the entry is not filled in; 0
		// stands in its place.
		dprintf(report, "registered=%d before_exit=%d at_exit=%d tag=%lu status=%d\n", again,
			early, late, late == 1 ? static_cast<unsigned long>(tag_of(events[0])) : 0ul,
			pwtest::reap(second));
		return 0;
	});
	// A system that does not allow the namespace skips the case and does not fail it.
	if (ns.unavailable)
		GTEST_SKIP() << ns.report;
	ASSERT_EQ(ns.status, 0) << ns.report;
	EXPECT_EQ(ns.report, "registered=0 before_exit=0 at_exit=1 tag=" +
				     std::to_string(pw::TAG_TRACKED_EXIT) + " status=3\n");
}

// ---- what the layer refuses -----------------------------------------------------------------

TEST(kqueue_layer, refuses_what_it_does_not_emulate_with_einval)
{
	pwtest::process_guard guard;
	held_child child;
	start_held_child(&child, 0, &guard);
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	const auto pid = static_cast<uintptr_t>(child.pid);
	const auto fd = static_cast<uintptr_t>(p[0]);
	constexpr uint16_t ADD = pw::REGISTRATION_FLAGS;
	// These carry the values of the BSD header, and the suffixes keep the names apart from that
	// header's macros.
	constexpr uint16_t EV_DELETE_FLAG = 0x0002, EV_DISABLE_FLAG = 0x0008, EV_ONESHOT_FLAG = 0x0010;
	constexpr int16_t EVFILT_WRITE_FILTER = -2, EVFILT_VNODE_FILTER = -4, EVFILT_TIMER_FILTER = -7;
	constexpr uint32_t NOTE_FORK_FLAG = 0x40000000u, NOTE_EXEC_FLAG = 0x20000000u;
	// The rows are near misses of changes that other cases see accepted. Deletion, for example,
	// works for a process but must be refused for a signal or for input, and signal numbers must
	// lie from 1 to NSIG - 1.
	struct {
		const char *what;
		struct kevent change;
	} const cases[] = {
		{"no EV_ADD", change_of(pid, EVFILT_PROC, EV_ENABLE | EV_CLEAR, NOTE_EXIT, 1)},
		{"EV_DELETE of a signal", change_of(SIGUSR1, EVFILT_SIGNAL, EV_DELETE_FLAG, 0, 1)},
		{"EV_DELETE of input", change_of(fd, EVFILT_READ, EV_DELETE_FLAG, 0, 1)},
		{"EV_ADD|EV_DELETE", change_of(pid, EVFILT_PROC, ADD | EV_DELETE_FLAG, NOTE_EXIT, 1)},
		{"EV_DISABLE", change_of(pid, EVFILT_PROC, ADD | EV_DISABLE_FLAG, NOTE_EXIT, 1)},
		{"EV_ONESHOT", change_of(fd, EVFILT_READ, ADD | EV_ONESHOT_FLAG, 0, 1)},
		{"NOTE_FORK", change_of(pid, EVFILT_PROC, ADD, NOTE_FORK_FLAG, 1)},
		{"NOTE_EXIT|NOTE_EXEC", change_of(pid, EVFILT_PROC, ADD, NOTE_EXIT | NOTE_EXEC_FLAG, 1)},
		{"no note", change_of(pid, EVFILT_PROC, ADD, 0, 1)},
		{"signal with fflags", change_of(SIGUSR1, EVFILT_SIGNAL, ADD, NOTE_EXIT, 1)},
		{"signal 0", change_of(0, EVFILT_SIGNAL, ADD, 0, 1)},
		{"signal beyond NSIG", change_of(NSIG, EVFILT_SIGNAL, ADD, 0, 1)},
		{"read with fflags", change_of(fd, EVFILT_READ, ADD, 1, 1)},
		{"EVFILT_WRITE", change_of(fd, EVFILT_WRITE_FILTER, ADD, 0, 1)},
		{"EVFILT_VNODE", change_of(fd, EVFILT_VNODE_FILTER, ADD, 0, 1)},
		{"EVFILT_TIMER", change_of(1, EVFILT_TIMER_FILTER, ADD, 0, 1)},
	};
	pw::event_queue queue;
	std::set<int> fds_before = open_fds();
	sigset_t mask_before = current_mask();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		errno = 0;
		EXPECT_EQ(submit(queue.fd, c.change), -1);
		EXPECT_EQ(errno, EINVAL);
	}
	EXPECT_EQ(open_fds(), fds_before);
	EXPECT_TRUE(same_mask(current_mask(), mask_before));
	// Makes the pipe readable only now, so a read registration wrongly kept from one of the
	// refused rows would be reported by the poll below.
	ASSERT_EQ(write(p[1], "x", 1), 1);
	struct kevent events[8];
	EXPECT_EQ(wait_events(queue.fd, events, 8, 0), 0) << "a refused change left a registration";
	close(p[0]);
	close(p[1]);
}

TEST(kqueue_layer, a_full_table_refuses_cleanly_and_closing_frees_it)
{
	// Descriptors of /dev/null take a registration each without any epoll entry.
	int dev_null = open("/dev/null", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(dev_null, 0);
	std::vector<int> fds;
	int refused_errno = 0;
	{
		pw::event_queue queue;
		for (int i = 0; i < 4096 && refused_errno == 0; i++) {
			// Every duplicate is a new number and so a new registration; the same number again
			// would not fill the table.
			int fd = fcntl(dev_null, F_DUPFD_CLOEXEC, 0);
			ASSERT_GE(fd, 0);
			fds.push_back(fd);
			errno = 0;
			if (submit(queue.fd, change_of(static_cast<uintptr_t>(fd), EVFILT_READ,
						       pw::REGISTRATION_FLAGS, 0, 7)) != 0)
				refused_errno = errno;
		}
		ASSERT_NE(refused_errno, 0) << "no table limit within 4096 registrations";
		// Normal use needs a handful; the limit must be far above it.
		EXPECT_GE(fds.size(), 64u);
		struct kevent events[8];
		// After the refusal the queue must still serve the registrations it accepted.
		ASSERT_EQ(wait_events(queue.fd, events, 8, EVENT_LIMIT_MS), 8);
		// The loop stops at the first refusal, so the last descriptor is the refused one and must
		// not appear among the events.
		std::set<int> registered(fds.begin(), fds.end() - 1);
		for (const struct kevent &e : events) {
			EXPECT_TRUE(registered.count(static_cast<int>(e.ident)));
			EXPECT_EQ(tag_of(e), 7u);
		}
	}
	pw::event_queue fresh;
	// Uses the very descriptor that was refused before, now that the full queue has been closed.
	EXPECT_EQ(submit(fresh.fd, change_of(static_cast<uintptr_t>(fds.back()), EVFILT_READ,
					       pw::REGISTRATION_FLAGS, 0, 7)),
		  0)
		<< "closing the queue did not free its registrations";
	close_queue(fresh.fd);
	// The destructor runs later, when the old number could belong to another descriptor, so it
	// must not find it here.
	fresh.fd = -1;
	for (int fd : fds)
		close(fd);
	close(dev_null);
}

// ---- closing and forking --------------------------------------------------------------------

TEST(kqueue_layer, closing_the_queue_closes_every_descriptor_the_layer_opened)
{
	pwtest::process_guard guard;
	held_child child;
	start_held_child(&child, 0, &guard);
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	std::set<int> fds_before = open_fds();
	sigset_t mask_before = current_mask();

	// Opened without the wrapper so that the result of close_queue can be checked.
	int kq = kqueue();
	ASSERT_GE(kq, 0);
	ASSERT_EQ(register_pid(kq, child.pid, pw::TAG_OWNER_EXIT), 0);
	ASSERT_EQ(submit(kq, change_of(SIGUSR2, EVFILT_SIGNAL, pw::REGISTRATION_FLAGS, 0, pw::TAG_INPUT)), 0);
	ASSERT_EQ(submit(kq, change_of(static_cast<uintptr_t>(p[0]), EVFILT_READ,
				       pw::REGISTRATION_FLAGS, 0, pw::TAG_INPUT)),
		  0);
	std::set<int> armed = open_fds();
	// Three registrations and the queue make three new descriptors: the read registration watches
	// the pipe itself and opens none.
	EXPECT_EQ(armed.size(), fds_before.size() + 3) << "queue, pidfd and signal descriptor";
	for (int fd : armed) {
		if (!fds_before.count(fd)) {
			// Without close-on-exec, a program started while the queue is open would inherit the
			// layer's descriptors.
			EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
		}
	}

	EXPECT_EQ(close_queue(kq), 0);
	EXPECT_EQ(open_fds(), fds_before);
	EXPECT_TRUE(same_mask(current_mask(), mask_before));
	EXPECT_NE(fcntl(p[0], F_GETFD), -1) << "the watched descriptor is not the layer's to close";
	close(p[0]);
	close(p[1]);
}

TEST(kqueue_layer, a_forked_child_gets_no_queue_and_the_mask_from_before_the_layer)
{
	pwtest::process_guard guard;
	int report[2];
	ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
	// A mask of the process's own, which the child must keep, beside the layer's blocking.
	sigset_t own, mask_outside;
	sigemptyset(&own);
	// SIGUSR1 is blocked beforehand so that restoring the earlier mask can be told from simply
	// unblocking everything.
	sigaddset(&own, SIGUSR1);
	sigprocmask(SIG_BLOCK, &own, &mask_outside);
	sigset_t mask_before = current_mask();
	// Taken before the queue exists but after the report pipe, so it is the exact list the child
	// should find.
	std::set<int> fds_before = open_fds();
	saved_disposition keep_int(SIGINT);
	{
		pw::event_queue queue;
		ASSERT_EQ(pw::register_signal(queue.fd, SIGINT), 0);
		ASSERT_EQ(submit(queue.fd, change_of(SIGUSR2, EVFILT_SIGNAL, pw::REGISTRATION_FLAGS, 0,
						     pw::TAG_INPUT)),
			  0);
		// Watches this process itself, so that the layer also holds a process descriptor which the
		// child must not keep.
		ASSERT_EQ(register_pid(queue.fd, getpid(), pw::TAG_OWNER_EXIT), 0);
		sigset_t armed = current_mask();
		// Proves that the layer's blocking is in force at the fork; otherwise an unchanged mask in
		// the child would mean nothing.
		ASSERT_TRUE(sigismember(&armed, SIGUSR2));

		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			std::string text;
			for (int fd : open_fds())
				text += std::to_string(fd) + " ";
			sigset_t mask = current_mask();
			text += same_mask(mask, mask_before) ? "| mask kept" : "| mask changed";
			struct kevent events[1];
			timespec zero{0, 0};
			errno = 0;
			// The number is inherited as a plain integer, but the descriptor behind it must be
			// closed in the child, hence EBADF.
			int n = kevent(queue.fd, nullptr, 0, events, 1, &zero);
			text += n == -1 && errno == EBADF ? " | no queue" : " | queue usable";
			(void)!write(report[1], text.data(), text.size());
			_exit(0);
		}
		guard.add(pid);
		close(report[1]);
		std::string expected;
		// A std::set iterates in ascending order, so the two lists match as text when the
		// descriptors are the same.
		for (int fd : fds_before)
			expected += std::to_string(fd) + " ";
		expected += "| mask kept | no queue";
		EXPECT_EQ(pwtest::read_to_end(report[0]), expected);
		EXPECT_EQ(pwtest::wait_exit(pid), 0);
	}
	close(report[0]);
	// Put back after the inner block, so the queue has already restored the mask it found and this
	// undoes only the test's own change.
	sigprocmask(SIG_SETMASK, &mask_outside, nullptr);
}

// ---- clock ----------------------------------------------------------------------------------

TEST(kqueue_layer, monotonic_milliseconds_reads_the_monotonic_clock_and_never_decreases)
{
	int64_t previous = pw::monotonic_milliseconds();
	ASSERT_GE(previous, 0);
	for (int i = 0; i < 1000; i++) {
		// The reading is bracketed by two others of the same clock, all cut to whole milliseconds.
		// With 5.9 ms before and 6.1 ms after, only 5 or 6 can pass.
		int64_t low = monotonic_ns() / 1000000;
		int64_t now = pw::monotonic_milliseconds();
		int64_t high = monotonic_ns() / 1000000;
		ASSERT_GE(now, previous);
		ASSERT_GE(now, low) << "not whole milliseconds of the monotonic clock";
		ASSERT_LE(now, high);
		previous = now;
	}
}

} // namespace
