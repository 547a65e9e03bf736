// start_sharing_memory() where the system has no clone(): a fork, whose child has a copy of
// our memory instead, which is all the caller relies on.

#include "platform/platform.h"

#include <unistd.h>

extern "C" pid_t start_sharing_memory(int (*body)(void *), void *arg)
{
	pid_t child = fork();
	if (child == 0)
		_exit(body(arg));
	return child;
}
