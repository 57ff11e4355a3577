#include "lines.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

char *put_z(char *out, double z, int digits) {
  if (digits == 0 || z != z)
    return put_shortest(out, z);
  return out + std::snprintf(out, shortest_room, "%.*g", digits, z);
}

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

// A field read as a coordinate: a number, or a number in double quotes, as
// writers that quote every field write it.
bool coordinate(const char *p, const char *end, double *v) {
  if (end - p >= 2 && *p == '"' && end[-1] == '"')
    ++p, --end;
  return p != end && scan_double(p, end, v) == end;
}

// The field at p read as a coordinate: *field_to gets its end. The usual
// field, a plain number before a blank, is read in one pass.
bool read_coordinate(const char *p, const char *end, double *v, const char **field_to) {
  if (p != end && *p != '"')
    if (const char *after = scan_plain(p, end, v); after != nullptr) {
      *field_to = after;
      return true;
    }
  *field_to = field_end(p, end);
  return coordinate(p, *field_to, v);
}

// Where z goes in the line [begin, end), whose fields from p on (field k
// there) are looked at: after its last field, before the blanks that end
// the line or the comment that does, a field that begins with # after field
// `last`. In a line of tabs, a tab at the end ends a last field left empty,
// as a comma does, and stays before z.
const char *z_place(const char *begin, const char *p, const char *end, int k, int last,
                    char separator) {
  for (; p != end; ++k) {
    if (*p == '#' && k > last) {
      end = p;
      break;
    }
    char kind;
    p = separator_end(field_end(p, end), end, &kind);
  }
  while (end != begin && is_blank(end[-1]) && !(separator == '\t' && end[-1] == '\t'))
    --end;
  return end;
}

char *put_text(char *out, const char *p, const char *end) {
  std::memcpy(out, p, static_cast<std::size_t>(end - p));
  return out + (end - p);
}

char *put_line_end(char *out, const Line &line) {
  if (line.crlf)
    *out++ = '\r';
  *out++ = '\n';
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
  line->end = line->z_at = end;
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
    const bool x_read = read_coordinate(p, end, &point.x, &x_end);
    const char *y = separator_end(x_end, end, &line->separator);
    if (!x_read)
      return not_point(line, p, x_end);
    if (y == end)
      return not_point(line, nullptr, nullptr);
    if (!read_coordinate(y, end, &point.y, &y_end))
      return not_point(line, y, y_end);
    char kind;
    line->z_at = z_place(begin, separator_end(y_end, end, &kind), end, 2, 1, line->separator);
    return;
  }
  const char *x, *x_end, *y, *y_end;
  if (!field_at(begin, end, columns.x, &x, &x_end, &line->separator))
    x = x_end = end;
  if (!coordinate(x, x_end, &point.x))
    return not_point(line, x, x_end);
  if (!field_at(begin, end, columns.y, &y, &y_end))
    return not_point(line, nullptr, nullptr);
  if (!coordinate(y, y_end, &point.y))
    return not_point(line, y, y_end);
  line->z_at = z_place(begin, p, end, 0, std::max(columns.x, columns.y), line->separator);
}

std::string too_long_a_line() {
  return "is longer than " + std::to_string(longest_input_line >> 10) + " KB";
}

bool columns_named(const char *begin, const char *end, Columns *columns, std::string *named,
                   bool *refused) {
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
  *refused = (x < 0) != (y < 0);
  if (x < 0 && y < 0)
    return false;
  const auto column = [](int k, const std::string &name) {
    return "column " + std::to_string(k + 1) + ", \"" + name + "\"";
  };
  if (*refused) {
    *named = x < 0 ? "names y, " + column(y, y_name) +
                         ", but no x column: name it x, lon, long, longitude or easting"
                   : "names x, " + column(x, x_name) +
                         ", but no y column: name it y, lat, latitude or northing";
    return true;
  }
  *columns = {x, y};
  *named = "x from " + column(x, x_name) + ", and y from " + column(y, y_name);
  return true;
}

bool starts_with_number(const char *begin, const char *end) {
  const char *p = skip_blanks(begin, end);
  if (p == end || *p == '#' || *p == '>')
    return true;
  double v;
  return coordinate(p, field_end(p, end), &v);
}

std::size_t longest_output(const Line &line, std::size_t columns) {
  return static_cast<std::size_t>(line.end - line.begin) + columns * (shortest_room + 1) + 8;
}

char *put_record(char *out, const Line &line, const double *z, std::size_t columns, int digits) {
  if (line.kind != LineKind::point)
    return put_line_end(put_text(out, line.begin, line.end), line);
  out = put_text(out, line.begin, line.z_at);
  for (std::size_t k = 0; k < columns; ++k) {
    *out++ = line.separator;
    out = put_z(out, z[k], digits);
  }
  return put_line_end(put_text(out, line.z_at, line.end), line);
}

char *put_names_line(char *out, const Line &line, const std::vector<std::string> &names) {
  const char *z_at =
      z_place(line.begin, skip_blanks(line.begin, line.end), line.end, 0, 0, line.separator);
  out = put_text(out, line.begin, z_at);
  for (const std::string &name : names) {
    *out++ = line.separator;
    out = put_text(out, name.data(), name.data() + name.size());
  }
  return put_line_end(put_text(out, z_at, line.end), line);
}

Leading read_leading_line(const char *begin, const char *end, Columns *columns, Line *line,
                          std::string *named) {
  read_line(begin, end, Columns{}, line);
  if (line->kind == LineKind::as_is)
    return Leading::as_is;
  if (starts_with_number(begin, end)) {
    read_line(begin, end, *columns, line);
    return Leading::first_point;
  }
  bool refused;
  if (columns_named(begin, end, columns, named, &refused) && refused)
    return Leading::refused;
  read_line(begin, end, *columns, line);
  return Leading::names;
}
