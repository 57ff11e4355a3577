#include "fscanf_reader.h"
#include "numscan.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// The C library's verdict on text: did "%lf" (or "%f") convert, what did it
// store (corrected where it rounds a subnormal wrongly), and how many
// characters did it consume.
template <typename Real> struct Verdict {
  bool ok = false;
  Real value{};
  int consumed = 0;
};

const char *scan(const char *p, const char *end, double *v) { return scan_double(p, end, v); }
const char *scan(const char *p, const char *end, float *v) { return scan_float(p, end, v); }

// format is "%lf%n" or "%f%n", to match Real.
template <typename Real> Verdict<Real> libc(const std::string &text, const char *format) {
  Verdict<Real> v;
  v.ok = std::sscanf(text.c_str(), format, &v.value, &v.consumed) == 1;
  if (v.ok) {
    const char *token = text.c_str();
    while (is_scan_space(*token))
      ++token;
    v.value = correctly_rounded(token, text.c_str() + v.consumed, v.value);
  }
  return v;
}

template <typename Real> Verdict<Real> ours(const std::string &text) {
  Verdict<Real> v;
  const char *end = scan(text.data(), text.data() + text.size(), &v.value);
  v.ok = end != nullptr;
  v.consumed = v.ok ? static_cast<int>(end - text.data()) : 0;
  return v;
}

// The same text as a stream that brings in one character at a time, which
// the scan reads with its collecting path, whatever the number.
struct Trickle {
  ScanText text;
  const char *last;
};

bool one_more(ScanText *t) {
  const char *last = static_cast<Trickle *>(t->owner)->last;
  if (t->end == last)
    return false;
  ++t->end;
  return true;
}

template <typename Real> Verdict<Real> streamed(const std::string &text) {
  Trickle in{{text.data(), text.data(), one_more, 0, nullptr}, text.data() + text.size()};
  in.text.owner = &in;
  Verdict<Real> v;
  if constexpr (sizeof(Real) == sizeof(double))
    v.ok = scan_double(&in.text, &v.value);
  else
    v.ok = scan_float(&in.text, &v.value);
  v.consumed = v.ok ? static_cast<int>(in.text.p - text.data()) : 0;
  return v;
}

template <typename Real> bool same(const Verdict<Real> &a, const Verdict<Real> &b) {
  return a.ok == b.ok && (!a.ok || (a.consumed == b.consumed &&
                                    std::memcmp(&a.value, &b.value, sizeof a.value) == 0));
}

template <typename Real> int disagreements(const std::string &text, const char *format) {
  Verdict<Real> want = libc<Real>(text, format);
  if (same(ours<Real>(text), want) && same(streamed<Real>(text), want))
    return 0;
  ADD_FAILURE() << format << " differs on \"" << text << "\": libc " << want.value;
  return 1;
}

// Compares both precisions on text; returns the number of disagreements.
int compare(const std::string &text) {
  return disagreements<double>(text, "%lf%n") + disagreements<float>(text, "%f%n");
}

TEST(NumScan, AgreesWithScanfOnTrickyTokens) {
  const char *tokens[] = {
      "0",
      "-0",
      "+0",
      "1",
      "+1",
      "-1",
      "1.",
      ".5",
      "-.5",
      "+.5",
      ".",
      "-.",
      "+",
      "-",
      "",
      "   ",
      " \t\n\v\f\r7",
      "1e5",
      "1E5",
      "1e+5",
      "1e-5",
      "1e",
      "1e+",
      "1e-",
      "1ex",
      "1e+x",
      "e5",
      ".e5",
      "1.5.5",
      "1e5e5",
      "1e5.5",
      "1..2",
      "--1",
      "+-1",
      "-+1",
      "00012",
      "1,5",
      "1_0",
      "0x",
      "0X",
      "0x1",
      "0x1p",
      "0x1p+",
      "0x1p3",
      "0x1P-3",
      "0x.8",
      "0x.p1",
      "0x1.8p1",
      "0xg",
      "0x1e",
      "0x1e+1",
      "0x1pe",
      "-0x1p-1074",
      "0x1p-1075",
      "0x1p-150",
      "0x1.fffffep127",
      "0x1.ffffffp127",
      "nan",
      "NaN",
      "-nan",
      "+nan",
      "nan(1)",
      "nan()",
      "na",
      "nax",
      "n",
      "inf",
      "INF",
      "-inf",
      "infinity",
      "INFINITY",
      "infinit",
      "infin",
      "infi",
      "infx",
      "infinityx",
      "in",
      "i",
      "1e400",
      "-1e400",
      "1e-400",
      "-1e-400",
      "4.9e-324",
      "2.4e-324",
      "2.5e-324",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "1.7976931348623157e308",
      "3.4028235e38",
      "3.4028236e38",
      "1.4e-45",
      "7e-46",
      "7.1e-46",
      "1.00000005960464477539062",
      "1.000000059604644775390625",
      "1.0000000596046447753906250001",
      "9007199254740993",
      "9007199254740993.0000000001",
      "2.2250738585072011e-308",
      "2.2250738585072012e-308",
      "0.000000000000000000000000000001e30",
      "123456789012345678901234567890",
      // Mantissas of 20 digits and more around multiples of 2^64, where a
      // 64-bit accumulator wraps.
      "18446744073709551616",
      "18446744073709551617",
      "1844674407370955161.6",
      "36893488147419103232",
      "1.8446744073709551617e19",
      "99999999999999999999",
      "0.00000000000000000018446744073709551616",
      // 17 to 19 digits whose rounding carries into the next power of two.
      "1.99999999999999999",
      "0.99999999999999999",
      "-9007199254740991.5",
      "9007199254740991.5",
      // Right for "%f" only when parsed straight to float, not through a double.
      "0x1.0000010000000000001p0",
      "1.0000000596046447753906250001e",
      "1.0000000596046447753906250001e+",
      "1e-99999999999999999999",
      "1e99999999999999999999",
      "0e99999999999",
      "12 34",
      "5\n",
      "7abc",
      "\x80\x31", // a byte above ASCII, then "1"
      "1\x80",
      "\xff",
  };
  int faults = 0;
  for (const char *t : tokens)
    faults += compare(t);
  faults += compare("1" + std::string(5000, '0') + "e-5000");
  faults += compare("0." + std::string(400, '0') + "1e400");
  // More digits than are kept: a nonzero digit dropped, then zeros, must
  // still round up. The sign sends the first to the slow path.
  for (const char *sign : {"+", ""})
    faults += compare(sign + std::string("9007199254740993.") + std::string(784, '0') + "10");
  EXPECT_EQ(faults, 0);
}

