// numscan: number scanning that gives exactly what the C library's formatted
// input gives for the same text read from a stream: the same value, bit for
// bit, and the same characters consumed.
//
// The text comes from a ScanText: the characters at hand in [p, end), and,
// for a stream, a function that brings in the text that follows once those
// are used up. A scan consumes from p on and leaves p just after the
// characters the conversion consumed. Line breaks skipped as white space
// before a number are counted in newlines.
#pragma once

#include <cstdint>

struct ScanText {
  const char *p;
  const char *end;
  // Replaces the used-up text with what follows; false at the end of the
  // text. Null for text held whole in memory.
  bool (*more)(ScanText *text);
  std::uint64_t newlines;
};

// White space as scanf skips it in the C locale.
inline bool is_scan_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// "%lf" and "%f": a real parsed straight to the target precision, correctly
// rounded, out-of-range values giving what strtod and strtof give (infinity,
// zero or a subnormal). Numbers of any length are read in bounded memory.
// Return false when the conversion fails; *value is only written on success.
bool scan_double(ScanText *text, double *value);
bool scan_float(ScanText *text, float *value);

// "%d", except that the value is not cut to an int: it is kept in 64 bits,
// saturated at +-2^62, so that a caller can refuse what does not fit.
bool scan_whole(ScanText *text, std::int64_t *value);

// The same over text held whole in [p, end), with end standing for the end
// of the file. They return the position just after the characters consumed,
// or null when the conversion fails.
const char *scan_double(const char *p, const char *end, double *value);
const char *scan_float(const char *p, const char *end, float *value);
const char *scan_whole(const char *p, const char *end, std::int64_t *value);
