// numscan: number scanning over text held in memory that gives exactly what
// the C library's formatted input gives for the same text read from a stream:
// the same value, bit for bit, and the same characters consumed.
//
// Each scan starts at p, with end standing for the end of the file. It
// returns the position just after the characters the conversion consumed, or
// null when the conversion fails; *value is only written on success.
#pragma once

#include <cstdint>

// White space as scanf skips it in the C locale.
inline bool is_scan_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// "%lf" and "%f": a real parsed straight to the target precision, correctly
// rounded, out-of-range values giving what strtod and strtof give (infinity,
// zero or a subnormal).
const char *scan_double(const char *p, const char *end, double *value);
const char *scan_float(const char *p, const char *end, float *value);

// "%d", except that the value is not cut to an int: it is kept in 64 bits,
// saturated at +-2^62, so that a caller can refuse what does not fit.
const char *scan_whole(const char *p, const char *end, std::int64_t *value);
