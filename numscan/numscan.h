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

#include <bit>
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
  void *owner = nullptr; // what more reads from, for more's own use
};

// White space as scanf skips it in the C locale.
inline bool is_scan_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The end of the word at p: the first white space from p on, or end.
inline const char *skip_word(const char *p, const char *end) {
  while (p != end && !is_scan_space(*p))
    ++p;
  return p;
}

// The end of the whole words of [p, end): just past its last white space,
// or p where it has none (the word at the end may go on beyond it).
inline const char *whole_words_end(const char *p, const char *end) {
  while (end != p && !is_scan_space(end[-1]))
    --end;
  return end;
}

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

// w * 10^e for |e| <= 22 in double. For w <= 2^53 both factors are exact
// doubles, so the one multiplication or division rounds the exact value once,
// as strtod does. A larger w is rounded once before, so the result is within
// two units in its last place of the exact value.
inline double ten_power_product(std::uint64_t w, std::int64_t e) {
  double v = static_cast<double>(w);
  return e < 0 ? v / exact_power_of_ten[-e] : v * exact_power_of_ten[e];
}

// The float nearest the exact value w * 10^e, for w of up to 19 digits and
// |e| <= 22, from the double above. Rounding the double to float gives it
// unless a midpoint between two floats lies between the double and the exact
// value; midpoints are the doubles whose 29 bits below a float's mantissa
// read 0x10000000, so a double more than a few units away from one is safe.
// A double that near fails here, and so does one beyond the floats' range.
// The least such product is 1e-22, far above the least normal float.
inline bool nearest_float_by_double(std::uint64_t w, std::int64_t e, float *f) {
  double v = ten_power_product(w, e);
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  if (((bits & 0x1fffffff) - (0x10000000 - 8)) <= 16 || v > 0x1.fffffep127)
    return false;
  *f = static_cast<float>(v);
  return true;
}

// w * 10^q correctly rounded, for w of up to 19 digits and q from -27 to 27
// (in numscan.cpp); false where it cannot tell, or the value is not a normal
// Real, and the caller must convert otherwise.
template <typename Real> bool nearest_real(std::uint64_t w, std::int64_t q, Real *value);

// Digits eight at a time: v holds eight characters of the text, the first
// in its lowest byte.
inline std::uint64_t eight_characters(const char *p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// How many of them, from the first, are digits. A byte below '0' borrows
// from the bytes after it, and one above '9' carries into them, but each is
// marked itself, so the first mark is right.
inline int leading_digits(std::uint64_t v) {
  std::uint64_t marks = ((v + 0x4646464646464646) | (v - 0x3030303030303030)) & 0x8080808080808080;
  return marks != 0 ? __builtin_ctzll(marks) >> 3 : 8;
}

// The value of the first n (1 to 8) of them, all digits: shifted up so that
// zeros lead them, then pairs, fours and the eight combined.
inline std::uint64_t value_of_digits(std::uint64_t v, int n) {
  v = (v - 0x3030303030303030) << (8 * (8 - n));
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
      32;
  return static_cast<std::uint32_t>(v);
}

// 10^0 to 10^8, to append a run of up to eight digits to a whole number.
inline constexpr std::uint64_t whole_power_of_ten[9] = {1,      10,      100,      1000,     10000,
                                                        100000, 1000000, 10000000, 100000000};

// A run of digits from q: their count added to *count, and, while the count
// stays within 19, their value appended to *w. Returns the end of the run.
inline const char *scan_digit_run(const char *q, const char *end, std::uint64_t *w,
                                  std::int64_t *count) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - q >= 8) {
      std::uint64_t v = eight_characters(q);
      int n = leading_digits(v);
      if (n == 0)
        return q;
      if (*count + n <= 19)
        *w = *w * whole_power_of_ten[n] + value_of_digits(v, n);
      *count += n;
      q += n;
      if (n < 8)
        return q;
    }
  }
  for (; q != end && static_cast<unsigned>(*q - '0') < 10; ++q, ++*count)
    if (*count < 19)
      *w = *w * 10 + static_cast<unsigned>(*q - '0');
  return q;
}

// The digits of a number scanned, when they are few enough to be its
// shortest form: a decimal of up to 15 significant digits is the only one of
// that many digits or fewer that reads as its double, so those digits,
// trailing zeros dropped, are what a shortest writer would write.
struct ShortDecimal {
  bool known;
  std::uint64_t digits; // the magnitude is digits * 10^exponent
  int exponent;
};

