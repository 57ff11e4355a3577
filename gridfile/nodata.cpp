#include "gridfile.h"

#include <cmath>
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

std::size_t mark_missing(GridNode *nodes, std::size_t count, double value) {
  float value_f;
  const bool as_f = as_float(value, &value_f);
  std::size_t marked = 0;
  for (std::size_t k = 0; k < count; ++k) {
    float z_f;
    if (nodes[k].z == value || (as_f && as_float(nodes[k].z, &z_f) && z_f == value_f)) {
      nodes[k].z = std::numeric_limits<double>::quiet_NaN();
      ++marked;
    }
  }
  return marked;
}
