// The plain C-library reader: fscanf with "%d%d" for the header and "%lf" or
// "%f" for every number. It is the benchmark's baseline and the tests'
// reference for what the readers must store.
#pragma once

#include "gridfile.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

struct ScanfGrid {
  int nx = 0, ny = 0;
  std::vector<GridNode> nodes; // the complete records read, in file order
};

struct ScanfPair {
  int nx = 0, ny = 0;
  std::vector<SurfaceNode> a, b;
};

// Read the header, then records until n_x * n_y are read or one cannot be
// read whole. Return false when the header is not two numbers; a header below
// 1 x 1 reads no records.
//
// Given the file's text as well, they read one number at a time, noting
// where each one's text lies, and hand every value through correctly_rounded:
// the reference the tests hold the readers to.
bool scanf_read_grid(FILE *f, ScanfGrid *g, const std::string *text = nullptr);
bool scanf_read_pair(FILE *f, ScanfPair *g, const std::string *text = nullptr);

// What the C library gave, v, for the number written in [token, end), where
// that is the correctly rounded value; where v is subnormal or zero and the
// token a decimal, the correctly rounded value as std::from_chars gives it.
// This system's strtod and strtof round some values that lie just below the
// least normal number, written out in full, down where they should round up.
template <typename Real> Real correctly_rounded(const char *token, const char *end, Real v) {
  if (!(std::fabs(v) < std::numeric_limits<Real>::min()))
    return v;
  bool negative = token != end && *token == '-';
  if (token != end && (*token == '-' || *token == '+'))
    ++token;
  if (end - token >= 2 && token[0] == '0' && (token[1] | 0x20) == 'x')
    return v;
  Real r;
  if (std::from_chars(token, end, r).ec != std::errc())
    return v; // it rounds to zero
  return negative ? -r : r;
}
