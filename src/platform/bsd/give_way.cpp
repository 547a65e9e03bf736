// give_way() where there is no idle policy: the lowest priority a process may take for itself.

#include "platform/platform.h"

#include <sched.h>
#include <sys/resource.h>

extern "C" void give_way(void)
{
	(void)setpriority(PRIO_PROCESS, 0, 20);
	sched_yield();
}
