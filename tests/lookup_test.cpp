#include "gridfile.h"
#include "lookup.h"
#include "support.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

// A grid given by the x of its columns, the y of its rows and a formula for
// z, all its nodes read.
struct TestGrid {
  std::vector<GridNode> nodes;
  std::int32_t nx, ny;
  GridView view() const { return nodes_view(nodes.data(), nx, ny, nodes.size()); }
};

TestGrid make_grid(const std::vector<double> &xs, const std::vector<double> &ys,
                   double (*z)(double, double)) {
  TestGrid g{{}, static_cast<std::int32_t>(xs.size()), static_cast<std::int32_t>(ys.size())};
  for (std::size_t r = 0; r < ys.size(); ++r)
    for (std::size_t c = 0; c < xs.size(); ++c)
      g.nodes.emplace_back(xs[c], ys[r], z(xs[c], ys[r]));
  return g;
}

double x_plus_10y(double x, double y) { return x + 10 * y; }
double x_times_y(double x, double y) { return x * y; }
double x_plus_y(double x, double y) { return x + y; }
double x_plus_10y_plus_eighth(double x, double y) { return x + 10 * y + 0.125; }

const std::vector<double> x4{0, 1, 2, 3}, y5{0, 1, 2, 3, 4};
const double nan = std::numeric_limits<double>::quiet_NaN();

struct LookupCase {
  const char *what;
  std::vector<double> xs, ys;
  double (*z)(double, double);
  double x, y;
  double expected; // compared bit for bit: +0.0 is not -0.0
};

void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.what; }

const LookupCase cases[] = {
    {"inside the grid", x4, y5, x_plus_10y, 2, 3.5, 37},
    {"on the last row", x4, y5, x_plus_10y, 2, 4, 42},
    {"beyond the last row, within a step", x4, y5, x_plus_10y, 2, 4.75, 49.5},
    {"a full step beyond the last row", x4, y5, x_plus_10y, 2, 5, 0.0},
    {"on the last column of a grid that is not square", {0, 1, 2}, y5, x_plus_10y, 2, 3.5, 37},
    {"last column, product surface", {0, 1, 2}, {2, 3, 4}, x_times_y, 2, 3.5, 7},
    {"extrapolated in the last cell", {0, 0.8, 1.6}, {3, 4}, x_plus_y, 2, 3.5, 5.5},
    {"a full step beyond the last column", {0, 1}, y5, x_plus_10y, 2, 3.5, 0.0},
    {"before the first column", {0, 1}, y5, x_plus_10y, -0.5, 3.5, 0.0},
    {"before the first row", x4, {4, 5, 6}, x_plus_10y, 2, 3.5, 0.0},
    {"zero step along x", {1, 1, 2, 3}, y5, x_plus_10y, 2, 3.5, 0.0},
    {"zero step along x, point on the first column", {1, 1, 2, 3}, y5, x_plus_10y, 1, 3.5, 0.0},
    {"x decreasing along the rows", {3, 2, 1, 0}, y5, x_plus_10y, 2, 3.5, 37},
    {"on node (0, 0)", x4, y5, x_plus_10y_plus_eighth, 0, 0, 0.125},
    {"NaN query point", x4, y5, x_plus_10y, nan, 3.5, 0.0},
    {"index beyond 32 bits", x4, y5, x_plus_10y, 2, 1e300, 0.0},
    {"index below -2^31", x4, y5, x_plus_10y, -1e12, 3.5, 0.0},
    {"one column only", {0}, y5, x_plus_10y, 0, 3.5, 0.0},
    {"one row only", x4, {0}, x_plus_10y, 2, 0, 0.0},
};

class Lookup : public testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, GivesTheExactValue) {
  const LookupCase &c = GetParam();
  const TestGrid g = make_grid(c.xs, c.ys, c.z);
  double got = interpolate_at(g.view(), c.x, c.y);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(c.expected))
      << c.what << ": got " << got << ", expected " << c.expected;
}

INSTANTIATE_TEST_SUITE_P(Cases, Lookup, testing::ValuesIn(cases),
                         [](const auto &info) { return case_name(info.param.what); });

