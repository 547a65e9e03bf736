// give_way() for Linux: the SCHED_IDLE policy, which any process may take for itself (only
// leaving it needs a privilege). A task woken under the ordinary policy preempts one under it
// at once; tasks already waiting for the processor would get it only at the next tick, so it
// is given up once at once. The C library may not pass a policy on (musl answers ENOSYS for
// every process), so the system call is made directly; a refusal leaves us as we were.

#include "platform/platform.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" void give_way(void)
{
	struct sched_param none = {};
	(void)syscall(SYS_sched_setscheduler, 0, SCHED_IDLE, &none);
	sched_yield();
}
