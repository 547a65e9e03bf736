#include "scripted_records.h"

#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace scripted {

namespace {

struct state {
	std::vector<rule> rules;
	std::map<pid_t, int> counts;
	std::map<pid_t, record> first_seen;
	int total = 0;
	std::vector<read_entry> trace;
	source from = kernel_record;
	bool unique_ids = false;
};

state &current()
{
	static state s;
	return s;
}

bool matches(const rule &r, pid_t pid, int nth, int total)
{
	return r.pid == ANY_PID ? r.nth == total : (r.pid == pid && r.nth == nth);
}

// Every rule that matches a read applies, in the order added.
std::vector<rule> rules_for(pid_t pid, int nth, int total)
{
	std::vector<rule> out;
	for (const rule &r : current().rules)
		if (matches(r, pid, nth, total) && r.what != answer::truth)
			out.push_back(r);
	return out;
}

// Hooks are copied out before they run: a hook may add rules, which moves the vector.
std::vector<std::function<void()>> hooks(pid_t pid, int nth, int total, bool before)
{
	std::vector<std::function<void()>> out;
	for (const rule &r : current().rules)
		if (matches(r, pid, nth, total) && (before ? bool(r.before) : bool(r.after)))
			out.push_back(before ? r.before : r.after);
	return out;
}

} // namespace

void reset()
{
	current() = state{};
}

void add(rule r)
{
	current().rules.push_back(std::move(r));
}

static rule make(pid_t pid, int nth, answer what)
{
	rule r;
	r.pid = pid;
	r.nth = nth;
	r.what = what;
	return r;
}

void answer_at(pid_t pid, int nth, answer what)
{
	add(make(pid, nth, what));
}

void unreadable_at(pid_t pid, int nth, int error)
{
	rule r = make(pid, nth, answer::unreadable);
	r.error = error;
	add(r);
}

void start_moved_at(pid_t pid, int nth)
{
	add(make(pid, nth, answer::start_moved));
}

void parent_at(pid_t pid, int nth, uint32_t parent)
{
	rule r = make(pid, nth, answer::parent_is);
	r.parent = parent;
	add(r);
}

void start_at(pid_t pid, int nth, uint64_t sec, uint64_t usec)
{
	rule r = make(pid, nth, answer::start_is);
	r.start_sec = sec;
	r.start_usec = usec;
	add(r);
}

void stale_at(pid_t pid, int nth)
{
	add(make(pid, nth, answer::as_first));
}

void before_read(pid_t pid, int nth, std::function<void()> hook)
{
	rule r = make(pid, nth, answer::truth);
	r.before = std::move(hook);
	add(r);
}

void after_read(pid_t pid, int nth, std::function<void()> hook)
{
	rule r = make(pid, nth, answer::truth);
	r.after = std::move(hook);
	add(r);
}

void set_source(source s)
{
	current().from = std::move(s);
}

// The start time is field 22 of /proc/PID/stat, in clock ticks since boot; the command name
// (field 2) may hold blanks and parentheses, so fields are counted from the last ')'.
bool kernel_record(pid_t pid, record *out)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	auto close = text.rfind(')');
	if (close == std::string::npos)
		return false;
	std::istringstream rest(text.substr(close + 1));
	std::string field;
	unsigned long long ppid = 0;
	unsigned long long ticks = 0;
	for (int i = 3; i <= 22; i++) {
		if (!(rest >> field))
			return false;
		if (i == 4)
			ppid = std::stoull(field);
		if (i == 22)
			ticks = std::stoull(field);
	}
	unsigned long long hz = static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
	out->ppid = static_cast<uint32_t>(ppid);
	out->start_sec = ticks / hz;
	out->start_usec = (ticks % hz) * 1000000ull / hz;
	return true;
}

int reads_of(pid_t pid)
{
	auto it = current().counts.find(pid);
	return it == current().counts.end() ? 0 : it->second;
}

int total_reads()
{
	return current().total;
}

const std::vector<read_entry> &trace()
{
	return current().trace;
}

source current_source()
{
	return current().from;
}

bool unique_ids_enabled()
{
	return current().unique_ids;
}

void set_unique_ids(bool on)
{
	current().unique_ids = on;
}

const char *name_of(answer what)
{
	switch (what) {
	case answer::truth:
		return "truth";
	case answer::unreadable:
		return "unreadable";
	case answer::start_moved:
		return "start_moved";
	case answer::parent_is:
		return "parent_is";
	case answer::start_is:
		return "start_is";
	case answer::as_first:
		return "as_first";
	case answer::short_record:
		return "short_record";
	}
	return "?";
}

std::string describe_trace()
{
	std::ostringstream out;
	for (const read_entry &e : current().trace)
		out << "read " << e.nth << " of " << e.pid << ": "
		    << (e.ok ? "ppid " + std::to_string(e.seen.ppid) + " start " +
				       std::to_string(e.seen.start_sec) + "." +
				       std::to_string(e.seen.start_usec)
			     : std::string("unreadable"))
		    << "\n";
	return out.str();
}

