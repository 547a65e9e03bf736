// A private pid namespace with its own /proc, for tests that need pids to be handed out on
// purpose, a process whose parent is pid 1, or a stray kill(-1) or kill(0) kept away from the
// processes of the machine.
#pragma once

#include "support.h"

#include <chrono>
#include <functional>
#include <string>

#include <sys/types.h>

namespace pwtest {

struct namespace_result {
	bool unavailable = false; // the system refused a pid or mount namespace (why: in report)
	int status = -1;    // body's return value, or 128 + signal
	std::string report; // everything the namespace's processes wrote to report_fd
};

// Runs body as pid 1 of a new pid namespace, in a private mount namespace with /proc of that
// pid namespace mounted, as the leader of a session and process group of its own (id 1).
// Forked copies of the test run there: report through report_fd and end with _exit, never with
// a gtest assertion. After limit, or once body has returned, every process of the namespace
// is killed; none is left when this returns.
namespace_result in_pid_namespace(const std::function<int(int report_fd)> &body,
				  milliseconds limit = std::chrono::seconds(60));

// Inside the namespace, where its limit bounds every wait: waits for a forked process and
// returns its status the way the tests compare it (code, or 128 + signal; -1 when waitpid
// failed).
int reap(pid_t pid);

// Makes the next fork in this pid namespace get pid, if pid is free then. Needs the namespace's
// /proc.
bool next_pid_will_be(pid_t pid);

// A process on a recycled pid: it leads a process group of its own with one more member in
// it, and both sleep until killed. The caller is the newcomer's parent.
struct newcomer {
	pid_t pid = -1;
	pid_t member = -1;

	// Both still there and no SIGKILL sent to either.
	bool untouched() const;
};

// Spins until pid names no process (reaped, not merely ended), then makes the very next fork
// of this namespace take it: the pid passes on within microseconds of being freed, often within
// the clock tick its old holder started in. False when pid was not freed within limit or another
// process took it first. member stays -1 when the newcomer was killed before it could say.
bool start_newcomer_on(pid_t pid, newcomer *out, milliseconds limit = DEFAULT_LIMIT);

// Kills the newcomer's group and reaps both; the caller must be the namespace's init or a
// child subreaper, which the member comes back to.
void end_newcomer(const newcomer &n);

// As the namespace's init: kills every other process of the namespace and reaps them all.
void end_all_but_init();

// Under the sanitizers a fork of the test takes longer than a clock tick, so no round reuses a
// pid within its holder's start tick there; the rounds still count wrong kills.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SAME_TICK_REACHABLE = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SAME_TICK_REACHABLE = false;
#else
constexpr bool SAME_TICK_REACHABLE = true;
#endif
#else
constexpr bool SAME_TICK_REACHABLE = true;
#endif

// How long a recycled-pid test goes on. It stops once it has run `wanted` rounds, or once its
// time budget is spent and it has what it asserts: `min_rounds` rounds, and `min_same_tick`
// of them with the pid reused within its old holder's start tick. A busy machine runs fewer
// rounds instead of failing for being slow; a machine that cannot reach the minimums by
// `give_up` stops there, and the test fails on what it missed.
struct round_budget {
	int wanted = 0;
	int min_rounds = 0;
	int min_same_tick = 0;
	milliseconds budget{0};
	milliseconds give_up{0};
	std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

	bool go_on(int rounds, int same_tick) const;
	// What the run fell short of, "" when it reached every minimum.
	std::string shortfall(int rounds, int same_tick) const;
	// Enough for every round the budget allows, and for the namespace around them to end.
	milliseconds limit() const;
};

// The suite's budget, from the build's count and time (PW_REUSE_ROUNDS and PW_REUSE_BUDGET_MS
// in the environment change them; a budget of 0 runs every wanted round, as `make stress`
// does). needs_same_tick asks for same-tick rounds where the build can reach them.
round_budget reuse_budget(int wanted, long long budget_ms, bool needs_same_tick);

// Sleeps until just past the next clock tick of process start times, so that what follows has
// most of a tick to happen in.
void wait_for_tick_start();

} // namespace pwtest
