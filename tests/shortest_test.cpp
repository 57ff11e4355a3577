#include "numscan.h"
#include "shortest.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

// Counts the doubles on which put_shortest and std::to_chars write
// different text, reporting the first few.
int differences(double v) {
  char want[shortest_room], got[shortest_room];
  std::string a(want, std::to_chars(want, want + sizeof want, v).ptr);
  std::string b(got, put_shortest(got, v));
  if (a == b)
    return 0;
  ADD_FAILURE() << "to_chars \"" << a << "\", put_shortest \"" << b << "\"";
  return 1;
}

TEST(Shortest, WritesWhatToCharsWrites) {
  int faults = 0;
  // The edges of each layout: the ties between fixed and scientific, the
  // integers written with zeros, fixed forms of seventeen digits,
  // three-digit exponents, and what is not a plain finite number.
  const double edges[] = {0.0,
                          -0.0,
                          1.0,
                          -1.5,
                          0.1,
                          0.0001,
                          0.001,
                          1e-5,
                          123456.7,
                          4503599627370496.5,
                          0.0012345678901234567,
                          1e15,
                          1e16,
                          100.0,
                          1500.0,
                          1e5,
                          123e5,
                          9007199254740992.0,
                          9007199254740993.0,
                          1e21,
                          1e22,
                          1e23,
                          1.2345678901234567e21,
                          999999999999999.0,
                          5e-324,
                          2.2250738585072014e-308,
                          1.7976931348623157e308,
                          1e100,
                          1e-100,
                          1e99,
                          INFINITY,
                          -INFINITY,
                          NAN,
                          -NAN};
  for (double v : edges)
    faults += differences(v);
  for (int e = -330; e <= 310 && faults < 10; ++e)
    for (int m = 1; m < 1000; m += 7)
      faults +=
          differences(std::strtod((std::to_string(m) + "e" + std::to_string(e)).c_str(), nullptr));
  // Every bit pattern, values of the size grids have, and integers.
  std::mt19937_64 rng(20261221);
  std::uniform_real_distribution<double> height(-1000, 1000);
  for (int n = 0; n < 300000 && faults < 10; ++n) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    faults += differences(v);
    faults += differences(height(rng));
    faults += differences(std::round(height(rng) * 1e6) / 1e6);
    faults += differences(static_cast<double>(static_cast<std::int64_t>(rng() >> (rng() % 64))));
  }
  EXPECT_EQ(faults, 0);
}

// Numbers read from text whose digits the scanner hands on as their shortest
// form: written from those digits, they come out as std::to_chars writes the
// value read. Short decimals of every length up to 17 digits, the point
// anywhere, with and without an exponent.
TEST(Shortest, DigitsKeptFromTheTextAreTheShortest) {
  std::mt19937_64 rng(1221);
  int faults = 0, kept = 0;
  char text[64];
  const int tries = 200000;
  for (int n = 0; n < tries && faults < 10; ++n) {
    std::string digits = std::to_string(rng() % 100000000000000000 >> (rng() % 57));
    int point = static_cast<int>(rng() % (digits.size() + 1));
    int e = static_cast<int>(rng() % 41) - 20;
    std::snprintf(text, sizeof text, n % 2 ? "%s%.*s.%se%d" : "%s%.*s.%s", rng() % 2 ? "-" : "",
                  point, digits.c_str(), digits.c_str() + point, e);
    double v;
    ShortDecimal d;
    if (scan_plain(text, text + std::strlen(text), &v, &d) == nullptr || !d.known)
      continue;
    ++kept;
    char want[shortest_room], got[shortest_room];
    std::string a(want, std::to_chars(want, want + sizeof want, v).ptr);
    std::string b(got, put_decimal(got, v, d.digits, d.exponent));
    if (a != b) {
      ++faults;
      ADD_FAILURE() << text << ": to_chars \"" << a << "\", put_decimal \"" << b << "\"";
    }
  }
  EXPECT_EQ(faults, 0);
  EXPECT_GT(kept, tries / 2); // most of them are short enough to be kept
}

} // namespace
