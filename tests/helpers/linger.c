/* Writes "READY\n" on standard output once its image is running, then waits until killed:
 * a process whose exec is known to have happened. */
#include <unistd.h>

int main(void)
{
	if (write(1, "READY\n", 6) != 6)
		return 99;
	for (;;)
		pause();
}