// Long runs of zeros before an exponent of many digits: the exponent must be
// read whole however far the zeros move it, 0.(n zeros)1e(n + 1) being 1.
TEST(NumScan, AgreesWithScanfOnZeroRunsBeforeLongExponents) {
  int faults = 0;
  for (std::size_t zeros : {9999, 99999, 999999})
    for (const char *exponent : {"999999", "100000", "1000000", "1000000000000000000"})
      for (const char *sign : {"", "-"})
        for (const char *exponent_sign : {"", "-"}) {
          std::string text =
              std::string(sign) + "0." + std::string(zeros, '0') + "1e" + exponent_sign + exponent;
          faults += compare(text);
        }
  EXPECT_EQ(faults, 0);
}

// The exact decimal of m * 2^-k, written out in full: m * 5^k, with the point
// k digits from its right.
std::string exact_binary_fraction(std::uint64_t m, int k) {
  std::string digits = std::to_string(m); // most significant first
  for (int i = 0; i < k; ++i) {
    int carry = 0;
    for (auto d = digits.rbegin(); d != digits.rend(); ++d) {
      int v = (*d - '0') * 5 + carry;
      *d = static_cast<char>('0' + v % 10);
      carry = v / 10;
    }
    if (carry != 0)
      digits.insert(digits.begin(), static_cast<char>('0' + carry));
  }
  if (digits.size() <= static_cast<std::size_t>(k))
    digits.insert(0, static_cast<std::size_t>(k) + 1 - digits.size(), '0');
  std::size_t point = digits.size() - static_cast<std::size_t>(k);
  return digits.substr(0, point) + "." + digits.substr(point);
}

// Subnormal values written out exactly, three quarters of a unit above a
// representable one: they round up. The C library here rounds some of them
// down (the first float and the first double below); the reference is then
// the correctly rounded value, which the scanner must give.
TEST(NumScan, RoundsSubnormalsCorrectly) {
  struct Case {
    std::uint64_t m; // the value is m * 2^-k
    int k;
  } cases[] = {
      {20560003, 151},           // 5140000.75 * 2^-149, a float
      {3, 151},                  // 0.75 * 2^-149, the least float
      {33554431, 151},           // 8388607.75 * 2^-149, rounds up to the least normal
      {14547516439058371, 1076}, // 3636879109764592.75 * 2^-1074, a double
      {7, 1076},                 // 1.75 * 2^-1074
  };
  int faults = 0;
  for (const Case &c : cases)
    for (const char *sign : {"", "-", "+"})
      faults += compare(sign + exact_binary_fraction(c.m, c.k));
  EXPECT_EQ(faults, 0);
}

