// Fuzz target for the command line: NUL-separated argument vectors through the validation of
// main up to the dispatch, against a reference written from the rules themselves: which
// options, which form, which numbers, and which command vector.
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

// SECONDS: digits, then optionally a point and one to three digits; at most 3600 seconds.
// The value in milliseconds.
bool reference_grace(const std::string &text, long long *ms)
{
	size_t point = text.find('.');
	std::string whole = text.substr(0, point);
	std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
	auto digits = [](const std::string &t) {
		return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
	};
	if (!digits(whole) || (point != std::string::npos && (!digits(fraction) || fraction.size() > 3)))
		return false;
	size_t first = whole.find_first_not_of('0');
	std::string significant = first == std::string::npos ? "0" : whole.substr(first);
	if (significant.size() > 4)
		return false;
	while (fraction.size() < 3)
		fraction += '0';
	long long value = std::stoll(significant) * 1000 + std::stoll(fraction);
	if (value > 3600000)
		return false;
	*ms = value;
	return true;
}

// The options before the form: --tree, --ack, --grace SECONDS and --log PATH, each at most
// once, in any order. How many words they took, or -1 when the line is a usage error for them.
int reference_options(const std::vector<std::string> &words, bool *tree, bool *ack,
		      long long *grace, const char **log, std::vector<char *> &argv)
{
	size_t i = 1;
	bool seen_grace = false;
	while (i < words.size()) {
		const std::string &w = words[i];
		if (w == "--tree" || w == "--ack") {
			bool *flag = w == "--tree" ? tree : ack;
			if (*flag)
				return -1;
			*flag = true;
			i++;
		} else if (w == "--grace" || w == "--log") {
			bool is_grace = w == "--grace";
			if ((is_grace && seen_grace) || (!is_grace && *log != nullptr) || i + 1 >= words.size())
				return -1;
			if (is_grace) {
				seen_grace = true;
				if (!reference_grace(words[i + 1], grace))
					return -1;
			} else {
				if (words[i + 1].empty())
					return -1;
				*log = argv[i + 1];
			}
			i += 2;
		} else {
			break;
		}
	}
	return static_cast<int>(i - 1);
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
	// The options first; the form is then read that many words further on.
	bool tree = false, ack = false;
	long long grace = -1;
	const char *log = nullptr;
	int at = reference_options(words, &tree, &ack, &grace, &log, argv);
	int rest = argc - at;
	long long owner = 0, controller = 0, depth = 0;
	pw::command_form expected = pw::command_form::USAGE;
	if (at < 0) {
		// A bad option is the usage exit, whatever follows.
	} else if (ack && !(rest == 4 && is(1 + at, "--watch"))) {
		// --ack goes with --watch alone.
	} else if (rest == 4 && is(1 + at, "--watch")) {
		if (reference_decimal(argv[2 + at], 2, 2147483647, &owner) &&
		    reference_decimal(argv[3 + at], 2, 2147483647, &controller))
			expected = pw::command_form::WATCH;
	} else if (rest >= 5 && is(1 + at, "--supervise") && is(3 + at, "--")) {
		if (reference_decimal(argv[2 + at], 1, 64, &depth))
			expected = pw::command_form::SUPERVISE;
	} else if (rest >= 4 && is(1 + at, "--guard-parent") && is(2 + at, "--")) {
		expected = pw::command_form::GUARD_PARENT;
	}
	check(line.form == expected, "form");
	bool formed = expected != pw::command_form::USAGE;
	check(line.tree == (formed && tree), "tree");
	check(line.ack == (formed && ack), "ack");
	check(line.grace_ms == (formed ? grace : -1), "grace");
	check(line.log_path == (formed ? log : nullptr), "log");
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
