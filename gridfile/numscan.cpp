#include "numscan.h"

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
// Plain decimal tokens, the usual case, are converted with std::from_chars,
// which rounds the same way; everything else goes through strtod itself.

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

double strto(const char *s, char **stop, double) { return std::strtod(s, stop); }
float strto(const char *s, char **stop, float) { return std::strtof(s, stop); }

template <typename Real> const char *scan_real(const char *p, const char *end, Real *value) {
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
