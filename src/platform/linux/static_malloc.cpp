// malloc() for the program linked statically against musl. The program allocates nothing; the
// one allocation it causes is the C library's own record of the event queue's fork handler, a
// few dozen bytes, for which the C library would set up a heap: two brk calls, two mappings
// and their pages, in every mode before it is armed. It comes from a small static arena
// instead. Nothing is ever given back, and a request the arena cannot meet fails as on an
// exhausted heap. (Compiled into that program alone: the tests keep the C library's allocator.)

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

namespace {

constexpr size_t ARENA_SIZE = 512;
constexpr size_t ALIGNMENT = 16;
alignas(ALIGNMENT) unsigned char arena[ARENA_SIZE];
size_t arena_used;

} // namespace

extern "C" void *malloc(size_t size)
{
	size_t rounded = (size + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
	if (size == 0)
		rounded = ALIGNMENT;
	if (rounded < size || rounded > ARENA_SIZE - arena_used) {
		errno = ENOMEM;
		return nullptr;
	}
	void *block = arena + arena_used;
	arena_used += rounded;
	return block;
}

extern "C" void free(void *) {}
