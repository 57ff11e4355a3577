#include "shortest.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>

namespace {

const char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536"
    "37383940414243444546474849505152535455565758596061626364656667686970717273"
    "7475767778798081828384858687888990919293949596979899";

// The decimal digits of s, at most 20, written to end at *end; returns their
// count.
int put_digits(std::uint64_t s, char *end) {
  char *p = end;
  while (s >= 100) {
    p -= 2;
    std::memcpy(p, digit_pairs + 2 * (s % 100), 2);
    s /= 100;
  }
  if (s >= 10) {
    p -= 2;
    std::memcpy(p, digit_pairs + 2 * s, 2);
  } else {
    *--p = static_cast<char>('0' + s);
  }
  return static_cast<int>(end - p);
}

} // namespace

char *put_shortest(char *out, double v) {
  // nan, which gridsample writes for every point outside, as to_chars
  // writes it, without a call.
  if (std::isnan(v)) {
    if (std::signbit(v))
      *out++ = '-';
    std::memcpy(out, "nan", 3);
    return out + 3;
  }
  if (!std::isfinite(v) || v == 0)
    return std::to_chars(out, out + shortest_room, v).ptr;
  // The shortest digits that read back to v, and of those the nearest to it
  // (fmt's Dragonbox, the digits std::to_chars chooses too).
  auto shortest = fmt::detail::dragonbox::to_decimal(std::fabs(v));
  return put_decimal(out, v, shortest.significand, shortest.exponent);
}

char *put_decimal(char *out, double v, std::uint64_t s, int e) {
  while (s % 10 == 0) {
    s /= 10;
    ++e;
  }
  // The digits end at digits + 24; the zeros after them let blocks of a fixed
  // length be copied from any digit on, which is quicker than the exact one.
  char digits[48] = {};
  const int n = put_digits(s, digits + 24);
  const char *d = digits + 24 - n;
  const int k = n + e; // v = 0.d * 10^k
  const int scientific_exponent = k - 1 < 0 ? 1 - k : k - 1;
  const int fixed_length = k <= 0 ? 2 - k + n : (k < n ? n + 1 : k);
  const int scientific_length = n + (n > 1) + 2 + (scientific_exponent >= 100 ? 3 : 2);
  char *o = out;
  if (v < 0)
    *o++ = '-';
  if (scientific_length < fixed_length) {
    *o++ = d[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, d + 1, 16); // n <= 17
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = k - 1 < 0 ? '-' : '+';
    int x = scientific_exponent;
    if (x >= 100) {
      *o++ = static_cast<char>('0' + x / 100);
      x %= 100;
    }
    std::memcpy(o, digit_pairs + 2 * x, 2);
    return o + 2;
  }
  if (k <= 0) { // 0.000ddd
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<std::size_t>(-k));
    o += -k;
    std::memcpy(o, d, 20);
    return o + n;
  }
  if (k < n) {             // ddd.ddd
    std::memcpy(o, d, 16); // k < n <= 17
    o += k;
    *o++ = '.';
    std::memcpy(o, d + k, 16);
    return o + (n - k);
  }
  // ddd000: below 10^15 the double is that integer exactly. Larger ones are
  // written by std::to_chars, which gives their exact digits in fixed form.
  if (k > 15)
    return std::to_chars(out, out + shortest_room, v).ptr;
  std::memcpy(o, d, 20);
  o += n;
  std::memset(o, '0', static_cast<std::size_t>(k - n));
  return o + (k - n);
}