// With steps that are not exact in binary every operation rounds, so any
// fused multiply-add, reassociation or reciprocal shows in the last bits. The
// expected value is worked out one rounded operation at a time.
TEST(LookupRounding, EachOperationRoundsInTheWrittenOrder) {
  const std::vector<double> xs{0.1, 0.4, 0.7, 1.0}, ys{0.3, 1.4, 2.5, 3.6, 4.7};
  auto z = [](double x, double y) { return x * 3.3 + y / 7.0; };
  const TestGrid g = make_grid(xs, ys, z);
  // Each shows a different fault: in the cell of columns 2 and 3, rows 3
  // and 4, (0.77, 3.71) the first term reordered, (0.96, 3.62) the second,
  // (0.72, 4.16) the third and fourth; in the first cell, (0.1, 0.31) a
  // division by hx * hy in place of the two.
  const struct {
    double x, y;
    std::size_t i, j; // the cell
  } points[] = {{0.77, 3.71, 2, 3}, {0.96, 3.62, 2, 3}, {0.72, 4.16, 2, 3}, {0.1, 0.31, 0, 0}};
  for (const auto &point : points) {
    const double x = point.x, y = point.y;
    const std::size_t i = point.i, j = point.j;
    volatile double hx = xs[1] - xs[0], hy = ys[1] - ys[0];
    volatile double x0 = xs[i], y0 = ys[j];
    volatile double wx1 = x0 + hx, wy1 = y0 + hy;
    wx1 = wx1 - x;
    wy1 = wy1 - y;
    volatile double wx2 = x - x0, wy2 = y - y0;
    auto term = [&](double wx, double zc, double wy) {
      volatile double t = wx * zc;
      t = t * wy;
      t = t / hx;
      t = t / hy;
      return static_cast<double>(t);
    };
    volatile double sum = term(wx1, z(xs[i], ys[j]), wy1);
    sum = sum + term(wx2, z(xs[i + 1], ys[j]), wy1);
    sum = sum + term(wx1, z(xs[i], ys[j + 1]), wy2);
    sum = sum + term(wx2, z(xs[i + 1], ys[j + 1]), wy2);

    double got = interpolate_at(g.view(), x, y);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(double{sum}))
        << "at (" << x << ", " << y << ")";
  }
}

// On a large grid the check runs in parts; the node named is the first off
// the grid in file order, whichever part finds it, the last row's included
// where no count of parts divides the rows.
TEST(Regularity, NamesTheFirstNodeOffTheGrid) {
  struct Case {
    std::size_t columns, rows;
    std::vector<std::size_t> off; // nodes moved by a tenth of a step in y
    const char *said;             // null: nothing is said
  } cases[] = {
      {1024, 1100, {}, nullptr},
      {1024,
       1100,
       {1000 * 1024 + 3, 700 * 1024 + 5, 900 * 1024},
       "node (5, 700) at x = 2.5, y = 177.025"},
      {1024, 1100, {1099 * 1024 + 1023}, "node (1023, 1099) at x = 511.5, y = 276.775"},
      {1247, 841, {840 * 1247 + 7}, "node (7, 840) at x = 3.5, y = 212.025"},
  };
  for (const Case &c : cases) {
    std::vector<double> xs(c.columns), ys(c.rows);
    for (std::size_t i = 0; i < xs.size(); ++i)
      xs[i] = 0.5 * static_cast<double>(i);
    for (std::size_t i = 0; i < ys.size(); ++i)
      ys[i] = 2.0 + 0.25 * static_cast<double>(i);
    TestGrid g = make_grid(xs, ys, [](double, double) { return 1.0; });
    for (std::size_t k : c.off)
      g.nodes[k].y += 0.025;
    const std::string said = irregularity(g.view(), "0");
    if (c.said == nullptr) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
      EXPECT_NE(said.find("is off the regular grid"), std::string::npos) << said;
    }
  }
}

