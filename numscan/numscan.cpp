#include "numscan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
//    collected text is consumed. The value is the correctly rounded one,
//    which this system's strtod and strtof miss for some decimals just below
//    the least normal number: a decimal is converted with std::from_chars,
//    and only one beyond the range (infinite or zero) with strtod.
//
// A collected number can be any length, so it is not kept as it stands but
// reduced on the way to a short one of the same rounding: its first
// significant digits, one more nonzero digit standing for any nonzero digit
// dropped after them, and an exponent that accounts for the point and the
// dropped digits. Every midpoint between two neighbouring doubles has at most
// 767 significant decimal digits (14 hexadecimal ones), so keeping more than
// that leaves no midpoint between the reduced value and the true one, and
// strtod rounds both alike.
//
// Plain decimals held in memory, the usual case, are parsed in the header
// into a ParsedDecimal. A collected decimal becomes one too, and both go
// through the same conversion (convert_decimal, with nearest_real below);
// only what that cannot decide is written out as above and converted with
// std::from_chars, which rounds the same way, or with strtod.

namespace {

using u128 = unsigned __int128;

// 5^q for q from -27 to 27 as a 128-bit mantissa: its first 128 bits, the
// leading one in the top bit. For q >= 0 that is 5^q exactly, shifted up;
// for q < 0 it is floor(2^b / 5^-q) + 1, with b the bit length of 5^-q plus
// 127, a little above the true value.
struct Mantissa128 {
  std::uint64_t high, low;
};
constexpr int least_power = -27, greatest_power = 27;

constexpr Mantissa128 power_of_five(int q) {
  std::uint64_t five = 1;
  for (int k = 0; k < (q < 0 ? -q : q); ++k)
    five *= 5; // 5^27 < 2^63
  if (q >= 0) {
    u128 m = five;
    while ((m >> 127) == 0)
      m <<= 1;
    return {static_cast<std::uint64_t>(m >> 64), static_cast<std::uint64_t>(m)};
  }
  int z = 0;
  while ((std::uint64_t{1} << z) < five)
    ++z;
  // 2^(z + 127) / five, one 64-bit limb at a time from the top: the limbs of
  // the dividend are 2^(z - 1) and two zeros.
  u128 remainder = 0, quotient = 0;
  const std::uint64_t limbs[3] = {std::uint64_t{1} << (z - 1), 0, 0};
  for (std::uint64_t limb : limbs) {
    u128 part = (remainder << 64) | limb;
    quotient = (quotient << 64) | static_cast<std::uint64_t>(part / five);
    remainder = part % five;
  }
  quotient += 1;
  return {static_cast<std::uint64_t>(quotient >> 64), static_cast<std::uint64_t>(quotient)};
}

struct PowersOfFive {
  Mantissa128 m[greatest_power - least_power + 1];
};
constexpr PowersOfFive make_powers_of_five() {
  PowersOfFive t{};
  for (int q = least_power; q <= greatest_power; ++q)
    t.m[q - least_power] = power_of_five(q);
  return t;
}
constexpr PowersOfFive powers_of_five = make_powers_of_five();

bool is_digit(int c) { return static_cast<unsigned>(c - '0') < 10u; }
bool is_hex_digit(int c) { return is_digit(c) || static_cast<unsigned>((c | 0x20) - 'a') < 6u; }
int lower(int c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; }

// The next character, or -1 at the end of the text.
int peek(ScanText *t) {
  if (t->p == t->end && (t->more == nullptr || !t->more(t)))
    return -1;
  return static_cast<unsigned char>(*t->p);
}

int skip_space(ScanText *t) {
  int c;
  while ((c = peek(t)) >= 0 && is_scan_space(c)) {
    t->newlines += c == '\n';
    ++t->p;
  }
  return c;
}

// Takes the letters of word (lower case) in any case; false on a mismatch or
// at the end of the text.
bool take_word(ScanText *t, const char *word) {
  for (; *word != '\0'; ++word, ++t->p) {
    int c = peek(t);
    if (c < 0 || lower(c) != *word)
      return false;
  }
  return true;
}

constexpr int kept_decimal = 800, kept_hex = 40;

// The digits of a number's body, reduced as the comment at the top says.
struct Mantissa {
  char digits[kept_decimal + 2];
  int kept = 0;
  int limit;           // significant digits kept
  int step;            // exponent units per digit: 1 for decimal, 4 (bits) for hex
  bool sticky = false; // a nonzero digit was dropped
  std::int64_t scale = 0;
};

void add_digit(Mantissa *m, int c, bool fraction) {
  if (m->kept == 0 && c == '0') { // a leading zero only moves the point
    m->scale -= fraction ? m->step : 0;
  } else if (m->kept < m->limit) {
    m->digits[m->kept++] = static_cast<char>(c);
    m->scale -= fraction ? m->step : 0;
  } else {
    m->sticky |= c != '0';
    m->scale += fraction ? 0 : m->step;
  }
}

double strto(const char *s, double) { return std::strtod(s, nullptr); }
float strto(const char *s, float) { return std::strtof(s, nullptr); }

// The decimal [s, end), the reduced form built below, correctly rounded.
template <typename Real> Real decimal_value(const char *s, const char *end) {
  Real v;
  if (std::from_chars(s, end, v).ec == std::errc())
    return v;
  return strto(s, Real{}); // beyond the range: infinity or zero, with its sign
}

template <typename Real> bool collect_real(ScanText *t, Real *value) {
  int c = skip_space(t);
  if (c < 0)
    return false;
  char out[kept_decimal + 48];
  int n = 0;
  if (c == '+' || c == '-') {
    if (c == '-')
      out[n++] = '-';
    ++t->p;
    if ((c = peek(t)) < 0)
      return false;
  }

  int first = lower(c);
  if (first == 'n' || first == 'i') {
    if (!take_word(t, first == 'n' ? "nan" : "inf"))
      return false;
    if (first == 'i' && (c = peek(t)) >= 0 && lower(c) == 'i' && !take_word(t, "inity"))
      return false;
    std::snprintf(out + n, sizeof out - n, "%s", first == 'n' ? "nan" : "inf");
    *value = strto(out, Real{});
    return true;
  }

  bool hex = false, got_digit = false, got_dot = false, got_e = false, exp_digit = false;
  bool exp_negative = false, collected = false;
  int exp_char = 'e', last = 0;
  std::int64_t exponent = 0;
  Mantissa m;
  m.limit = kept_decimal;
  m.step = 1;
  if (c == '0') {
    ++t->p;
    collected = true;
    c = peek(t);
    if (c >= 0 && lower(c) == 'x') {
      hex = true;
      collected = false; // something must follow "0x"
      exp_char = 'p';
      m.limit = kept_hex;
      m.step = 4;
      ++t->p;
      c = peek(t);
    } else {
      got_digit = true;
    }
  }
  for (; c >= 0; ++t->p, c = peek(t)) {
    if (is_digit(c) && got_e) {
      exponent = exponent < 1000000000000 ? exponent * 10 + (c - '0') : exponent;
      exp_digit = true;
    } else if (is_digit(c) || (hex && !got_e && is_hex_digit(c))) {
      add_digit(&m, c, got_dot);
      got_digit = true;
    } else if (got_e && last == exp_char && (c == '+' || c == '-')) {
      exp_negative = c == '-';
    } else if (got_digit && !got_e && lower(c) == exp_char) {
      got_e = got_dot = true;
    } else if (!got_dot && c == '.') {
      got_dot = true;
    } else {
      break;
    }
    last = lower(c);
    collected = true;
  }
  if (!collected)
    return false;
  if (!got_digit && !hex)
    return false; // "." or "-.": strtod uses nothing

  std::int64_t e = m.scale + (exp_digit ? (exp_negative ? -exponent : exponent) : 0);
  if (!hex && !m.sticky) {
    // The decimal as the in-memory scan parses it, for the same conversion.
    ParsedDecimal d{t->p, n > 0, 0, m.kept, e};
    for (int i = 0; i < m.kept && i < 19; ++i)
      d.w = d.w * 10 + static_cast<unsigned>(m.digits[i] - '0');
    if (convert_decimal(d, value))
      return true;
  }
  if (hex)
    n += std::snprintf(out + n, sizeof out - n, "0x");
  if (m.kept == 0)
    out[n++] = '0';
  for (int i = 0; i < m.kept; ++i)
    out[n++] = m.digits[i];
  if (m.sticky) {
    out[n++] = '1';
    e -= m.step;
  }
  // Far beyond any exponent that gives a finite nonzero result.
  e = e < -100000000 ? -100000000 : e > 100000000 ? 100000000 : e;
  n += std::snprintf(out + n, sizeof out - n, "%c%lld", hex ? 'p' : 'e', static_cast<long long>(e));
  *value = hex ? strto(out, Real{}) : decimal_value<Real>(out, out + n);
  return true;
}

} // namespace

