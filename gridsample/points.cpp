#include "points.h"

#include <cstring>

char *put_coordinate(char *out, double v, const ShortDecimal &digits) {
  return digits.known ? put_decimal(out, v, digits.digits, digits.exponent) : put_shortest(out, v);
}

char *put_line(char *out, const Point &point) {
  out = put_coordinate(out, point.x, point.x_digits);
  *out++ = ' ';
  out = put_coordinate(out, point.y, point.y_digits);
  *out++ = ' ';
  out = put_shortest(out, point.z);
  *out++ = '\n';
  return out;
}
