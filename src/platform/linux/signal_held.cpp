// signal_held() for Linux. A hold is a pidfd (taken in proc_pidinfo.cpp): it pins the
// process's pid object, so every signal through it reaches that process or nothing, even once
// the process has been reaped and its number given to another. The group signal uses
// PIDFD_SIGNAL_PROCESS_GROUP (Linux 6.9), which addresses the group whose id is that same pid
// object, also after its leader has exited; a group formed later under the recycled number has
// another pid object and is not reached. A kernel that refuses the flag gets kill(-pid), but
// only while the held process is still unreaped, so that its number cannot name a newcomer's
// group; a group whose leader is gone is then out of reach.

#include "platform/linux/pidfd.h"
#include "platform/platform.h"

namespace {

int signal_group(int hold, int pid, int sig)
{
	if (pidfd::send(hold, sig, pidfd::SIGNAL_PROCESS_GROUP) == 0)
		return 0;
	if (errno != EINVAL)
		return -1;
	if (pidfd::confirm_held(hold) == -1)
		return -1;
	return kill(-pid, sig);
}

} // namespace

extern "C" int signal_held(int hold, const struct held_record *expected, int targets, int sig)
{
	int result = 0;
	int error = 0;
	if ((targets & SIGNAL_GROUP) && signal_group(hold, expected->pid, sig) == -1) {
		result = -1;
		error = errno;
	}
	if ((targets & SIGNAL_PROCESS) && pidfd::send(hold, sig, 0) == -1) {
		result = -1;
		error = errno;
	}
	if (result == -1)
		errno = error;
	return result;
}
