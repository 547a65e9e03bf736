#include "proc/log.h"

#include "proc/outcome.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace pw {

namespace {

// The end every line keeps room for: a cut record still closes as valid JSON.
constexpr char CUT_END[] = ",\"cut\":true}\n";
constexpr int ROOM = LOG_LINE_SIZE - static_cast<int>(sizeof CUT_END);

int log_fd = -1;

struct line_buffer {
	char text[LOG_LINE_SIZE];
	int length;
};

bool append(line_buffer *line, const char *bytes, int count)
{
	if (line->length + count > ROOM)
		return false;
	memcpy(line->text + line->length, bytes, static_cast<size_t>(count));
	line->length += count;
	return true;
}

bool append_text(line_buffer *line, const char *text)
{
	return append(line, text, static_cast<int>(strlen(text)));
}

// Length of the well-formed UTF-8 sequence at s, or 0 for a byte that starts none (a stray
// continuation, an overlong form, a surrogate, past U+10FFFF, or cut short).
int utf8_length(const unsigned char *s)
{
	int length = s[0] >= 0xf0 ? 4 : s[0] >= 0xe0 ? 3 : 2;
	if (s[0] < 0xc2 || s[0] > 0xf4)
		return 0;
	for (int i = 1; i < length; i++)
		if ((s[i] & 0xc0) != 0x80)
			return 0;
	if ((s[0] == 0xe0 && s[1] < 0xa0) || (s[0] == 0xed && s[1] > 0x9f) ||
	    (s[0] == 0xf0 && s[1] < 0x90) || (s[0] == 0xf4 && s[1] > 0x8f))
		return 0;
	return length;
}

// A JSON string: quotes, backslashes and control bytes escaped; a byte that is not part of
// well-formed UTF-8 becomes U+FFFD, since a path or a word need not be text at all.
bool append_string(line_buffer *line, const char *text)
{
	if (text == nullptr)
		return append_text(line, "null");
	int start = line->length;
	bool fits = append(line, "\"", 1);
	const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
	while (fits && *s != '\0') {
		char escaped[8];
		if (*s == '"' || *s == '\\') {
			escaped[0] = '\\';
			escaped[1] = static_cast<char>(*s);
			fits = append(line, escaped, 2);
			s++;
		} else if (*s < 0x20 || *s == 0x7f) {
			snprintf(escaped, sizeof escaped, "\\u%04x", *s);
			fits = append(line, escaped, 6);
			s++;
		} else if (*s < 0x80) {
			fits = append(line, reinterpret_cast<const char *>(s), 1);
			s++;
		} else {
			int length = utf8_length(s);
			fits = length > 0 ? append(line, reinterpret_cast<const char *>(s), length)
					  : append_text(line, "\\ufffd");
			s += length > 0 ? length : 1;
		}
	}
	fits = fits && append(line, "\"", 1);
	if (!fits)
		line->length = start;
	return fits;
}

bool append_words(line_buffer *line, char *const *words)
{
	int start = line->length;
	bool fits = append(line, "[", 1);
	for (int i = 0; fits && words != nullptr && words[i] != nullptr; i++)
		fits = (i == 0 || append(line, ",", 1)) && append_string(line, words[i]);
	fits = fits && append(line, "]", 1);
	if (!fits)
		line->length = start;
	return fits;
}

// ,"key":value as a whole, or nothing.
bool append_field(line_buffer *line, const log_field *field)
{
	int start = line->length;
	char number[32];
	bool fits = append(line, ",", 1) && append_string(line, field->key) && append(line, ":", 1);
	switch (field->kind) {
	case log_kind::NUMBER:
		snprintf(number, sizeof number, "%lld", static_cast<long long>(field->number));
		fits = fits && append_text(line, number);
		break;
	case log_kind::UNSIGNED:
		snprintf(number, sizeof number, "%llu",
			 static_cast<unsigned long long>(field->unsigned_number));
		fits = fits && append_text(line, number);
		break;
	case log_kind::TEXT:
		fits = fits && append_string(line, field->text);
		break;
	case log_kind::WORDS:
		fits = fits && append_words(line, field->words);
		break;
	}
	if (!fits)
		line->length = start;
	return fits;
}

// Wall-clock time in UTC to the microsecond, and the monotonic clock in seconds: the first to
// set beside other records, the second to measure between this run's own.
void append_times(line_buffer *line)
{
	struct timespec wall;
	struct timespec mono;
	clock_gettime(CLOCK_REALTIME, &wall);
	clock_gettime(CLOCK_MONOTONIC, &mono);
	char date[UTC_TEXT_SIZE];
	format_utc(static_cast<int64_t>(wall.tv_sec), date);
	char text[192];
	int n = snprintf(text, sizeof text, "{\"time\":\"%s.%06ldZ\",\"monotonic\":%lld.%06ld",
			 date, wall.tv_nsec / 1000, static_cast<long long>(mono.tv_sec),
			 mono.tv_nsec / 1000);
	(void)append(line, text, n);
}

// Noted once: the first failure is all a reader of standard error needs, and the log stops
// there, so every line it holds but a cut last one is whole.
void give_up(int error)
{
	errno = error;
	report_error("cannot write to log");
	close(log_fd);
	log_fd = -1;
}

} // namespace