bool scan_double(ScanText *text, double *value) { return collect_real(text, value); }
bool scan_float(ScanText *text, float *value) { return collect_real(text, value); }

bool scan_whole(ScanText *t, std::int64_t *value) {
  int c = skip_space(t);
  if (c < 0)
    return false;
  bool negative = c == '-';
  if (c == '+' || c == '-') {
    ++t->p;
    c = peek(t);
  }
  const std::int64_t limit = std::int64_t{1} << 62;
  std::int64_t v = 0;
  bool any = false;
  for (; c >= 0 && is_digit(c); ++t->p, c = peek(t), any = true)
    v = v < limit / 10 ? v * 10 + (c - '0') : limit;
  if (!any)
    return false;
  *value = negative ? -v : v;
  return true;
}

const char *scan_double_slowly(const char *p, const char *end, double *value) {
  ScanText t{p, end, nullptr, 0};
  return collect_real(&t, value) ? t.p : nullptr;
}

const char *scan_float_slowly(const char *p, const char *end, float *value) {
  ScanText t{p, end, nullptr, 0};
  return collect_real(&t, value) ? t.p : nullptr;
}

const char *scan_whole(const char *p, const char *end, std::int64_t *value) {
  ScanText t{p, end, nullptr, 0};
  return scan_whole(&t, value) ? t.p : nullptr;
}

