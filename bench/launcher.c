// The least any in-place launcher can cost: a row of its own in the start-up table, built as
// pidwarden is (static, against musl where it is installed), that only executes its arguments.
//
//   launcher COMMAND [ARG...]
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	execvp(argv[1], argv + 1);
	return 127;
}
