// --log: a record of what a run armed, saw, signalled and how it ended, one JSON object a line,
// appended to a file. The layers that know an event write its record themselves through
// log_record(); none of them knows the file. Without a log every call does nothing.
#pragma once

#include <stdint.h>

namespace pw {

// Longest line written; a record that would not fit is cut at a whole field and says so.
constexpr int LOG_LINE_SIZE = 4096;

enum class log_kind : uint8_t { NUMBER, UNSIGNED, TEXT, WORDS };

// One "key":value pair. Texts and words are escaped as JSON strings.
struct log_field {
	const char *key;
	log_kind kind;
	int64_t number;
	uint64_t unsigned_number;
	const char *text;
	char *const *words; // null-terminated, written as an array of strings
};

constexpr log_field log_number(const char *key, int64_t value)
{
	return {key, log_kind::NUMBER, value, 0, nullptr, nullptr};
}
constexpr log_field log_unsigned(const char *key, uint64_t value)
{
	return {key, log_kind::UNSIGNED, 0, value, nullptr, nullptr};
}
constexpr log_field log_text(const char *key, const char *value)
{
	return {key, log_kind::TEXT, 0, 0, value, nullptr};
}
constexpr log_field log_words(const char *key, char *const *words)
{
	return {key, log_kind::WORDS, 0, 0, nullptr, words};
}

// Seconds since 1970-01-01 UTC as "YYYY-MM-DDTHH:MM:SS", the time of every record.
constexpr int UTC_TEXT_SIZE = 96;
void format_utc(int64_t seconds, char (&text)[UTC_TEXT_SIZE]);

// Opens the log for appending, creating it with mode 0600, refusing a symbolic link, without
// blocking, on a descriptor above the standard three that no command inherits. 0, or -1 with
// errno.
[[nodiscard]] int open_log(const char *path);

// The log's descriptor, -1 without one: a process that closes what it inherited keeps it.
int log_descriptor();

// Writes {"time":..,"monotonic":..,"pid":..,"event":event, fields...} and a newline in one
// write. The first write that fails or falls short is reported once on standard error; the log
// is then given up, so that it never holds a line joined to the rest of a cut one.
void log_record(const char *event, const log_field *fields, int count);

template <unsigned long N> void log_record(const char *event, const log_field (&fields)[N])
{
	log_record(event, fields, static_cast<int>(N));
}

inline void log_record(const char *event)
{
	log_record(event, nullptr, 0);
}

// The short name of a signal ("TERM"), or null for one without.
const char *signal_name(int signal_number);

// The records every mode writes alike: an exit reported ("owner_ended", ...) with the pid,
// and a signal that reached us.
void log_ended(const char *event, int64_t pid);
void log_signal_received(int signal_number);

} // namespace pw
