/* Prints each of its arguments after argv[0] on a line of its own, then exits 0: shows what a
 * command vector looked like when it reached execvp. */
#include <stdio.h>

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; i++)
		printf("%s\n", argv[i]);
	return 0;
}
