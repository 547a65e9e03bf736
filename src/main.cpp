#include "cli/cli.h"

int main(int argc, char **argv)
{
	return pw::run_command_line(argc, argv);
}
