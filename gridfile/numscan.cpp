#include "numscan.h"

#include <bit>
#include <cfloat>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

// What scanf does for a real, in two steps.
//
// 1. It collects characters, one at a time, with one character of look-ahead
//    that it puts back. After optional white space and an optional sign:
//
//      "nan"                  any case; nothing after it is taken, not even "(...)"
//      "inf" | "infinity"     any case; an 'i' after "inf" commits to "infinity",
//                             so "infix" fails rather than giving inf
//      "0x" hex-body          hex-body as decimal-body, with hex digits before
//                             the exponent and 'p' as its marker
//      decimal-body           greedily: digits; one '.' before the exponent;
//                             'e' (any case) once, and only after a digit; a
//                             sign only right after the 'e'
//
//    It fails when nothing was collected beyond the sign, or nothing beyond
//    "0x", or when input ends after a lone sign or inside "nan"/"inf"/"infinity".
//
// 2. It converts what it collected with strtod (strtof for "%f"), which may
//    use only a prefix of it: "1e+" gives 1, "0x.p" gives 0. The conversion
//    fails when strtod uses nothing ("." or "-."). Either way the whole
//    collected text is consumed.
//
// Short plain decimals, the usual case, are converted on the spot; other plain
// decimals with std::from_chars, which rounds the same way; everything else
// goes through strtod itself.

namespace {

bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }
bool is_hex_digit(unsigned char c) {
  return is_digit(c) || static_cast<unsigned>((c | 0x20) - 'a') < 6u;
}
char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

struct RealToken {
  const char *begin; // first character collected, the sign included
  const char *end;   // just past the last character collected
  bool plain;        // sign? digits [. digits] [e sign? digits]: from_chars takes it whole
};

// Takes the letters of word (lower case) in any case; false on a mismatch or
// at the end of the text.
bool take_word(const char *&p, const char *end, const char *word) {
  for (; *word != '\0'; ++word, ++p)
    if (p == end || lower(*p) != *word)
      return false;
  return true;
}

bool collect_real(const char *p, const char *end, RealToken *token) {
  while (p != end && is_scan_space(*p))
    ++p;
  if (p == end)
    return false;
  const char *begin = p;
  bool sign = *p == '+' || *p == '-';
  if (sign && ++p == end)
    return false;

  char first = lower(*p);
  if (first == 'n' || first == 'i') {
    if (!take_word(p, end, first == 'n' ? "nan" : "inf"))
      return false;
    if (first == 'i' && p != end && lower(*p) == 'i' && !take_word(p, end, "inity"))
      return false;
    *token = {begin, p, false};
    return true;
  }

  bool hex = false, got_digit = false, got_dot = false, got_e = false, exp_digit = false;
  char exp_char = 'e';
  if (*p == '0') {
    ++p;
    if (p != end && lower(*p) == 'x') {
      hex = true;
      exp_char = 'p';
      ++p;
    } else {
      got_digit = true;
    }
  }
  for (; p != end; ++p) {
    unsigned char c = *p;
    if (is_digit(c)) {
      got_digit = true;
      exp_digit = got_e;
    } else if (hex && !got_e && is_hex_digit(c)) {
      got_digit = true;
    } else if (got_e && lower(p[-1]) == exp_char && (c == '+' || c == '-')) {
    } else if (got_digit && !got_e && lower(c) == exp_char) {
      got_e = got_dot = true;
    } else if (!got_dot && c == '.') {
      got_dot = true;
    } else {
      break;
    }
  }
  std::ptrdiff_t length = p - begin;
  if (length == sign || (hex && length == 2 + sign))
    return false;
  *token = {begin, p, !hex && got_digit && (!got_e || exp_digit)};
  return true;
}

// The token as a NUL-terminated string for strtod: in place in small, or in
// big when it is long.
const char *terminated(const RealToken &t, char (&small)[64], std::string &big) {
  std::size_t n = static_cast<std::size_t>(t.end - t.begin);
  if (n < sizeof small) {
    std::memcpy(small, t.begin, n);
    small[n] = '\0';
    return small;
  }
  big.assign(t.begin, n);
  return big.c_str();
}

template <typename Real> bool convert_plain(const RealToken &t, Real *value) {
  const char *digits = t.begin + (*t.begin == '+');
  Real v;
  std::from_chars_result r = std::from_chars(digits, t.end, v);
  if (r.ec != std::errc() || r.ptr != t.end)
    return false;
  *value = v;
  return true;
}

