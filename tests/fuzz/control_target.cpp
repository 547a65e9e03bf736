// Fuzz target for the control channel: a byte stream, cut into reads of sizes the input
// chooses, goes through consume_control as the monitor would feed it, one read per call, until
// a call ends the monitor or the stream ends. Nothing real is read or signalled: the process
// records come from a made-up world, the exit registration, its deletion and the signals
// through a hold are stand-ins that record what they were asked. After every call the state must be one the channel can be in.
//
// Input: one byte of world flags, then chunks of [length byte][that many bytes]; a length of
// 255 means 256 bytes, the most one read takes; 0 is a read that finds nothing (EAGAIN).
// World: pid p exists unless p % 5 == 0; it is the controller's child when p is even; its
// start time is derived from p. Flag 1: every second read of a pid shows another start time;
// flag 2: every second read shows pid 1 as parent; flag 4: registrations of pids divisible by
// 3 fail.
#include "modes/watch/watch.h"

#include "platform/platform.h"
#include "scripted_records.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int32_t CONTROLLER = 1000;
constexpr int QUEUE = 77;

bool active;
unsigned flags;
std::map<pid_t, int> reads;
std::set<int32_t> registered;

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "control channel invariant broken: %s\n", what);
		abort();
	}
}

scripted::record base_record(pid_t pid)
{
	scripted::record r;
	r.ppid = pid % 2 == 0 ? static_cast<uint32_t>(CONTROLLER) : 1u;
	r.start_sec = static_cast<uint64_t>(pid) * 3;
	r.start_usec = static_cast<uint64_t>(pid) % 1000000;
	return r;
}

bool world(pid_t pid, scripted::record *out)
{
	if (pid % 5 == 0)
		return false;
	*out = base_record(pid);
	bool second = ++reads[pid] % 2 == 0;
	if (second && (flags & 1))
		out->start_sec += 1;
	if (second && (flags & 2))
		out->ppid = 1;
	return true;
}

} // namespace

// The queue: only the registration of a tracked process's exit, and its deletion when the
// tracking ends, can come from the channel.
extern "C" int kevent(int kq, const struct kevent *changes, int nchanges, struct kevent *events,
		      int nevents, const struct timespec *timeout)
{
	(void)events;
	(void)timeout;
	check(kq == QUEUE && nchanges == 1 && nevents == 0, "unexpected queue call");
	const struct kevent &c = changes[0];
	int32_t pid = static_cast<int32_t>(c.ident);
	if (c.flags == EV_DELETE) {
		check(c.filter == EVFILT_PROC && registered.count(pid) == 1,
		      "deleted a registration never made");
		registered.erase(pid);
		return 0;
	}
	check(c.filter == EVFILT_PROC && c.fflags == NOTE_EXIT &&
		      c.flags == (EV_ADD | EV_ENABLE | EV_CLEAR) &&
		      reinterpret_cast<uintptr_t>(c.udata) == 4,
	      "a registration other than a tracked process's exit");
	check(pid >= 2 && pid % 5 != 0 && pid % 2 == 0,
	      "registered a pid that is not the controller's child");
	if ((flags & 4) && pid % 3 == 0) {
		errno = ESRCH;
		return -1;
	}
	registered.insert(pid);
	return 0;
}

// Signals: only the group kill of a tracked process that was registered, through its hold.
extern "C" int signal_held(int hold, const struct held_record *expected, int targets, int sig)
{
	check(sig == SIGKILL, "a signal other than SIGKILL");
	check(active, "a signal outside the channel");
	check(hold >= 0, "a signal through no hold");
	check(targets == SIGNAL_GROUP, "a signal other than the tracked group's");
	check(registered.count(expected->pid) == 1, "signalled a process never tracked");
	return 0;
}

extern "C" int kill(pid_t pid, int sig)
{
	if (!active)
		return static_cast<int>(syscall(SYS_kill, pid, sig));
	check(false, "a kill() by number");
	(void)sig;
	return -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	flags = data[0];
	data++;
	size--;
	reads.clear();
	registered.clear();
	scripted::reset();
	scripted::set_source(world);

	// Standard input is a pipe filled chunk by chunk; between inputs it stays open on
	// /dev/null, so that a new pipe never lands on descriptor 0 itself.
	signal(SIGPIPE, SIG_IGN);
	if (fcntl(0, F_GETFD) == -1)
		(void)open("/dev/null", O_RDONLY | O_CLOEXEC);
	int ends[2];
	check(pipe2(ends, O_CLOEXEC) == 0 && ends[0] != 0, "pipe");
	fcntl(ends[0], F_SETFL, O_NONBLOCK);
	check(dup2(ends[0], 0) == 0, "dup2");
	close(ends[0]);

	pw::control_state state;
	memset(&state, 0, sizeof state);
	active = true;
	int result = 0;
	bool input_open = true;
	while (result == 0) {
		if (size > 0) {
			size_t length = data[0] == 255 ? 256 : data[0];
			data++;
			size--;
			if (length > size)
				length = size;
			if (length > 0)
				check(write(ends[1], data, length) == static_cast<ssize_t>(length),
				      "pipe write");
			data += length;
			size -= length;
		} else if (input_open) {
			close(ends[1]);
			input_open = false;
		}
		errno = 0;
		result = pw::consume_control(&state, CONTROLLER, QUEUE);
		int error = errno;
		check(result >= -1 && result <= 2, "result out of range");
		check(state.buffer_length <= pw::CONTROL_BUFFER_SIZE, "buffer overrun");
		if (result == 0)
			check(memchr(state.buffer, '\n', state.buffer_length) == nullptr,
			      "a complete line left unexecuted");
		if (result == -1)
			check(error == EPROTO || error == EBUSY || error == EPERM || error == ESRCH ||
				      error == EOVERFLOW,
			      "failure with an errno outside the contract");
		if (result == 2)
			check(!input_open && state.closing == 0, "end of input reported too early");
		if (result == 1)
			check(state.closing == 1, "CLOSING result without closing set");
		if (state.tracking) {
			int32_t pid = state.tracked.identity.pid;
			check(pid >= 2 && registered.count(pid) == 1, "tracking an unregistered pid");
			scripted::record base = base_record(pid);
			check(state.tracked.identity.start_sec == base.start_sec &&
				      state.tracked.identity.start_usec == base.start_usec,
			      "tracked identity is not the one read twice");
		}
		if (!input_open && result == 0)
			check(false, "end of input not reported");
	}
	active = false;
	if (state.tracking)
		pw::release_identity(&state.tracked);
	if (input_open)
		close(ends[1]);
	int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
	dup2(null, 0);
	close(null);
	return 0;
}
