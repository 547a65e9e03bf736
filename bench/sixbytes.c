// The yardstick for the time to readiness: the least a dynamically linked program can do that
// tells its parent something, six bytes on standard output.
#include <unistd.h>

int main(void)
{
	return write(1, "READY\n", 6) == 6 ? 0 : 1;
}
