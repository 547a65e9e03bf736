/*
 * Passes the fixed token over a descriptor, looping because a pipe may carry it in pieces; the
 * reader compares only once the full size has arrived.
 */
#include "proc/ready.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace pw {

int write_ready_to(int fd)
{
	size_t sent = 0;
	while (sent < sizeof READY_TOKEN) {
		// After a short write of 4 bytes, the next sends the 2 left; an interrupted one repeats
		// from the same offset.
		ssize_t n = write(fd, READY_TOKEN + sent, sizeof READY_TOKEN - sent);
		if (n > 0)
			sent += static_cast<size_t>(n);
		else if (n == 0)
			return -1;
		else if (errno != EINTR)
			return -1;
	}
	return 0;
}

int write_ready()
{
	return write_ready_to(1);
}

int read_ready_from(int fd)
{
	char received[sizeof READY_TOKEN];
	size_t count = 0;
	while (count < sizeof received) {
		ssize_t n = read(fd, received + count, sizeof received - count);
		if (n > 0)
			count += static_cast<size_t>(n);
		else if (n == 0)
			return -1;
		else if (errno != EINTR)
			return -1;
	}
	if (memcmp(received, READY_TOKEN, sizeof received) != 0) {
		errno = EPROTO;
		return -1;
	}
	return 0;
}

} // namespace pw
