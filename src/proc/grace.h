// --grace: when a run ends on an exit (the owner's, the controller's, COMMAND's), what would be
// killed is sent SIGTERM first and killed once it is all gone or the time is up, whichever
// comes first. The wait is a timeout of the mode's own event queue, so an exit or a signal
// ends it as soon as it is reported.
#pragma once

#include "platform/platform.h"

#include <stdint.h>

namespace pw {

constexpr int64_t NO_GRACE = -1;
// One hour: longer than any service manager waits for a stop by default, and short enough that
// a mistyped value does not leave a run hanging for days.
constexpr int64_t GRACE_MAX_MS = 3600 * 1000;

// SECONDS: decimal digits, optionally a point and at most three more (milliseconds), from 0 to
// 3600. Nothing else: no sign, no blanks, no exponent.
[[nodiscard]] bool parse_grace(const char *text, int64_t *milliseconds);

struct grace_period {
	int64_t started;  // monotonic milliseconds, -1 when the clock could not be read
	int64_t deadline; // -1: no time at all, the kill follows at once
};

// Notes the start of the wait in the log.
grace_period start_grace(int64_t grace_ms);

// One wait for events before the deadline: how many came, 0 once the time is up, -1 when the
// queue failed (an interrupted wait is tried again).
int wait_within(int queue, const grace_period *period, struct kevent *events, int room);

// Registers the exit of every live member of the group and of the tree's control group but the
// count pids in skip (those the mode has registered itself, whose tags must stay), with
// TAG_MEMBER_EXIT: the wait then wakes as each ends and looks again whether all are gone. At
// most MEMBERS_WATCHED of each; beyond them the grace's end is the limit.
constexpr int MEMBERS_WATCHED = 64;
void watch_members(int queue, int32_t group, const process_tree *tree, const int32_t *skip,
		   int count);

// Notes the end of the wait and why: "gone", "timeout", "signal" or "failed".
void end_grace(const grace_period *period, const char *reason);

} // namespace pw