// Decimal strings close to the halfway points between neighbouring floats and
// doubles, where a parser that rounds twice, or too early, goes wrong.
TEST(NumScan, AgreesWithScanfNearRoundingBoundaries) {
  std::mt19937_64 rng(20261220);
  int faults = 0;
  char text[128];
  for (int n = 0; n < 20000 && faults < 10; ++n) {
    std::uint32_t bits = static_cast<std::uint32_t>(rng()) & 0x7f7fffffu;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    double mid = (static_cast<double>(f) + std::nextafter(f, INFINITY)) / 2;
    std::snprintf(text, sizeof text, "%.*e", static_cast<int>(rng() % 30 + 8), mid);
    faults += compare(text);
    std::uint64_t dbits = rng() & 0x7fefffffffffffffu;
    double d;
    std::memcpy(&d, &dbits, sizeof d);
    std::snprintf(text, sizeof text, "%.*e", static_cast<int>(rng() % 10 + 15), d);
    faults += compare(text);
  }
  EXPECT_EQ(faults, 0);
}

// Decimals of up to 19 digits and moderate size, which are converted without
// the C library: float midpoints written to 9 to 19 digits, and doubles a few
// units from a float midpoint written to 19, where rounding to double and
// then to float can land on the wrong float; doubles written to
// 17 digits and double midpoints to 19, where a product of too few bits
// cannot tell which way to round; and integers of up to 20 digits with a
// point anywhere, around 2^53, 2^64 and 10^22, where each way of converting
// stops being exact.
TEST(NumScan, AgreesWithScanfOnShortDecimals) {
  std::mt19937_64 rng(20261221);
  int faults = 0;
  char text[128];
  for (int n = 0; n < 100000 && faults < 10; ++n) {
    float f = std::ldexp(static_cast<float>(rng() % (1u << 24)) + (1u << 24),
                         static_cast<int>(rng() % 60) - 54);
    double mid = (static_cast<double>(f) + std::nextafter(f, INFINITY)) / 2;
    std::snprintf(text, sizeof text, "%.*e", static_cast<int>(rng() % 11 + 8), mid);
    faults += compare(text);
    double near = mid;
    for (int k = static_cast<int>(rng() % 9) - 4; k != 0; k += k < 0 ? 1 : -1)
      near = std::nextafter(near, k < 0 ? 0.0 : INFINITY);
    std::snprintf(text, sizeof text, "%.18e", near);
    faults += compare(text);
    double d = std::ldexp(1.0 + static_cast<double>(rng() >> 12) / 0x1p52,
                          static_cast<int>(rng() % 120) - 60);
    std::snprintf(text, sizeof text, "%.17g", d);
    faults += compare(text);
    long double between = (static_cast<long double>(d) + std::nextafter(d, INFINITY)) / 2;
    std::snprintf(text, sizeof text, "%.18Le", between);
    faults += compare(text);
    std::string digits = std::to_string(rng() >> (rng() % 64));
    int point = static_cast<int>(rng() % (digits.size() + 1));
    std::snprintf(text, sizeof text, "%s%.*s.%se%d", rng() % 2 ? "-" : "", point, digits.c_str(),
                  digits.c_str() + point, static_cast<int>(rng() % 61) - 30);
    faults += compare(text);
  }
  for (const char *t : {"9007199254740992", "9007199254740993", "9007199254740992e22",
                        "9007199254740993e-22", "1e22", "1e23", "1e-22", "1e-23", "-0.000",
                        "0.0000000000000000000000001e25", "00000000000000000000001.5"})
    faults += compare(t);
  EXPECT_EQ(faults, 0);
}

// Random strings over the characters that matter to a real's grammar.
TEST(NumScan, AgreesWithScanfOnRandomText) {
  const char alphabet[] = "0123456789.eE+-xXpPaAnNiIfFtTyY( )\n";
  std::mt19937 rng(7);
  int faults = 0;
  for (int n = 0; n < 200000 && faults < 10; ++n) {
    std::string text;
    for (int len = static_cast<int>(rng() % 12); len > 0; --len)
      text.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    faults += compare(text);
  }
  EXPECT_EQ(faults, 0);
}

TEST(NumScan, WholeNumbersAsPercentD) {
  struct Case {
    const char *text;
    bool ok;
    std::int64_t value;
    int consumed;
  } cases[] = {
      {"  42 ", true, 42, 4},
      {"-7x", true, -7, 2},
      {"+3", true, 3, 2},
      {"007", true, 7, 3},
      {"2147483648", true, 2147483648, 10},
      {"-99999999999999999999999", true, -(std::int64_t{1} << 62), 24},
      {"", false, 0, 0},
      {"-", false, 0, 0},
      {"+ 1", false, 0, 0},
      {"x1", false, 0, 0},
      {"1.5", true, 1, 1},
  };
  for (const Case &c : cases) {
    std::int64_t v = 0;
    const char *end = scan_whole(c.text, c.text + std::strlen(c.text), &v);
    EXPECT_EQ(end != nullptr, c.ok) << c.text;
    if (end != nullptr) {
      EXPECT_EQ(v, c.value) << c.text;
      EXPECT_EQ(end - c.text, c.consumed) << c.text;
    }
  }
}

} // namespace
