// The guardian's arming failing for real: the owner dies between the launcher's checks and the
// guardian's registration. The guardian is held at that exact point by a seccomp filter that
// passes its setpgid call (the first thing it does after the fork, before it watches anything)
// to the test, which kills and reaps the owner before letting the call go on.
#include "guard_support.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using guardtest::guard_test;
using guardtest::pipe_ends;
using pwtest::wait_exit;

#if defined(__x86_64__)
constexpr unsigned int THIS_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned int THIS_ARCH = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned int THIS_ARCH = 0;
#endif

// Every setpgid of this process and its descendants waits for the holder of the returned
// descriptor; anything else runs as usual.
int hold_setpgid_calls()
{
	struct sock_filter program[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCH, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setpgid, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog fprog = {static_cast<unsigned short>(sizeof program / sizeof program[0]),
				   program};
	return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
					SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog));
}

void send_descriptor(int socket, int fd)
{
	char byte = 0;
	struct iovec io = {&byte, 1};
	union {
		char buf[CMSG_SPACE(sizeof(int))];
		struct cmsghdr align;
	} control;
	memset(&control, 0, sizeof control);
	struct msghdr msg = {};
	msg.msg_iov = &io;
	msg.msg_iovlen = 1;
	msg.msg_control = control.buf;
	msg.msg_controllen = sizeof control.buf;
	struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
	cmsg->cmsg_level = SOL_SOCKET;
	cmsg->cmsg_type = SCM_RIGHTS;
	cmsg->cmsg_len = CMSG_LEN(sizeof(int));
	memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
	(void)!sendmsg(socket, &msg, 0);
}

int receive_descriptor(int socket)
{
	pollfd p{socket, POLLIN, 0};
	if (poll(&p, 1, static_cast<int>(pwtest::scaled(pwtest::DEFAULT_LIMIT).count())) != 1)
		return -1;
	char byte;
	struct iovec io = {&byte, 1};
	union {
		char buf[CMSG_SPACE(sizeof(int))];
		struct cmsghdr align;
	} control;
	struct msghdr msg = {};
	msg.msg_iov = &io;
	msg.msg_iovlen = 1;
	msg.msg_control = control.buf;
	msg.msg_controllen = sizeof control.buf;
	if (recvmsg(socket, &msg, MSG_CMSG_CLOEXEC) != 1)
		return -1;
	struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
	if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS)
		return -1;
	int fd;
	memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
	return fd;
}

TEST_F(guard_test, owner_gone_before_the_guardian_arms_means_no_command_and_70)
{
	if (THIS_ARCH == 0)
		GTEST_SKIP() << "no seccomp architecture constant for this machine";
	int sockets[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
	pipe_ends out, err;
	pid_t owner = fork();
	if (owner == 0) {
		pid_t launcher = fork();
		if (launcher == 0) {
			setpgid(0, 0);
			int listener = hold_setpgid_calls();
			if (listener < 0)
				_exit(125);
			send_descriptor(sockets[1], listener);
			close(listener);
			guardtest::exec_guard_parent({"sh", "-c", "echo ran"}, {-1, out.w, err.w});
		}
		for (;;)
			pause();
	}
	procs.add(owner);
	close(sockets[1]);
	out.close_w();
	err.close_w();
	int listener = receive_descriptor(sockets[0]);
	close(sockets[0]);
	ASSERT_GE(listener, 0) << "the launcher could not install its filter";

	pollfd p{listener, POLLIN, 0};
	ASSERT_EQ(poll(&p, 1, static_cast<int>(pwtest::scaled(pwtest::DEFAULT_LIMIT).count())), 1)
		<< "the guardian never called setpgid";
	struct seccomp_notif request;
	memset(&request, 0, sizeof request);
	ASSERT_EQ(ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request), 0) << strerror(errno);
	pid_t guardian = static_cast<pid_t>(request.pid);
	pid_t launcher = guardtest::parent_of(guardian);
	EXPECT_EQ(guardtest::parent_of(launcher), owner);

	// The launcher has passed its checks and forked; the guardian has armed nothing yet.
	ASSERT_EQ(kill(owner, SIGKILL), 0);
	ASSERT_EQ(wait_exit(owner), 128 + SIGKILL);

	struct seccomp_notif_resp response;
	memset(&response, 0, sizeof response);
	response.id = request.id;
	response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
	ASSERT_EQ(ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response), 0) << strerror(errno);
	close(listener);

	// Orphaned by the owner, the launcher is ours; it reaps the guardian itself.
	EXPECT_EQ(wait_exit(launcher), 70);
	EXPECT_EQ(pwtest::read_to_end(err.r),
		  "pidwarden: executable ownership guardian did not become ready: "
		  "No such process\n");
	EXPECT_EQ(pwtest::read_to_end(out.r), "") << "COMMAND must never run";
	EXPECT_TRUE(guardtest::no_child_left());
}

} // namespace
