// The one parser of the numbers pidwarden is given, on its command line and on its control
// channel, so that both accept exactly the same texts on every C library.
#pragma once

namespace pw {

constexpr long PID_MIN = 2;
constexpr long PID_MAX = 2147483647;

// Whatever strtol accepts (leading blanks, a sign, leading zeros) is accepted; anything after
// the digits, an overflow or a value outside [low, high] is refused. errno is left alone.
[[nodiscard]] bool parse_decimal(const char *text, long low, long high, long *value);

} // namespace pw
