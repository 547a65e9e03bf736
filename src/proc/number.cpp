/*
 * Turns text into a bounded long through strtol, storing it only when every check passes.
 */
#include "proc/number.h"

#include <errno.h>
#include <stdlib.h>

namespace pw {

bool parse_decimal(const char *text, long low, long high, long *value)
{
	int kept = errno;
	// strtol leaves errno untouched on success, so an old value would refuse a good text.
	errno = 0;
	char *end = nullptr;
	long parsed = strtol(text, &end, 10);
	bool valid = errno == 0 && end != text && *end == '\0' && parsed >= low && parsed <= high;
	errno = kept;
	if (valid)
		*value = parsed;
	return valid;
}

} // namespace pw