// The common case in one pass: a plain decimal of at most 19 significant
// digits, ended by white space or the end of the text, whose value is an
// exact integer m below 2^53 times or divided by an exact power of ten up to
// 10^22. One IEEE operation on exact operands rounds correctly, so *magnitude
// is what strtod gives for it, without the sign. Returns null where the
// general path has to decide.
const char *scan_plain(const char *p, const char *end, double *magnitude, bool *negative) {
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  while (p != end && is_scan_space(*p))
    ++p;
  if (p == end)
    return nullptr;
  *negative = *p == '-';
  if (*p == '+' || *p == '-')
    ++p;
  std::uint64_t m = 0;
  int significant = 0, digits = 0, exponent = 0;
  for (; p != end && is_digit(*p); ++p, ++digits) {
    m = m * 10 + static_cast<unsigned>(*p - '0');
    significant += m != 0;
  }
  if (p != end && *p == '.') {
    for (++p; p != end && is_digit(*p); ++p, ++digits, --exponent) {
      m = m * 10 + static_cast<unsigned>(*p - '0');
      significant += m != 0;
    }
  }
  if (digits == 0 || significant > 19)
    return nullptr;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool down = p != end && *p == '-';
    if (p != end && (*p == '+' || *p == '-'))
      ++p;
    int e = 0;
    const char *first = p;
    for (; p != end && is_digit(*p); ++p)
      e = e < 10000 ? e * 10 + (*p - '0') : e;
    if (p == first)
      return nullptr;
    exponent += down ? -e : e;
  }
  if (p != end && !is_scan_space(*p))
    return nullptr;
  if (m == 0)
    *magnitude = 0;
  else if (m <= std::uint64_t{1} << 53 && exponent >= -22 && exponent <= 22)
    *magnitude = exponent < 0 ? static_cast<double>(m) / powers[-exponent]
                              : static_cast<double>(m) * powers[exponent];
  else
    return nullptr;
  return p;
}

const char *scan_plain(const char *p, const char *end, double *value) {
  double d;
  bool negative;
  const char *after = scan_plain(p, end, &d, &negative);
  if (after != nullptr)
    *value = negative ? -d : d;
  return after;
}

// Rounding the correctly rounded double to float rounds correctly too, unless
// the double fell exactly on a midpoint between two floats: every midpoint is
// a double, so a value nearer to it than to d would have been rounded to it.
// Midpoints of normal floats have the 29 bits below float precision 100...0;
// subnormal and overflowing results are left to strtof.
const char *scan_plain(const char *p, const char *end, float *value) {
  double d;
  bool negative;
  const char *after = scan_plain(p, end, &d, &negative);
  if (after == nullptr)
    return nullptr;
  std::uint64_t below = std::bit_cast<std::uint64_t>(d) & ((std::uint64_t{1} << 29) - 1);
  if (d != 0 && (d < 0x1p-126 || d > FLT_MAX || below == std::uint64_t{1} << 28))
    return nullptr;
  float f = static_cast<float>(d);
  *value = negative ? -f : f;
  return after;
}

double strto(const char *s, char **stop, double) { return std::strtod(s, stop); }
float strto(const char *s, char **stop, float) { return std::strtof(s, stop); }

template <typename Real> const char *scan_real(const char *p, const char *end, Real *value) {
  if (const char *after = scan_plain(p, end, value))
    return after;
  RealToken t;
  if (!collect_real(p, end, &t))
    return nullptr;
  if (t.plain && convert_plain(t, value))
    return t.end;
  char small[64];
  std::string big;
  const char *s = terminated(t, small, big);
  char *stop;
  Real v = strto(s, &stop, Real{});
  if (stop == s)
    return nullptr;
  *value = v;
  return t.end;
}

} // namespace

const char *scan_double(const char *p, const char *end, double *value) {
  return scan_real(p, end, value);
}

const char *scan_float(const char *p, const char *end, float *value) {
  return scan_real(p, end, value);
}

const char *scan_whole(const char *p, const char *end, std::int64_t *value) {
  while (p != end && is_scan_space(*p))
    ++p;
  if (p == end)
    return nullptr;
  bool negative = *p == '-';
  if (*p == '+' || *p == '-')
    ++p;
  const std::int64_t limit = std::int64_t{1} << 62;
  std::int64_t v = 0;
  const char *digits = p;
  for (; p != end && is_digit(*p); ++p)
    v = v < limit / 10 ? v * 10 + (*p - '0') : limit;
  if (p == digits)
    return nullptr;
  *value = negative ? -v : v;
  return p;
}
