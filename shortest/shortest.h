// shortest: the shortest text that reads back to the same double, laid out as
// std::to_chars(first, last, value) lays it out: fixed or scientific,
// whichever is shorter, fixed on a tie.
#pragma once

#include <cstdint>

// Room for any double, "-2.2250738585072014e-308" and the like, and for the
// blocks of digits written whole past a number's end.
inline constexpr int shortest_room = 40;

// Writes v at out, which has shortest_room characters; returns the end.
char *put_shortest(char *out, double v);

// The same for a finite nonzero v whose shortest digits are known: |v| reads
// from digits * 10^exponent, and no fewer digits than those of digits, less
// their trailing zeros, read back to v.
char *put_decimal(char *out, double v, std::uint64_t digits, int exponent);
