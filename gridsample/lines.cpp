#include "lines.h"

#include <cstring>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

const char *skip_blanks(const char *p, const char *end) {
  while (p != end && is_blank(*p))
    ++p;
  return p;
}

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

// Field k of the line [begin, end), from 0: false where it has fewer.
// *first_kind, if given, gets the separator after its first field.
bool field_at(const char *begin, const char *end, int k, const char **field,
              const char **field_end_, char *first_kind = nullptr) {
  const char *p = skip_blanks(begin, end);
  if (first_kind != nullptr)
    *first_kind = ' ';
  for (int i = 0; p != end; ++i) {
    const char *e = field_end(p, end);
    char kind;
    const char *next = separator_end(e, end, &kind);
    if (i == 0 && first_kind != nullptr)
      *first_kind = kind;
    if (i == k) {
      *field = p;
      *field_end_ = e;
      return true;
    }
    p = next;
  }
  return false;
}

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

// The field at p read as a coordinate, its digits kept where they are its
// shortest form: *field_to gets its end. The usual field, a plain number
// before a blank, is read in one pass.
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
  const char *p = skip_blanks(line.begin, line.end);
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

// A line whose x or y is no number: word is that field, or null where
// there is no y.
void not_point(Line *line, const char *word, const char *word_end) {
  line->kind = LineKind::not_point;
  line->word = word;
  line->word_end = word_end;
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
  const char *p = skip_blanks(begin, end);
  if (p == end || *p == '#' || *p == '>') {
    line->kind = LineKind::as_is;
    return;
  }
  Point &point = line->point;
  line->kind = LineKind::point;
  if (!reordered(columns)) {
    // Read as the fields are found: the usual line is read in one pass.
    const char *x_end, *y_end;
    const bool x_read = read_coordinate(p, end, &point.x, &point.x_digits, &x_end);
    const char *y = separator_end(x_end, end, &line->separator);
    if (!x_read)
      return not_point(line, p, x_end);
    if (y == end)
      return not_point(line, nullptr, nullptr);
    if (!read_coordinate(y, end, &point.y, &point.y_digits, &y_end))
      return not_point(line, y, y_end);
    char kind;
    line->rest = separator_end(y_end, end, &kind);
    return;
  }
  const char *x, *x_end, *y, *y_end;
  if (!field_at(begin, end, columns.x, &x, &x_end, &line->separator))
    x = x_end = end;
  if (!coordinate(x, x_end, &point.x, &point.x_digits))
    return not_point(line, x, x_end);
  if (!field_at(begin, end, columns.y, &y, &y_end))
    return not_point(line, nullptr, nullptr);
  if (!coordinate(y, y_end, &point.y, &point.y_digits))
    return not_point(line, y, y_end);
}

std::string too_long_a_line() {
  return "is longer than " + std::to_string(longest_input_line >> 10) + " KB";
}

bool columns_named(const char *begin, const char *end, Columns *columns, std::string *named) {
  static const char *const x_names[] = {"x", "lon", "long", "longitude", "easting", nullptr};
  static const char *const y_names[] = {"y", "lat", "latitude", "northing", nullptr};
  const char *p = skip_blanks(begin, end);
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
  const char *p = skip_blanks(begin, end);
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
    // The names of x and y first, then the others: columns_named found both.
    const char *x, *x_end, *y, *y_end;
    field_at(line.begin, line.end, columns.x, &x, &x_end);
    field_at(line.begin, line.end, columns.y, &y, &y_end);
    out = put_text(out, x, x_end);
    *out++ = line.separator;
    out = put_text(out, y, y_end);
    out = put_other_fields(out, line, columns);
  }
  *out++ = line.separator;
  *out++ = 'z';
  if (line.crlf)
    *out++ = '\r';
  *out++ = '\n';
  return out;
}
