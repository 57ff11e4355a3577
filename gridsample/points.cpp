#include "points.h"

#include <cstring>

GridView sampled;

void locate(Point *p) { p->inside = find_cell_within_nodes(sampled, p->x, p->y, &p->cell); }

void look_up(Point *p) {
  if (p->inside)
    p->z = interpolate_in_cell(sampled, p->cell, p->x, p->y);
}

static char *put_coordinate(char *out, double v, const ShortDecimal &digits) {
  return digits.known ? put_decimal(out, v, digits.digits, digits.exponent) : put_shortest(out, v);
}

char *put_line(char *out, const Point &point) {
  out = put_coordinate(out, point.x, point.x_digits);
  *out++ = ' ';
  out = put_coordinate(out, point.y, point.y_digits);
  *out++ = ' ';
  if (point.inside) {
    out = put_shortest(out, point.z);
  } else {
    std::memcpy(out, "nan", 3);
    out += 3;
  }
  *out++ = '\n';
  return out;
}