// Between the first and the last node gridsample answers as gridprobe does,
// beyond them it answers nothing: the bounds are the nodes' own coordinates,
// also where the first step taken n - 1 times overshoots or falls short of
// the last node, as rounded coordinates make it do, in either direction.
TEST(WithinNodes, TheFirstAndLastNodesBoundTheGrid) {
  std::vector<double> rounded(403); // the first step 0.007908361 overshoots
  for (std::size_t c = 0; c < rounded.size(); ++c) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9f", 30.31859454455258 + c * 0.007908361176241581);
    rounded[c] = std::strtod(text, nullptr);
  }
  struct Case {
    const char *what;
    std::vector<double> xs, ys;
  } cases[] = {
      {"rounded to 9 decimals", rounded, {0, 1}},
      {"x overshoots, y falls short", {0, 1, 2, 3.0001}, {0, 0.5, 0.9999}},
      {"both decreasing, both short", {3.0001, 2, 1, 0}, {4, 3, 2.0002}},
      {"y decreasing, overshooting", {0, 1}, {2, 1, -0.0001}},
  };
  for (const Case &c : cases) {
    const TestGrid g = make_grid(c.xs, c.ys, x_plus_10y);
    const double xf = c.xs.front(), xl = c.xs.back(), yf = c.ys.front(), yl = c.ys.back();
    const double beyond_x = xl > xf ? INFINITY : -INFINITY,
                 beyond_y = yl > yf ? INFINITY : -INFINITY;
    std::vector<std::pair<double, double>> inside, outside;
    for (double x : {xf, xl})
      for (double y : {yf, yl}) {
        inside.push_back({x, y});
        outside.push_back({std::nextafter(x, x == xl ? beyond_x : -beyond_x), y});
        outside.push_back({x, std::nextafter(y, y == yl ? beyond_y : -beyond_y)});
      }
    const double xm = (xf + xl) / 2, ym = (yf + yl) / 2;
    for (auto p : {std::pair{xm, yf}, {xm, yl}, {xf, ym}, {xl, ym}, {xm, ym}})
      inside.push_back(p);
    for (auto [x, y] : inside) {
      double z = 0, sampled = 0;
      EXPECT_TRUE(within_nodes(g.view(), x, y)) << c.what << " at (" << x << ", " << y << ")";
      ASSERT_TRUE(lookup_at(g.view(), x, y, &z));
      sample_points(g.view(), &x, &y, &sampled, 1);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(sampled), std::bit_cast<std::uint64_t>(z))
          << c.what << " at (" << x << ", " << y << ")";
    }
    for (auto [x, y] : outside) {
      double sampled = 0;
      sample_points(g.view(), &x, &y, &sampled, 1);
      EXPECT_FALSE(within_nodes(g.view(), x, y)) << c.what << " at (" << x << ", " << y << ")";
      EXPECT_TRUE(std::isnan(sampled)) << c.what << " at (" << x << ", " << y << ")";
    }
  }
}

} // namespace

