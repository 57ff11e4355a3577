#include "lines.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The end of the field at p: the first blank, tab, comma or semicolon, or
// for a field in double quotes ("" inside them being one), its closing
// quote and what follows it up to those.
const char *field_end(const char *p, const char *end) {
  if (p != end && *p == '"')
    for (++p; p != end; ++p)
      if (*p == '"' && (++p == end || *p != '"'))
        break;
  while (p != end && !is_blank(*p) && *p != ',' && *p != ';')
    ++p;
  return p;
}

// The end of the separator at p: blanks and tabs, with at most one comma or
// semicolon among them. *kind gets the separator it writes: the comma or
// semicolon, else a tab where there is one, else a blank.
const char *separator_end(const char *p, const char *end, char *kind) {
  char k = ' ';
  bool mark = false;
  for (; p != end; ++p) {
    if (*p == ',' || *p == ';') {
      if (mark)
        break;
      mark = true;
      k = *p;
    } else if (is_blank(*p)) {
      if (*p == '\t' && !mark)
        k = '\t';
    } else {
      break;
    }
  }
  *kind = k;
  return p;
}

// The fields of a line, up to `most`.
struct Field {
  const char *begin, *end;
};
unsigned split_fields(const char *p, const char *end, Field *fields, unsigned most,
                      char *first_kind) {
  unsigned n = 0;
  *first_kind = ' ';
  while (p != end && is_blank(*p))
    ++p;
  while (p != end && n < most) {
    const char *e = field_end(p, end);
    fields[n++] = {p, e};
    char kind;
    p = separator_end(e, end, &kind);
    if (n == 1)
      *first_kind = kind;
  }
  return n;
}

// The field at p read as a coordinate, its digits kept where they are its
// shortest form: *field_to gets its end. The usual field, a plain number
// before a blank, is read in one pass.
bool read_coordinate(const char *p, const char *end, double *v, ShortDecimal *digits,
                     const char **field_to);

// A field read as a coordinate, its digits kept where they are its shortest
// form.
bool coordinate(const char *p, const char *end, double *v, ShortDecimal *digits) {
  if (p == end)
    return false;
  if (const char *after = scan_plain(p, end, v, digits); after == end)
    return true;
  digits->known = false;
  return scan_double(p, end, v) == end;
}

bool read_coordinate(const char *p, const char *end, double *v, ShortDecimal *digits,
                     const char **field_to) {
  if (p != end && *p != '"')
    if (const char *after = scan_plain(p, end, v, digits); after != nullptr) {
      *field_to = after;
      return true;
    }
  *field_to = field_end(p, end);
  return coordinate(p, *field_to, v, digits);
}

char *put_text(char *out, const char *p, const char *end) {
  std::memcpy(out, p, static_cast<std::size_t>(end - p));
  return out + (end - p);
}

// The fields other than x and y, each as it stands, separated.
char *put_other_fields(char *out, const Line &line, const Columns &columns) {
  const char *p = line.begin;
  while (p != line.end && is_blank(*p))
    ++p;
  for (int k = 0; p != line.end; ++k) {
    const char *e = field_end(p, line.end);
    if (k != columns.x && k != columns.y) {
      *out++ = line.separator;
      out = put_text(out, p, e);
    }
    char kind;
    p = separator_end(e, line.end, &kind);
  }
  return out;
}

bool names_one_of(const char *p, const char *end, const char *const *names) {
  for (; *names != nullptr; ++names) {
    const std::size_t n = std::strlen(*names);
    if (static_cast<std::size_t>(end - p) != n)
      continue;
    bool same = true;
    for (std::size_t i = 0; i < n && same; ++i)
      same = (p[i] | 0x20) == (*names)[i];
    if (same)
      return true;
  }
  return false;
}

} // namespace

