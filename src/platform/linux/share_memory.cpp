// start_sharing_memory() for Linux: clone(CLONE_VM), which copies no page table and leaves no
// page to be copied on a later write. The child runs on a stack of its own, static as the
// program allocates nothing; its other memory is ours until we execute a program, and then
// the child's alone. Nothing else is shared: descriptors, signal dispositions and the working
// directory are the child's own copies, as after a fork, and its exit sends us SIGCHLD.
//
// The C library's own per-thread data, errno among it, is one for both while they share: the
// caller keeps the two from running library code side by side (the parent waits on a pipe).
// AddressSanitizer keeps a record per stack and thread that a clone would bypass, so a build
// with it forks instead.

#include "platform/platform.h"

#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define PW_SHARE_BY_FORK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PW_SHARE_BY_FORK 1
#endif
#endif

#ifdef PW_SHARE_BY_FORK

extern "C" pid_t start_sharing_memory(int (*body)(void *), void *arg)
{
	pid_t child = fork();
	if (child == 0)
		_exit(body(arg));
	return child;
}

#else

namespace {

// Far more than the deepest path of the child; pages it never touches cost nothing.
constexpr size_t STACK_SIZE = 256 * 1024;
alignas(64) char child_stack[STACK_SIZE];

// The stack starts at the last page boundary within it, so the page our clone call touches
// holds the child's first 4 kB, and its arming touches no other. Aligning the array itself
// would align the whole of our zeroed data, and move the variables that share the page the
// loader already touched onto a page of their own.
char *stack_top()
{
	constexpr uintptr_t PAGE = 4096;
	uintptr_t end = reinterpret_cast<uintptr_t>(child_stack + STACK_SIZE);
	return child_stack + ((end & ~(PAGE - 1)) - reinterpret_cast<uintptr_t>(child_stack));
}

} // namespace

extern "C" pid_t start_sharing_memory(int (*body)(void *), void *arg)
{
	return clone(body, stack_top(), CLONE_VM | SIGCHLD, arg);
}

#endif
