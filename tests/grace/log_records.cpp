/*
 * Turns a JSON-lines log into records that tests can search, leaving the JSON itself to an
 * embedded Python script. read_log runs the script on the log and rebuilds records from its
 * line-based output, undoing the quoting with unquote. find_event and event_list then work on the
 * resulting log_file alone, without touching the disk again. fresh_log_path stands apart and only
 * supplies names for logs.
 */
#include "log_records.h"

#include "support.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace gracetest {

namespace {

// Prints one line per input line: "OK <event>" then "F <key>\t<value>" per field, "END"; or
// "BAD <line>". A record must carry time (UTC, to the microsecond), monotonic, pidwarden and
// event; the last piece without a newline is reported as "CUT <text>".
const char *const PARSER = R"PY(
import json, re, sys
data = open(sys.argv[1], 'rb').read()
pieces = data.split(b'\n')
for raw in pieces[:-1]:
    line = raw.decode('utf-8', errors='replace')
    try:
        obj = json.loads(raw.decode('utf-8'))
        ok = (isinstance(obj, dict) and
              re.fullmatch(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z', obj.get('time', '')) and
              isinstance(obj.get('monotonic'), float) and
              isinstance(obj.get('pidwarden'), int) and isinstance(obj.get('event'), str))
    except ValueError:  # UnicodeDecodeError among them: a record is UTF-8
        ok = False
    if not ok:
        print('BAD', json.dumps(line))
        continue
    print('OK', obj['event'])
    for key, value in obj.items():
        if key in ('time', 'event'):
            continue
        shown = value if isinstance(value, str) else json.dumps(value)
        print('F', json.dumps(key), json.dumps(shown))
    print('END')
print('CUT', json.dumps(pieces[-1].decode('utf-8', errors='replace')))
)PY";

std::string unquote(const std::string &text)
{
	// The parser wrote json.dumps of a string; undo the escapes this test needs to compare.
	std::string out;
	// The bounds skip the surrounding quotes. Writing the test as i + 1 < size also keeps an empty
	// text from wrapping below zero.
	for (size_t i = 1; i + 1 < text.size(); i++) {
		if (text[i] != '\\') {
			out += text[i];
			continue;
		}
		char c = text[++i];
		switch (c) {
		case 'n': out += '\n'; break;
		case 't': out += '\t'; break;
		case 'u': {
			unsigned code = std::stoul(text.substr(i + 1, 4), nullptr, 16);
			// Leaves i on the last hex digit, and the loop's own step moves past it.
			i += 4;
			if (code < 0x80) {
				out += static_cast<char>(code);
			} else if (code < 0x800) {
				// Two-byte UTF-8: 00e9 gives 0xc0 | 3 = 0xc3, then 0x80 | 0x29 = 0xa9.
				out += static_cast<char>(0xc0 | (code >> 6));
				out += static_cast<char>(0x80 | (code & 0x3f));
			} else {
				out += static_cast<char>(0xe0 | (code >> 12));
				out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
				out += static_cast<char>(0x80 | (code & 0x3f));
			}
			break;
		}
		default: out += c; break;
		}
	}
	return out;
}

} // namespace

// The log is read twice, here for the raw text and by Python for the meaning, and the two are
// matched by line number. If Python exits with an error, parsed stays false and there are no
// records, so an empty result alone does not mean an empty log.
log_file read_log(const std::string &path)
{
	log_file log;
	std::ifstream whole(path, std::ios::binary);
	std::ostringstream raw;
	raw << whole.rdbuf();
	std::vector<std::string> lines;
	std::istringstream split(raw.str());
	for (std::string line; std::getline(split, line);)
		lines.push_back(line);

	pwtest::run_result r = pwtest::run({"python3", "-c", PARSER, path});
	if (r.status != 0)
		return log;
	log.parsed = true;
	std::istringstream out(r.out);
	record current;
	size_t whole_lines = 0;
	for (std::string line; std::getline(out, line);) {
		if (line.rfind("OK ", 0) == 0) {
			current = record();
			current.event = line.substr(3);
			current.line = whole_lines < lines.size() ? lines[whole_lines] : "";
			whole_lines++;
		} else if (line.rfind("F ", 0) == 0) {
			// Finds the key's closing quote, the space and the value's opening quote. Quotes
			// inside either string are escaped, so the first match is the boundary. For F "pid"
			// "42" the match is at 6: the key is the 5 characters from 2, the value starts at 8.
			size_t tab = line.find("\" \"", 2);
			std::string key = unquote(line.substr(2, tab + 1 - 2));
			current.fields[key] = unquote(line.substr(tab + 2));
		} else if (line == "END") {
			log.records.push_back(current);
		} else if (line.rfind("BAD ", 0) == 0) {
			log.bad.push_back(unquote(line.substr(4)));
			// Bad lines count too, or every later record would be paired with the wrong raw line.
			whole_lines++;
		} else if (line.rfind("CUT ", 0) == 0) {
			log.cut = unquote(line.substr(4));
		}
	}
	return log;
}

// A from past the end gives -1, and so does an earlier -1 cast to size_t, so searches can be
// chained.
int find_event(const log_file &log, const std::string &event, size_t from,
	       const std::string &field, const std::string &value)
{
	for (size_t i = from; i < log.records.size(); i++) {
		const record &r = log.records[i];
		if (r.event != event)
			continue;
		if (!field.empty()) {
			auto it = r.fields.find(field);
			if (it == r.fields.end() || it->second != value)
				continue;
		}
		return static_cast<int>(i);
	}
	return -1;
}

std::string event_list(const log_file &log)
{
	std::string text;
	for (const record &r : log.records) {
		text += r.event;
		for (const char *key : {"target", "signal", "reason", "result", "status"}) {
			auto it = r.fields.find(key);
			if (it != r.fields.end())
				text += std::string(" ") + key + "=" + it->second;
		}
		text += "\n";
	}
	return text;
}

std::string fresh_log_path(const std::string &name)
{
	static std::atomic<int> counter{0};
	const char *dir = getenv("TMPDIR");
	std::string base = dir != nullptr && *dir != '\0' ? dir : "/tmp";
	std::string path = base + "/pw-log-" + std::to_string(getpid()) + "-" +
			   std::to_string(counter++) + "-" + name + ".jsonl";
	// Clears a leftover from an earlier process with the same pid, since the log is appended to.
	unlink(path.c_str());
	return path;
}

} // namespace gracetest