// w * 10^q rounded to the nearest Real by one 64 x 128-bit product (the
// method of Eisel and Lemire): the product's top bits hold the mantissa and
// the bits below it tell which way to round. For a w of up to 19 digits and
// these q, the truncated product is close enough to decide every case but
// an exact tie, which is checked for; the test that would need a wider
// product still falls back, to be safe.
template <typename Real> bool nearest_real(std::uint64_t w, std::int64_t q, Real *value) {
  constexpr int mantissa_bits = sizeof(Real) == 8 ? 52 : 23;
  constexpr int exponent_bias = sizeof(Real) == 8 ? 1023 : 127;
  constexpr int infinite_exponent = sizeof(Real) == 8 ? 0x7ff : 0xff;
  constexpr int shift = 64 - mantissa_bits - 3;
  constexpr std::uint64_t below_mantissa = ~std::uint64_t{0} >> (mantissa_bits + 3);
  constexpr int tie_from = sizeof(Real) == 8 ? -4 : -17, tie_to = sizeof(Real) == 8 ? 23 : 10;
  if (w == 0 || q < least_power || q > greatest_power)
    return false;
  const int lz = __builtin_clzll(w);
  w <<= lz;
  const Mantissa128 &five = powers_of_five.m[q - least_power];
  u128 first = static_cast<u128>(w) * five.high;
  std::uint64_t high = static_cast<std::uint64_t>(first >> 64),
                low = static_cast<std::uint64_t>(first);
  if ((high & below_mantissa) == below_mantissa) {
    std::uint64_t more = static_cast<std::uint64_t>((static_cast<u128>(w) * five.low) >> 64);
    low += more;
    high += low < more;
    if ((high & below_mantissa) == below_mantissa && low == ~std::uint64_t{0})
      return false;
  }
  const int upper = static_cast<int>(high >> 63);
  std::uint64_t mantissa = high >> (upper + shift);
  // floor(q * log2(10)) + 63, the power of two of the product's top bit.
  int exponent = static_cast<int>(((217706 * q) >> 16) + 63) + upper - lz + exponent_bias;
  // Exactly halfway between two Reals: round to the even one.
  if (low <= 1 && q >= tie_from && q <= tie_to && (mantissa & 3) == 1 &&
      (mantissa << (upper + shift)) == high)
    mantissa &= ~std::uint64_t{1};
  mantissa += mantissa & 1;
  mantissa >>= 1;
  if (mantissa >= (std::uint64_t{2} << mantissa_bits)) {
    mantissa = std::uint64_t{1} << mantissa_bits;
    ++exponent;
  }
  if (exponent <= 0 || exponent >= infinite_exponent)
    return false; // beyond a float's range: the slow path says what strtof gives
  mantissa &= ~(std::uint64_t{1} << mantissa_bits);
  if constexpr (sizeof(Real) == 8) {
    std::uint64_t bits = mantissa | static_cast<std::uint64_t>(exponent) << mantissa_bits;
    std::memcpy(value, &bits, sizeof bits);
  } else {
    std::uint32_t bits = static_cast<std::uint32_t>(mantissa | static_cast<std::uint64_t>(exponent)
                                                                   << mantissa_bits);
    std::memcpy(value, &bits, sizeof bits);
  }
  return true;
}

template bool nearest_real<double>(std::uint64_t, std::int64_t, double *);
template bool nearest_real<float>(std::uint64_t, std::int64_t, float *);
