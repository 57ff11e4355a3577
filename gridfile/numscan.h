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

#include <charconv>
#include <cstdint>
#include <system_error>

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
inline const char *scan_double(const char *p, const char *end, double *value);
inline const char *scan_float(const char *p, const char *end, float *value);
const char *scan_whole(const char *p, const char *end, std::int64_t *value);

// What the inline scans do where the number is not a plain decimal ended by
// white space or the end of the text.
const char *scan_double_slowly(const char *p, const char *end, double *value);
const char *scan_float_slowly(const char *p, const char *end, float *value);

// A plain decimal (digits, a point, an exponent, with a '-' before it) held
// in memory and ended by white space or the end of the text, the usual case,
// is converted on the spot: std::from_chars reads it as strtod does,
// correctly rounded to the target type. It stops where scanf would go on
// ("1e", "1.5.5", "0x1") and fails on values out of range; those are left to
// the slow path, as are signs before letters ("-nan(1)", which from_chars
// would take whole).
template <typename Real>
inline const char *scan_plain(const char *p, const char *end, Real *value) {
  while (p != end && is_scan_space(*p))
    ++p;
  const char *body = p != end && *p == '-' ? p + 1 : p;
  if (body == end || !((*body >= '0' && *body <= '9') || *body == '.'))
    return nullptr;
  Real v;
  std::from_chars_result r = std::from_chars(p, end, v);
  if (r.ec != std::errc() || (r.ptr != end && !is_scan_space(*r.ptr)))
    return nullptr;
  *value = v;
  return r.ptr;
}

inline const char *scan_double(const char *p, const char *end, double *value) {
  const char *after = scan_plain(p, end, value);
  return after != nullptr ? after : scan_double_slowly(p, end, value);
}

inline const char *scan_float(const char *p, const char *end, float *value) {
  const char *after = scan_plain(p, end, value);
  return after != nullptr ? after : scan_float_slowly(p, end, value);
}
