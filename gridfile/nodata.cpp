#include "gridfile.h"

#include <cmath>
#include <cstddef>
#include <limits>

// v as the float32 it rounds to, where it rounds to one: beyond FLT_MAX by
// less than half a float's step there, it rounds to FLT_MAX.
static bool as_float(double v, float *f) {
  const double largest = std::numeric_limits<float>::max();
  const double boundary = largest + std::ldexp(1.0, 103); // FLT_MAX and half its step
  if (!(std::fabs(v) < boundary))
    return std::isinf(v) && (*f = static_cast<float>(v), true);
  *f = std::fabs(v) > largest ? static_cast<float>(std::copysign(largest, v))
                              : static_cast<float>(v);
  return true;
}

// The z of `count` nodes, at z[k * step], matched as mark_missing says.
static std::size_t mark_missing_z(double *z, std::ptrdiff_t step, std::size_t count, double value) {
  float value_f = 0;
  const bool as_f = as_float(value, &value_f);
  std::size_t marked = 0;
  for (std::size_t k = 0; k < count; ++k) {
    double &zk = z[static_cast<std::ptrdiff_t>(k) * step];
    float z_f;
    if (zk == value || (as_f && as_float(zk, &z_f) && z_f == value_f)) {
      zk = std::numeric_limits<double>::quiet_NaN();
      ++marked;
    }
  }
  return marked;
}

std::size_t mark_missing(GridNode *nodes, std::size_t count, double value) {
  return nodes != nullptr ? mark_missing_z(&nodes[0].z, 3, count, value) : 0;
}

std::size_t mark_missing(LoadedGrid *g, std::size_t count, double value) {
  if (g->z32 == nullptr)
    return g->x_axis != nullptr ? mark_missing_z(g->z, 1, count, value)
                                : mark_missing(g->nodes, count, value);
  // A float32 height is the value where the value's double or float32 is.
  float value_f = 0;
  const bool as_f = as_float(value, &value_f);
  std::size_t marked = 0;
  for (std::size_t k = 0; k < count; ++k) {
    float &zk = g->z32[k];
    if (static_cast<double>(zk) == value || (as_f && zk == value_f)) {
      zk = std::numeric_limits<float>::quiet_NaN();
      ++marked;
    }
  }
  return marked;
}
