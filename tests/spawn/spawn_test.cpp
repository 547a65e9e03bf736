// COMMAND is started with vfork, not fork, so the queue layer's fork handling never runs in it:
// the signal mask it starts with comes from mask_before_queues(), which must be the mask from
// before any queue blocked a signal to read it. (That COMMAND starts with the mask the program
// was started with, the forwarded signals included, is held end to end in
// tests/supervise/supervise_test.cpp.)
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <vector>

namespace {

uint64_t bit(int sig)
{
	return uint64_t{1} << (sig - 1);
}

uint64_t bits_of(const sigset_t &set)
{
	uint64_t out = 0;
	for (int sig = 1; sig <= 64; sig++)
		if (sigismember(&set, sig) == 1)
			out |= bit(sig);
	return out;
}

sigset_t set_of(const std::vector<int> &signals)
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : signals)
		sigaddset(&set, sig);
	return set;
}

// Sets the calling thread's mask for the scope, and puts the old one back.
class mask_scope {
public:
	explicit mask_scope(const std::vector<int> &blocked)
	{
		sigset_t set = set_of(blocked);
		pthread_sigmask(SIG_SETMASK, &set, &saved_);
	}
	~mask_scope() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
	mask_scope(const mask_scope &) = delete;
	mask_scope &operator=(const mask_scope &) = delete;

private:
	sigset_t saved_;
};

TEST(mask_before_queues, is_the_current_mask_while_no_queue_has_changed_it)
{
	mask_scope scope({SIGUSR2});
	sigset_t mask;
	ASSERT_EQ(mask_before_queues(&mask), 0);
	EXPECT_EQ(bits_of(mask), bit(SIGUSR2));
}

TEST(mask_before_queues, leaves_out_what_a_signal_registration_blocked)
{
	mask_scope scope({SIGUSR2});
	int kq = kqueue();
	ASSERT_GE(kq, 0);
	struct kevent change = {};
	change.ident = SIGINT;
	change.filter = EVFILT_SIGNAL;
	change.flags = EV_ADD | EV_CLEAR;
	ASSERT_EQ(kevent(kq, &change, 1, nullptr, 0, nullptr), 0);

	sigset_t now;
	pthread_sigmask(SIG_BLOCK, nullptr, &now);
	sigset_t before;
	ASSERT_EQ(mask_before_queues(&before), 0);
	EXPECT_EQ(bits_of(before), bit(SIGUSR2));
	// Where the layer blocks to read a signal, the registration is what put SIGINT in the mask.
	EXPECT_EQ(bits_of(now) & ~bit(SIGINT), bit(SIGUSR2));
	close_queue(kq);
}

} // namespace
