// The record a run leaves with --log, read back through a real JSON parser (Python's), so that
// what the tests see is what a reader with jq would see: each line either a JSON object with the
// fields every record carries, or reported as not one.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace gracetest {

struct record {
	std::string event;
	std::map<std::string, std::string> fields; // scalars as JSON text, strings unquoted
	std::string line;                           // the line as written
};

struct log_file {
	std::vector<record> records; // the whole lines, in order
	std::vector<std::string> bad; // lines that are no JSON object of the record's form
	std::string cut;              // what follows the last newline
	bool parsed = false;          // the parser ran
};

log_file read_log(const std::string &path);

// Index of the first record at or after from with this event (and, when given, field =
// value); -1 when there is none.
int find_event(const log_file &log, const std::string &event, size_t from = 0,
	       const std::string &field = "", const std::string &value = "");

// The events in order, one word each, for failure messages.
std::string event_list(const log_file &log);

// A fresh path for a log under the test's temporary directory.
std::string fresh_log_path(const std::string &name);

} // namespace gracetest