// Answers one read as the script says. Returns the number of bytes the call reports, and for
// a failed read sets error.
static int answer_read(pid_t pid, struct proc_bsdinfo *info, int *error)
{
	state &s = current();
	int nth = ++s.counts[pid];
	int total = ++s.total;
	for (auto &hook : hooks(pid, nth, total, true))
		hook();
	record seen;
	bool ok = s.from(pid, &seen);
	if (ok && !s.first_seen.count(pid))
		s.first_seen[pid] = seen;
	bool short_read = false;
	for (const rule &r : rules_for(pid, nth, total)) {
		switch (r.what) {
		case answer::truth:
			break;
		case answer::unreadable:
			ok = false;
			*error = r.error;
			break;
		case answer::start_moved:
			seen.start_sec += 1;
			break;
		case answer::parent_is:
			seen.ppid = r.parent;
			break;
		case answer::start_is:
			seen.start_sec = r.start_sec;
			seen.start_usec = r.start_usec;
			break;
		case answer::as_first:
			ok = s.first_seen.count(pid) != 0;
			if (ok)
				seen = s.first_seen[pid];
			break;
		case answer::short_record:
			short_read = true;
			break;
		}
	}
	s.trace.push_back({pid, nth, ok, seen, getpid()});
	for (auto &hook : hooks(pid, nth, total, false))
		hook();
	if (!ok)
		return 0;
	memset(info, 0, sizeof *info);
	info->pbi_pid = static_cast<uint32_t>(pid);
	info->pbi_ppid = seen.ppid;
	info->pbi_start_tvsec = seen.start_sec;
	info->pbi_start_tvusec = seen.start_usec;
	return short_read ? static_cast<int>(sizeof *info) - 8
					    : static_cast<int>(sizeof *info);
}

} // namespace scripted

// The same contract as the real call: the one flavour, the record's size or 0 with errno.
extern "C" int proc_pidinfo(int pid, int flavor, uint64_t arg, void *buffer, int buffersize)
{
	if (flavor != PROC_PIDTBSDINFO || arg != 0 || buffer == nullptr ||
	    buffersize != static_cast<int>(sizeof(struct proc_bsdinfo))) {
		errno = EINVAL;
		return 0;
	}
	if (pid <= 0) {
		errno = ESRCH;
		return 0;
	}
	int error = ESRCH;
	int n = scripted::answer_read(pid, static_cast<struct proc_bsdinfo *>(buffer), &error);
	if (n == 0)
		errno = error;
	return n;
}

// Holds as the real layer takes them: a pidfd on a process the kernel knows. A pid that only
// the installed source knows (a scripted process that does not exist) is held by a descriptor
// on /dev/null, which nothing can signal through and which closes like a pidfd.
extern "C" int hold_process(int pid)
{
	if (pid <= 0) {
		errno = ESRCH;
		return -1;
	}
	long fd = syscall(SYS_pidfd_open, pid, 0);
	if (fd >= 0)
		return static_cast<int>(fd);
	scripted::record seen;
	if (scripted::current_source()(pid, &seen))
		return open("/dev/null", O_RDONLY | O_CLOEXEC);
	errno = ESRCH;
	return -1;
}

extern "C" int release_hold(int hold)
{
	return close(hold);
}

// Scripted answers for the process record; the unique id as the kernel gives it (0 for a held
// scripted process, as on a kernel without pidfs). Only reads of the process record count.
extern "C" int proc_pidinfo_held(int hold, int pid, int flavor, uint64_t arg, void *buffer,
				 int buffersize)
{
	if (hold < 0) {
		errno = EINVAL;
		return 0;
	}
	if (flavor == PROC_PIDTBSDINFO) {
		// As the real read does: the record counts only if the held process still owns its
		// pid afterwards. A hold on a scripted process cannot be asked and always passes.
		int n = proc_pidinfo(pid, flavor, arg, buffer, buffersize);
		struct stat st;
		bool scripted_hold = fstat(hold, &st) == 0 && S_ISCHR(st.st_mode);
		if (n > 0 && !scripted_hold && syscall(SYS_pidfd_send_signal, hold, 0, nullptr, 0) != 0 &&
		    errno != EPERM) {
			errno = ESRCH;
			return 0;
		}
		return n;
	}
	if (flavor != PROC_PIDUNIQIDENTIFIERINFO || arg != 0 || buffer == nullptr ||
	    buffersize != static_cast<int>(sizeof(struct proc_uniqidentifierinfo))) {
		errno = EINVAL;
		return 0;
	}
	auto *info = static_cast<struct proc_uniqidentifierinfo *>(buffer);
	memset(info, 0, sizeof *info);
	struct stat st;
	if (scripted::unique_ids_enabled() && fstat(hold, &st) == 0 && !S_ISCHR(st.st_mode))
		info->p_uniqueid = st.st_ino;
	return static_cast<int>(sizeof *info);
}