// The civil date of a day count is Howard Hinnant's days-from-civil algorithm turned around, on
// 400-year eras of 146097 days; the C library's own conversion would also bring its time-zone
// code into the program.
void format_utc(int64_t seconds, char (&text)[UTC_TEXT_SIZE])
{
	int64_t days = seconds / 86400;
	int64_t second_of_day = seconds % 86400;
	if (second_of_day < 0) {
		second_of_day += 86400;
		days--;
	}
	days += 719468; // from 1970-01-01 to 0000-03-01
	int64_t era = (days >= 0 ? days : days - 146096) / 146097;
	int64_t day_of_era = days - era * 146097;
	int64_t year_of_era =
		(day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
	int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
	int64_t month_from_march = (5 * day_of_year + 2) / 153;
	int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
	int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
	int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
	snprintf(text, UTC_TEXT_SIZE, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(year),
		 static_cast<int>(month), static_cast<int>(day),
		 static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
		 static_cast<int>(second_of_day % 60));
}

int open_log(const char *path)
{
	// Never blocking: a FIFO without a reader fails here, and one whose reader falls behind
	// ends the log rather than holding up a kill.
	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY |
				    O_NONBLOCK,
		      0600);
	if (fd == -1)
		return -1;
	// A descriptor a later step closes, or a command's output, must never be the log.
	if (fd <= 2) {
		int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
		int saved = errno;
		close(fd);
		errno = saved;
		if (moved == -1)
			return -1;
		fd = moved;
	}
	log_fd = fd;
	return 0;
}

int log_descriptor()
{
	return log_fd;
}

void log_record(const char *event, const log_field *fields, int count)
{
	if (log_fd < 0)
		return;
	int saved = errno;
	line_buffer line;
	line.length = 0;
	append_times(&line);
	char pid[32];
	snprintf(pid, sizeof pid, ",\"pidwarden\":%d,\"event\":", static_cast<int>(getpid()));
	(void)append_text(&line, pid);
	(void)append_string(&line, event);
	bool whole = true;
	for (int i = 0; i < count && whole; i++)
		whole = append_field(&line, &fields[i]);
	const char *end = whole ? "}\n" : CUT_END;
	memcpy(line.text + line.length, end, strlen(end));
	line.length += static_cast<int>(strlen(end));
	ssize_t n;
	do
		n = write(log_fd, line.text, static_cast<size_t>(line.length));
	while (n == -1 && errno == EINTR);
	if (n != line.length)
		give_up(n == -1 ? errno : ENOSPC);
	errno = saved;
}

void log_ended(const char *event, int64_t pid)
{
	log_field fields[] = {log_number("pid", pid)};
	log_record(event, fields);
}

void log_signal_received(int signal_number)
{
	const char *name = signal_name(signal_number);
	log_field fields[] = {name != nullptr ? log_text("signal", name)
					      : log_number("signal", signal_number)};
	log_record("signal_received", fields);
}

const char *signal_name(int signal_number)
{
	switch (signal_number) {
	case SIGHUP: return "HUP";
	case SIGINT: return "INT";
	case SIGQUIT: return "QUIT";
	case SIGKILL: return "KILL";
	case SIGTERM: return "TERM";
	case SIGCONT: return "CONT";
	case SIGSTOP: return "STOP";
	case SIGTSTP: return "TSTP";
	case SIGTTIN: return "TTIN";
	case SIGTTOU: return "TTOU";
	case SIGUSR1: return "USR1";
	case SIGUSR2: return "USR2";
	case SIGALRM: return "ALRM";
	case SIGPIPE: return "PIPE";
	case SIGCHLD: return "CHLD";
	case SIGWINCH: return "WINCH";
	default: return nullptr;
	}
}

} // namespace pw