// A decimal as the grammar reads it, which the conversion below takes: its
// sign, its first 19 significant digits as a whole number, how many
// significant digits it has in all (trailing zeros counted), and the power
// of ten on them. While digits <= 19 the magnitude is exactly w * 10^e.
struct ParsedDecimal {
  const char *end; // just after the number, or null where it is no plain decimal
  bool negative;
  std::uint64_t w;
  std::int64_t digits, e;
};

// A plain decimal (digits, a point, an exponent, with a '-' before it) held
// in memory and ended by white space or the end of the text, the usual case,
// its digits read eight at a time from p, where the token starts. Its end is
// null for a token that stops where scanf would go on ("1e",
// "1.5.5", "0x1") or is no plain decimal ("-nan(1)", which from_chars would
// take whole), which the slow path reads.
// Inlined always: it is most of a load, and a call would keep the parsed
// decimal in memory.
[[gnu::always_inline]] inline ParsedDecimal parse_plain(const char *p, const char *end) {
  const char *q = p != end && *p == '-' ? p + 1 : p;
  // The significant digits, from the first nonzero one, and the exponent
  // that the point puts on them; wide enough for any length of token.
  std::uint64_t w = 0;
  std::int64_t digits = 0, e = 0;
  const char *first = q;
  while (q != end && *q == '0')
    ++q;
  q = scan_digit_run(q, end, &w, &digits);
  bool any = q != first;
  if (q != end && *q == '.') {
    const char *fraction = ++q;
    if (digits == 0)
      while (q != end && *q == '0')
        ++q;
    const std::int64_t zeros = q - fraction, before = digits;
    q = scan_digit_run(q, end, &w, &digits);
    e = -(zeros + (digits - before));
    any = any || q != fraction;
  }
  if (!any)
    return {};
  if (q != end && (*q == 'e' || *q == 'E')) {
    ++q;
    bool below = q != end && *q == '-';
    if (q != end && (*q == '-' || *q == '+'))
      ++q;
    if (q == end || static_cast<unsigned>(*q - '0') >= 10)
      return {};
    // Saturated far beyond any exponent the digits before it could bring
    // back into range: a run of zeros is at most as long as the text.
    std::int64_t x = 0;
    for (; q != end && static_cast<unsigned>(*q - '0') < 10; ++q)
      if (x < 100000000000000000)
        x = x * 10 + (*q - '0');
    e += below ? -x : x;
  }
  if (q != end && !is_scan_space(*q))
    return {};
  return {q, *p == '-', w, digits, e};
}

// The conversion of a parsed decimal, correctly rounded, without the text.
// For a double, one whose significant digits make an integer of up to 53
// bits, with a small exponent, is an exact integer times an exact power of
// ten, which one rounding turns into the correctly rounded value; for a
// float, any of up to 19 significant digits with a small exponent is tried
// through a double. Others of up to 19 significant digits go to
// nearest_real. False for the rest (more digits, or beyond the range), which
// need the digits themselves. *decimal, if given, gets the digits where they
// are known to be the shortest form.
template <typename Real>
inline bool convert_decimal(const ParsedDecimal &d, Real *value, ShortDecimal *decimal = nullptr) {
  if constexpr (sizeof(Real) == sizeof(double)) {
    if (d.digits <= 19 && d.w <= (std::uint64_t{1} << 53) && d.e >= -22 && d.e <= 22) {
      double v = ten_power_product(d.w, d.e);
      *value = d.negative ? -v : v;
      if (decimal != nullptr)
        *decimal = {d.w != 0 && d.w < 1000000000000000, d.w, static_cast<int>(d.e)};
      return true;
    }
  } else if (float f;
             d.digits <= 19 && d.e >= -22 && d.e <= 22 && nearest_float_by_double(d.w, d.e, &f)) {
    *value = d.negative ? -f : f;
    return true;
  }
  if (decimal != nullptr)
    decimal->known = false;
  Real v;
  if (d.digits <= 19 && nearest_real(d.w, d.e, &v)) {
    *value = d.negative ? -v : v;
    return true;
  }
  return false;
}

// A plain decimal parsed and converted; where the conversion needs the
// digits themselves, std::from_chars reads them as strtod does. Null where
// parse_plain fails or the value is out of range, for the slow path.
template <typename Real>
inline const char *scan_plain(const char *p, const char *end, Real *value,
                              ShortDecimal *decimal = nullptr) {
  while (p != end && is_scan_space(*p))
    ++p;
  const ParsedDecimal d = parse_plain(p, end);
  const char *q = d.end;
  if (q == nullptr)
    return nullptr;
  if (convert_decimal(d, value, decimal))
    return q;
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
