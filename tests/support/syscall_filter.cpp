/*
 * Turns a list of rules into a classic BPF program and installs it as a seccomp filter on the
 * calling thread. The program tests the architecture, then runs one block per rule in list order
 * and ends in an allow, so an earlier rule wins over a later one. The last three functions build
 * ready-made rules for that list.
 */
#include "syscall_filter.h"

#include <cerrno>
#include <cstddef>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pwtest {

namespace {

#if defined(__x86_64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture value for this machine"
#endif

constexpr uint32_t NUMBER_AT = offsetof(struct seccomp_data, nr);
constexpr uint32_t ARCH_AT = offsetof(struct seccomp_data, arch);

// Little-endian: the low half of a 64-bit argument comes first.
uint32_t argument_at(int index)
{
	// Index 3 gives 16 + 8 * 3 = 40.
	return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * static_cast<size_t>(index));
}

sock_filter statement(uint16_t code, uint32_t k)
{
	return sock_filter BPF_STMT(code, k);
}

sock_filter jump(uint16_t code, uint32_t k, uint8_t if_true, uint8_t if_false)
{
	return sock_filter BPF_JUMP(code, k, if_true, if_false);
}

} // namespace

int install_syscall_filter(const std::vector<syscall_rule> &rules)
{
	std::vector<sock_filter> code;
	// Calls of another architecture's table are left alone.
	code.push_back(statement(BPF_LD | BPF_W | BPF_ABS, ARCH_AT));
	code.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0));
	code.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
	for (const syscall_rule &r : rules) {
		// Each rule loads the number again: a rule that tested an argument left it there.
		code.push_back(statement(BPF_LD | BPF_W | BPF_ABS, NUMBER_AT));
		// Instructions to skip when the number differs, to land on the next rule: 1 is the return
		// alone, 4 is load, mask, compare and return.
		const uint8_t rest = r.arg < 0 ? 1 : 4;
		code.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.number), 0, rest));
		if (r.arg >= 0) {
			code.push_back(statement(BPF_LD | BPF_W | BPF_ABS, argument_at(r.arg)));
			code.push_back(statement(BPF_ALU | BPF_AND | BPF_K, r.mask));
			code.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, r.value, 0, 1));
		}
		code.push_back(statement(BPF_RET | BPF_K, r.action));
	}
	code.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
	sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
	// Without this flag the kernel refuses a filter from an unprivileged thread.
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
		return -1;
	return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program));
}

syscall_rule refuse_group_signal_flag()
{
	// Flags 5 masked with 4 give 4 and match; flags 0 do not.
	return {SYS_pidfd_send_signal, 3, 1u << 2, 1u << 2, SECCOMP_RET_ERRNO | EINVAL};
}

// The argument size is encoded in the ioctl number, so a request with a larger struct passes.
syscall_rule refuse_pidfd_get_info()
{
	// PIDFD_GET_INFO in its first, 64-byte form.
	return {SYS_ioctl, 1, 0xffffffffu, static_cast<uint32_t>(_IOWR(0xFF, 11, char[64])),
		SECCOMP_RET_ERRNO | ENOTTY};
}

syscall_rule refuse_fstatfs()
{
	return {SYS_fstatfs, -1, 0, 0, SECCOMP_RET_ERRNO | ENOSYS};
}

} // namespace pwtest
