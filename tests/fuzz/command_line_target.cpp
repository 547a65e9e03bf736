// Fuzz target for the command line: NUL-separated argument vectors through the validation of
// main up to the dispatch, against a reference written from the rules themselves: which form,
// which numbers, and which command vector.
#include "cli/cli.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "command line validation wrong: %s\n", what);
		abort();
	}
}

// The decimal rule: optional white space, one optional sign, at least one digit, nothing
// after, a value that fits a signed 64-bit integer and lies in [low, high].
bool reference_decimal(const char *text, long long low, long long high, long long *value)
{
	const char *p = text;
	while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
		p++;
	bool negative = false;
	if (*p == '+' || *p == '-')
		negative = *p++ == '-';
	if (!isdigit(static_cast<unsigned char>(*p)))
		return false;
	unsigned long long magnitude = 0;
	bool overflow = false;
	for (; isdigit(static_cast<unsigned char>(*p)); p++) {
		unsigned digit = static_cast<unsigned>(*p - '0');
		if (magnitude > (0x8000000000000000ull - digit) / 10)
			overflow = true;
		else
			magnitude = magnitude * 10 + digit;
	}
	if (*p != '\0' || overflow || (!negative && magnitude > 0x7fffffffffffffffull))
		return false;
	long long v = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
	if (v < low || v > high)
		return false;
	*value = v;
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<std::string> words;
	std::string current;
	for (size_t i = 0; i < size; i++) {
		if (data[i] == 0) {
			words.push_back(current);
			current.clear();
		} else {
			current.push_back(static_cast<char>(data[i]));
		}
	}
	words.push_back(current);
	if (words.size() > 64)
		return 0;
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	int argc = static_cast<int>(words.size());

	pw::command_line line = pw::parse_command_line(argc, argv.data());

	auto is = [&](int i, const char *word) { return i < argc && strcmp(argv[i], word) == 0; };
	// The options --tree and --ack first, each at most once, in any order; the form is then
	// read as many words further on. --ack goes with --watch alone.
	bool tree = false, ack = false;
	int at = 0;
	for (;;) {
		if (!tree && is(1 + at, "--tree"))
			tree = true;
		else if (!ack && is(1 + at, "--ack"))
			ack = true;
		else
			break;
		at++;
	}
	int rest = argc - at;
	long long owner = 0, controller = 0, depth = 0;
	pw::command_form expected = pw::command_form::USAGE;
	if (rest == 4 && is(1 + at, "--watch")) {
		if (reference_decimal(argv[2 + at], 2, 2147483647, &owner) &&
		    reference_decimal(argv[3 + at], 2, 2147483647, &controller))
			expected = pw::command_form::WATCH;
	} else if (rest >= 5 && is(1 + at, "--supervise") && is(3 + at, "--")) {
		if (reference_decimal(argv[2 + at], 1, 64, &depth) && !ack)
			expected = pw::command_form::SUPERVISE;
	} else if (rest >= 4 && is(1 + at, "--guard-parent") && is(2 + at, "--") && !ack) {
		expected = pw::command_form::GUARD_PARENT;
	}
	check(line.form == expected, "form");
	check(line.tree == (tree && expected != pw::command_form::USAGE), "tree");
	check(line.ack == (ack && expected != pw::command_form::USAGE), "ack");
	switch (line.form) {
	case pw::command_form::WATCH:
		check(line.owner_pid == owner && line.controller_pid == controller, "pids");
		break;
	case pw::command_form::SUPERVISE:
		check(line.owner_depth == depth, "depth");
		check(line.command == argv.data() + 4 + at, "command vector");
		break;
	case pw::command_form::GUARD_PARENT:
		check(line.command == argv.data() + 3 + at, "command vector");
		break;
	case pw::command_form::USAGE:
		break;
	}
	return 0;
}