void read_line(const char *begin, const char *end, const Columns &columns, Line *line) {
  line->crlf = end != begin && end[-1] == '\r';
  if (line->crlf)
    --end;
  line->begin = begin;
  line->end = end;
  line->rest = line->rest_end = end;
  line->word = line->word_end = nullptr;
  const char *p = begin;
  while (p != end && is_blank(*p))
    ++p;
  if (p == end || *p == '#' || *p == '>') {
    line->kind = LineKind::as_is;
    return;
  }
  Point &point = line->point;
  const char *x, *x_end, *y = nullptr, *y_end = nullptr;
  if (!reordered(columns)) {
    // Read as the fields are found: the usual line is read in one pass.
    x = p;
    const bool x_read = read_coordinate(x, end, &point.x, &point.x_digits, &x_end);
    const char *q = separator_end(x_end, end, &line->separator);
    if (!x_read) {
      line->kind = LineKind::not_point;
      line->word = x;
      line->word_end = x_end;
      return;
    }
    if (q == end || !read_coordinate(q, end, &point.y, &point.y_digits, &y_end)) {
      line->kind = LineKind::not_point;
      line->word = q != end ? q : nullptr;
      line->word_end = q != end ? y_end : nullptr;
      return;
    }
    char kind;
    line->rest = separator_end(y_end, end, &kind);
    line->kind = LineKind::point;
    return;
  } else {
    // Every field up to the later of the two columns.
    const unsigned want = static_cast<unsigned>(std::max(columns.x, columns.y)) + 1;
    std::vector<Field> all(want);
    const unsigned n = split_fields(begin, end, all.data(), want, &line->separator);
    x = columns.x < static_cast<int>(n) ? all[columns.x].begin : end;
    x_end = columns.x < static_cast<int>(n) ? all[columns.x].end : end;
    if (columns.y < static_cast<int>(n)) {
      y = all[columns.y].begin;
      y_end = all[columns.y].end;
    }
  }
  if (!coordinate(x, x_end, &point.x, &point.x_digits)) {
    line->kind = LineKind::not_point;
    line->word = x;
    line->word_end = x_end;
    return;
  }
  if (y == nullptr || !coordinate(y, y_end, &point.y, &point.y_digits)) {
    line->kind = LineKind::not_point;
    line->word = y;
    line->word_end = y_end;
    return;
  }
  line->kind = LineKind::point;
}

bool columns_named(const char *begin, const char *end, Columns *columns, std::string *named) {
  static const char *const x_names[] = {"x", "lon", "long", "longitude", "easting", nullptr};
  static const char *const y_names[] = {"y", "lat", "latitude", "northing", nullptr};
  const char *p = begin;
  while (p != end && is_blank(*p))
    ++p;
  int x = -1, y = -1;
  std::string x_name, y_name;
  for (int k = 0; p != end; ++k) {
    const char *e = field_end(p, end);
    const char *b = p, *f = e;
    if (f - b >= 2 && *b == '"' && f[-1] == '"')
      ++b, --f;
    if (x < 0 && names_one_of(b, f, x_names))
      x = k, x_name.assign(b, f);
    else if (y < 0 && names_one_of(b, f, y_names))
      y = k, y_name.assign(b, f);
    char kind;
    p = separator_end(e, end, &kind);
  }
  if (x < 0 || y < 0)
    return false;
  *columns = {x, y};
  *named = "x from column " + std::to_string(x + 1) + ", \"" + x_name + "\", and y from column " +
           std::to_string(y + 1) + ", \"" + y_name + "\"";
  return true;
}

bool starts_with_number(const char *begin, const char *end) {
  const char *p = begin;
  while (p != end && is_blank(*p))
    ++p;
  if (p == end || *p == '#' || *p == '>')
    return true;
  double v;
  ShortDecimal digits;
  return coordinate(p, field_end(p, end), &v, &digits);
}

std::size_t longest_output(const Line &line) {
  return static_cast<std::size_t>(line.end - line.begin) + 3 * shortest_room + 8;
}

char *put_record(char *out, const Line &line, const Columns &columns) {
  if (line.kind != LineKind::point) {
    out = put_text(out, line.begin, line.end);
  } else {
    const Point &point = line.point;
    out = put_coordinate(out, point.x, point.x_digits);
    *out++ = line.separator;
    out = put_coordinate(out, point.y, point.y_digits);
    if (reordered(columns)) {
      out = put_other_fields(out, line, columns);
    } else if (line.rest != line.rest_end) {
      *out++ = line.separator;
      out = put_text(out, line.rest, line.rest_end);
    }
    *out++ = line.separator;
    out = put_shortest(out, point.z);
  }
  if (line.crlf)
    *out++ = '\r';
  *out++ = '\n';
  return out;
}

char *put_names_line(char *out, const Line &line, const Columns &columns) {
  if (!reordered(columns)) {
    out = put_text(out, line.begin, line.end);
  } else {
    // The names of x and y first, then the others.
    const unsigned want = static_cast<unsigned>(std::max(columns.x, columns.y)) + 1;
    std::vector<Field> all(want);
    char kind;
    split_fields(line.begin, line.end, all.data(), want, &kind);
    out = put_text(out, all[columns.x].begin, all[columns.x].end);
    *out++ = line.separator;
    out = put_text(out, all[columns.y].begin, all[columns.y].end);
    out = put_other_fields(out, line, columns);
  }
  *out++ = line.separator;
  *out++ = 'z';
  if (line.crlf)
    *out++ = '\r';
  *out++ = '\n';
  return out;
}
