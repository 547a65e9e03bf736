// The readiness token: six bytes that say a watch is armed and its identities confirmed.
#pragma once

namespace pw {

constexpr char READY_TOKEN[6] = {'R', 'E', 'A', 'D', 'Y', '\n'};

// 0 when all six bytes are written; -1 otherwise (errno from write, unchanged on a zero write).
[[nodiscard]] int write_ready_to(int fd);
[[nodiscard]] int write_ready();

// Reads exactly six bytes: 0 for the token, -1 with EPROTO for other bytes, with errno from
// read on a failed read, and with errno unchanged at end of file.
[[nodiscard]] int read_ready_from(int fd);

} // namespace pw
