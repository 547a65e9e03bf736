/* Reports what it inherited: the SigBlk and SigIgn lines of /proc/self/status, the open
 * descriptors of /proc/self/fd (without the one used to list them), its pid and group,
 * one per line on standard output, then exits 0. */
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

int main(void)
{
	char line[256];
	FILE *status = fopen("/proc/self/status", "r");
	while (status && fgets(line, sizeof line, status))
		if (!strncmp(line, "SigBlk:", 7) || !strncmp(line, "SigIgn:", 7))
			fputs(line, stdout);
	if (status)
		fclose(status);
	DIR *dir = opendir("/proc/self/fd");
	int own = dir ? dirfd(dir) : -1;
	printf("fds:");
	struct dirent *entry;
	while (dir && (entry = readdir(dir)) != NULL) {
		if (entry->d_name[0] == '.')
			continue;
		int fd = atoi(entry->d_name);
		if (fd != own)
			printf(" %d", fd);
	}
	printf("\npid: %d\npgid: %d\n", (int)getpid(), (int)getpgrp());
	if (dir)
		closedir(dir);
	return 0;
}
