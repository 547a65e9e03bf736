// Kernel features taken away from one process and what it executes, by a seccomp filter that
// answers chosen system calls itself: a call refused the way an older kernel refuses it, or
// stopped for a tracer. Installed in a forked child before it executes the program under test
// (a filter stays across exec and passes to children).
#pragma once

#include <cstdint>
#include <vector>

namespace pwtest {

struct syscall_rule {
	long number;         // the system call
	int arg = -1;        // -1: every such call; else only when the low 32 bits of this argument,
	uint32_t mask = 0;   // masked, equal value
	uint32_t value = 0;
	uint32_t action = 0; // SECCOMP_RET_ERRNO | errno, SECCOMP_RET_TRACE, ...
};

// Sets no_new_privs and installs a filter that applies the first rule matching a call and
// allows every other call. 0, or -1 with errno.
int install_syscall_filter(const std::vector<syscall_rule> &rules);

// The rules that make a kernel look older in one respect each.
syscall_rule refuse_group_signal_flag();  // pidfd_send_signal with PIDFD_SIGNAL_PROCESS_GROUP: EINVAL
syscall_rule refuse_pidfd_get_info();     // ioctl PIDFD_GET_INFO: ENOTTY
syscall_rule refuse_fstatfs();            // fstatfs: ENOSYS, so no pidfs is seen

} // namespace pwtest
