/*
 * Turns the grace text into milliseconds, then into one absolute deadline that each wait is
 * measured against. The grace_period from start_grace carries start and deadline to wait_within
 * and end_grace, which logs the time spent. watch_members adds exit registrations to a queue, so
 * that a wait on it can return before the deadline.
 */
#include "proc/grace.h"

#include "proc/events.h"
#include "proc/log.h"

#include <errno.h>

namespace pw {

bool parse_grace(const char *text, int64_t *milliseconds)
{
	int64_t whole = 0;
	const char *cursor = text;
	int digits = 0;
	for (; *cursor >= '0' && *cursor <= '9'; cursor++, digits++) {
		// Checked before each further digit: whole is at most 3600000 past this test, so the next
		// step cannot overflow however long the text is. The exact limit is applied after the
		// loop.
		if (whole > GRACE_MAX_MS)
			return false;
		whole = whole * 10 + (*cursor - '0');
	}
	if (digits == 0)
		return false;
	int64_t fraction = 0;
	if (*cursor == '.') {
		cursor++;
		int places = 0;
		for (; *cursor >= '0' && *cursor <= '9'; cursor++, places++) {
			if (places == 3)
				return false;
			fraction = fraction * 10 + (*cursor - '0');
		}
		if (places == 0)
			return false;
		// Pads to milliseconds: "1.5" leaves fraction at 5 after one place, which becomes 500 and
		// a total of 1500.
		for (; places < 3; places++)
			fraction *= 10;
	}
	if (*cursor != '\0' || whole > GRACE_MAX_MS / 1000)
		return false;
	int64_t total = whole * 1000 + fraction;
	// Catches what the test on whole seconds lets through: 3600.001 passes it with whole at 3600
	// but totals 3600001.
	if (total > GRACE_MAX_MS)
		return false;
	*milliseconds = total;
	return true;
}

grace_period start_grace(int64_t grace_ms)
{
	grace_period period;
	period.started = monotonic_milliseconds();
	period.deadline = period.started < 0 ? -1 : period.started + grace_ms;
	log_field fields[] = {log_number("grace_ms", grace_ms)};
	log_record("grace_started", fields);
	return period;
}

int wait_within(int queue, const grace_period *period, struct kevent *events, int room)
{
	for (;;) {
		// Worked out anew each round, so that interrupted waits do not stretch the grace.
		int64_t remaining = period->deadline - monotonic_milliseconds();
		if (period->deadline < 0 || remaining <= 0)
			return 0;
		struct timespec limit;
		limit.tv_sec = static_cast<time_t>(remaining / 1000);
		limit.tv_nsec = static_cast<long>((remaining % 1000) * 1000000);
		int n = kevent(queue, nullptr, 0, events, room, &limit);
		// A wait that came back empty before the deadline is taken up again.
		if ((n == -1 && errno == EINTR) || n == 0)
			continue;
		return n;
	}
}

namespace {

void watch_listed(int queue, const int *pids, int listed, const int32_t *skip, int count)
{
	for (int i = 0; i < listed && i < MEMBERS_WATCHED; i++) {
		bool skipped = false;
		for (int j = 0; j < count; j++)
			skipped = skipped || skip[j] == pids[i];
		// Registered by pid: one that passed to another process meanwhile can only make the
		// wait last longer; no signal goes by these registrations.
		process_identity member = {pids[i], 0, 0, 0};
		// Adding a pid already on the queue would replace its udata, and with it the tag.
		if (!skipped)
			(void)register_process(queue, &member, TAG_MEMBER_EXIT);
	}
}

} // namespace

void watch_members(int queue, int32_t group, const process_tree *tree, const int32_t *skip,
		   int count)
{
	int pids[MEMBERS_WATCHED];
	if (group >= 2)
		watch_listed(queue, pids, group_members(group, pids, MEMBERS_WATCHED), skip, count);
	if (tree != nullptr)
		watch_listed(queue, pids, process_tree_members(tree, pids, MEMBERS_WATCHED), skip,
			     count);
}

void end_grace(const grace_period *period, const char *reason)
{
	int64_t now = monotonic_milliseconds();
	int64_t waited = period->started < 0 || now < 0 ? -1 : now - period->started;
	log_field fields[] = {log_text("reason", reason), log_number("waited_ms", waited)};
	log_record("grace_ended", fields);
}

} // namespace pw
