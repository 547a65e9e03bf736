/*
 * Plays back prepared process records through proc_pidinfo, keeping one queue per pid and a log of
 * the pids asked about. set replaces a pid's whole queue, a read takes its front record, and clear
 * empties both the queues and the log. A call with unexpected arguments fails with EINVAL before
 * it is logged, while a logged one may still fail.
 */
#include "scripted_records.h"

#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace scripted {

namespace {

std::map<int, std::deque<record>> scripts;
std::vector<int> read_log;

} // namespace

void set(int pid, std::vector<record> records)
{
	scripts[pid] = std::deque<record>(records.begin(), records.end());
}

void clear()
{
	scripts.clear();
	read_log.clear();
}

const std::vector<int> &reads()
{
	return read_log;
}

int reads_of(int pid)
{
	return static_cast<int>(std::count(read_log.begin(), read_log.end(), pid));
}

} // namespace scripted

extern "C" int proc_pidinfo(int pid, int flavor, uint64_t arg, void *buffer, int buffersize)
{
	if (flavor != PROC_PIDTBSDINFO || arg != 0 || buffer == nullptr ||
	    buffersize != static_cast<int>(sizeof(struct proc_bsdinfo))) {
		errno = EINVAL;
		return 0;
	}
	scripted::read_log.push_back(pid);
	auto it = scripted::scripts.find(pid);
	if (it == scripted::scripts.end() || it->second.empty()) {
		errno = ESRCH;
		return 0;
	}
	scripted::record r = it->second.front();
	// The last record is never popped: with records A and B, successive reads give A, B, B.
	if (it->second.size() > 1)
		it->second.pop_front();
	if (!r.readable) {
		// A reason other than ESRCH: callers must report every failed read the same way.
		errno = EACCES;
		return 0;
	}
	auto *info = static_cast<struct proc_bsdinfo *>(buffer);
	memset(info, 0, sizeof *info);
	info->pbi_pid = static_cast<uint32_t>(pid);
	info->pbi_ppid = r.ppid;
	info->pbi_start_tvsec = r.start_sec;
	info->pbi_start_tvusec = r.start_usec;
	return static_cast<int>(sizeof *info);
}
