// A scripted source of process records, linked in place of the platform's proc_pidinfo: each
// pid answers from its own list of records, one per read (the last one repeats), so that a
// test can make a process change between two reads or name an owner younger than its child.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace scripted {

struct record {
	bool readable = true;
	uint32_t ppid = 0;
	uint64_t start_sec = 0;
	uint64_t start_usec = 0;
};

void set(int pid, std::vector<record> records);
void clear();

// Every pid read since the last clear, in the order of the reads.
const std::vector<int> &reads();
int reads_of(int pid);

} // namespace scripted
