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
#include <cstring>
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

// Powers of ten that a double holds exactly.
inline constexpr double exact_power_of_ten[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// w * 10^e for w <= 2^53 and |e| <= 22: both are exact doubles, so the one
// multiplication or division rounds the exact value once, as strtod does.
inline double exact_product(std::uint64_t w, std::int64_t e) {
  double v = static_cast<double>(w);
  return e < 0 ? v / exact_power_of_ten[-e] : v * exact_power_of_ten[e];
}

// The same rounded once more, to float, is the float nearest the exact value
// unless the double is a midpoint between two floats: a midpoint strictly
// between the exact value and the double would be a nearer double. Such
// doubles, and only those, fail here. The product lies between 1e-22 and
// 9e37, well inside the range of normal floats.
inline bool to_float_once(double v, float *f) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  if ((bits & 0x1fffffff) == 0x10000000)
    return false;
  *f = static_cast<float>(v);
  return true;
}

// A plain decimal (digits, a point, an exponent, with a '-' before it) held
// in memory and ended by white space or the end of the text, the usual case,
// is converted on the spot. One of up to 16 significant digits and a small
// exponent is an exact integer times an exact power of ten, which one
// rounding turns into the correctly rounded value; the others go to
// std::from_chars, which reads them as strtod does. A token that stops where
// scanf would go on ("1e", "1.5.5", "0x1") or that is out of range fails and
// is left to the slow path, as are signs before letters ("-nan(1)", which
// from_chars would take whole).
// The digits of a number scanned, when they are few enough to be its
// shortest form: a decimal of up to 15 significant digits is the only one of
// that many digits or fewer that reads as its double, so those digits,
// trailing zeros dropped, are what a shortest writer would write.
struct ShortDecimal {
  bool known;
  std::uint64_t digits; // the magnitude is digits * 10^exponent
  int exponent;
};

template <typename Real>
inline const char *scan_plain(const char *p, const char *end, Real *value,
                              ShortDecimal *decimal = nullptr) {
  while (p != end && is_scan_space(*p))
    ++p;
  const char *q = p != end && *p == '-' ? p + 1 : p;
  std::uint64_t w = 0;
  std::int64_t significant = 0, e = 0; // wide enough for any length of token
  bool digits = false, point = false;
  for (; q != end; ++q) {
    unsigned d = static_cast<unsigned>(*q - '0');
    if (d < 10) {
      digits = true;
      significant += w != 0 || d != 0;
      if (significant <= 19) // beyond, w would wrap; the digits go to from_chars
        w = w * 10 + d;
      e -= point;
    } else if (*q == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits)
    return nullptr;
  if (q != end && (*q == 'e' || *q == 'E')) {
    ++q;
    bool below = q != end && *q == '-';
    if (q != end && (*q == '-' || *q == '+'))
      ++q;
    if (q == end || static_cast<unsigned>(*q - '0') >= 10)
      return nullptr;
    std::int64_t x = 0;
    for (; q != end && static_cast<unsigned>(*q - '0') < 10; ++q)
      if (x < 100000)
        x = x * 10 + (*q - '0');
    e += below ? -x : x;
  }
  if (q != end && !is_scan_space(*q))
    return nullptr;
  if (significant <= 19 && w <= (std::uint64_t{1} << 53) && e >= -22 && e <= 22) {
    double v = exact_product(w, e);
    if (*p == '-')
      v = -v;
    if constexpr (sizeof(Real) == sizeof(double)) {
      *value = v;
      if (decimal != nullptr)
        *decimal = {significant <= 15 && w != 0, w, static_cast<int>(e)};
      return q;
    } else if (float f; to_float_once(v, &f)) {
      *value = f;
      return q;
    }
  }
  if (decimal != nullptr)
    decimal->known = false;
  Real v;
  std::from_chars_result r = std::from_chars(p, q, v);
  if (r.ec != std::errc() || r.ptr != q)
    return nullptr;
  *value = v;
  return q;
}

inline const char *scan_double(const char *p, const char *end, double *value) {
  const char *after = scan_plain(p, end, value);
  return after != nullptr ? after : scan_double_slowly(p, end, value);
}

inline const char *scan_float(const char *p, const char *end, float *value) {
  const char *after = scan_plain(p, end, value);
  return after != nullptr ? after : scan_float_slowly(p, end, value);
}
