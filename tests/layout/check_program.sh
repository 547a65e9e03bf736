#!/bin/sh
# Holds the program to its own rules, mechanically:
#  - only the platform layer knows the kernel: no other source names epoll, pidfd, signalfd
#    or /proc;
#  - the program includes C library headers only (every include ends in .h);
#  - its objects call no allocator, create no thread and install no signal handler.
# Usage: check_program.sh SOURCE_DIR LIBRARY...
set -u
src=$1/src
shift
fail=0

leaks=$(grep -rnE 'epoll|pidfd|signalfd|/proc' "$src" --include='*.cpp' --include='*.h' |
	grep -v "^$src/platform/")
if [ -n "$leaks" ]; then
	echo "kernel facilities named outside src/platform:"
	echo "$leaks"
	fail=1
fi

headers=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' "$src" |
	grep -vE '<[^>]+\.h>')
if [ -n "$headers" ]; then
	echo "headers other than the C library's:"
	echo "$headers"
	fail=1
fi

forbidden='^(malloc|calloc|realloc|free|posix_memalign|aligned_alloc|_Znwm|_Znam|_ZnwmRKSt9nothrow_t|_ZnamRKSt9nothrow_t|pthread_create|sigaction|__cxa_throw|__cxa_allocate_exception)$'
for lib in "$@"; do
	calls=$(nm -u "$lib" 2>/dev/null | awk '{print $NF}' | grep -E "$forbidden")
	if [ -n "$calls" ]; then
		echo "$(basename "$lib") calls what the program must not:"
		echo "$calls"
		fail=1
	fi
done
[ $fail -eq 0 ] && echo "program rules hold"
exit $fail