namespace {

double quadratic(double x, double y) { return 0.5 * x * x - 2 * x * y + 3 * y * y + x - y + 7; }
double one_at(double x, double y) { return x == 2 && y == 8 ? 1 : 0; }

// z at one point by a rule.
double sampled(const TestGrid &g, const SampleRule &rule, double x, double y) {
  double z;
  sample_points(g.view(), rule, &x, &y, &z, 1);
  return z;
}

const std::vector<double> x6{0, 1, 2, 3, 4, 5}, y6{10, 9, 8, 7, 6, 5};

// The methods at points whose z is worked out by hand: nearest's ties and
// edges, bicubic's plane and quadratic, and the span each answers in.
TEST(Methods, AtPointsWorkedOutByHand) {
  const double fill = -1;
  const struct {
    const char *what;
    Method method;
    bool to_edge;
    double (*z)(double, double);
    double x, y, expected;
  } cases[] = {
      {"nearest, inside", Method::nearest, false, x_plus_10y, 2.3, 7.6, 2 + 80},
      {"nearest, half way along x: the larger column", Method::nearest, false, x_plus_10y, 2.5, 7.2,
       3 + 70},
      {"nearest, half way along y of a north-up grid: the row to the south", Method::nearest, false,
       x_plus_10y, 2.2, 7.5, 2 + 70},
      {"nearest, half a step before the first column", Method::nearest, false, x_plus_10y, -0.5, 7,
       0 + 70},
      {"nearest, half a step beyond the last column", Method::nearest, false, x_plus_10y, 5.5, 7,
       fill},
      {"nearest, just inside the last column's edge", Method::nearest, false, x_plus_10y, 5.49, 7,
       5 + 70},
      {"bicubic, a plane inside", Method::bicubic, false, x_plus_10y, 2.25, 7.75, 2.25 + 77.5},
      {"bicubic, a plane in an edge cell", Method::bicubic, false, x_plus_10y, 0.25, 9.5,
       0.25 + 95},
      {"bicubic, on a node", Method::bicubic, false, quadratic, 3, 7, quadratic(3, 7)},
      {"bicubic, a quadratic inside", Method::bicubic, false, quadratic, 2.3, 7.6,
       quadratic(2.3, 7.6)},
      {"bicubic, its kernel's weight half a cell off a node", Method::bicubic, false, one_at, 2.5,
       8, 0.5625},
      {"bicubic, beyond the last node", Method::bicubic, false, x_plus_10y, 5.25, 7, fill},
      {"bicubic, to the edge, a plane", Method::bicubic, true, x_plus_10y, 5.25, 10.5, 5.25 + 105},
      {"bilinear, to the edge, a plane", Method::bilinear, true, x_plus_10y, -0.5, 4.5, -0.5 + 45},
      {"bilinear, to the edge, past it", Method::bilinear, true, x_plus_10y, -0.51, 7, fill},
  };
  for (const auto &c : cases) {
    const TestGrid g = make_grid(x6, y6, c.z);
    const double got = sampled(g, {c.method, c.to_edge, fill}, c.x, c.y);
    if (c.method == Method::bicubic && c.z == quadratic && c.x != 3)
      EXPECT_NEAR(got, c.expected, 1e-12) << c.what;
    else
      EXPECT_EQ(got, c.expected) << c.what;
  }
}

// A missing node makes nan the points whose z weighs it, and only those;
// fill is for points outside, never for those beside a missing node.
TEST(Methods, MissingNodesAndFill) {
  TestGrid g = make_grid(x6, y6, x_plus_10y);
  g.nodes[2 * 6 + 3].z = nan; // (3, 8)
  const SampleRule nearest{Method::nearest, false, -1}, bicubic{Method::bicubic, false, -1},
      bilinear{Method::bilinear, false, -1};
  EXPECT_TRUE(std::isnan(sampled(g, nearest, 3.2, 8.1)));
  EXPECT_EQ(sampled(g, nearest, 2.4, 8), 82);
  EXPECT_TRUE(std::isnan(sampled(g, bicubic, 1.5, 8.5)));  // weighs column 3
  EXPECT_EQ(sampled(g, bicubic, 1, 8.5), 1 + 85);          // on column 1: weight 0 there
  EXPECT_TRUE(std::isnan(sampled(g, bilinear, 3.5, 7.5))); // a corner
  EXPECT_EQ(sampled(g, bilinear, 20, 20), -1);
  // A node the file never gave is missing too.
  TestGrid part = make_grid(x6, y6, x_plus_10y);
  GridView v = part.view();
  v.nodes_read = 20;
  double x = 2, y = 6.5, z;
  sample_points(v, nearest, &x, &y, &z, 1);
  EXPECT_TRUE(std::isnan(z));
}

// The default rule is the bilinear lookup, bit for bit, and every rule
// gives one point alone what it gives it among many.
TEST(Methods, DefaultIsTheLookupAndBatchesChangeNothing) {
  const TestGrid g = make_grid(x6, y6, quadratic);
  std::vector<double> xs, ys;
  for (int k = 0; k < 500; ++k) {
    xs.push_back(-1 + 0.0157 * k);
    ys.push_back(4.2 + 0.0131 * k);
  }
  std::vector<double> want(xs.size()), got(xs.size());
  sample_points(g.view(), xs.data(), ys.data(), want.data(), xs.size());
  sample_points(g.view(), SampleRule{}, xs.data(), ys.data(), got.data(), xs.size());
  for (std::size_t k = 0; k < xs.size(); ++k)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k]), std::bit_cast<std::uint64_t>(want[k])) << k;
  for (Method m : {Method::nearest, Method::bicubic, Method::bilinear})
    for (bool edge : {false, true}) {
      const SampleRule rule{m, edge, 3};
      sample_points(g.view(), rule, xs.data(), ys.data(), got.data(), xs.size());
      for (std::size_t k = 0; k < xs.size(); k += 7)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(sampled(g, rule, xs[k], ys[k])),
                  std::bit_cast<std::uint64_t>(got[k]))
            << k;
    }
}

} // namespace
