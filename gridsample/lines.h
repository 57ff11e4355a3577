// lines: gridsample's input, one record a line. x and y are its first two
// fields, or the columns its line of names names; the line is written back
// byte for byte, with z added as its last field (before a comment that ends
// it), in the separator the line uses after its first field.
#pragma once

#include "numscan.h"
#include "shortest.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A point, and z there once looked up.
struct Point {
  double x, y, z;
};

// z as gridsample writes it: with `digits` significant digits (%.Ng), or
// where that is 0 in the shortest form that reads back to the same double;
// nan as "nan". At most shortest_room characters.
char *put_z(char *out, double z, int digits);

// Fields are separated by blanks and tabs, with at most one comma or
// semicolon among them; a field in double quotes may hold any of them, and
// a number in double quotes is that number.
struct Columns {
  int x = 0, y = 1;
};

inline bool reordered(const Columns &c) { return c.x != 0 || c.y != 1; }

enum class LineKind {
  point,
  as_is,    // blank, a comment (#) or a segment header (>): written back as it is
  not_point // its x or y field is no number, or it has no y
};

struct Line {
  LineKind kind;
  Point point;
  char separator;              // written before z
  const char *begin, *end;     // the line, without its line break (and a \r before it)
  const char *z_at;            // for a point: where z goes, after its last field
  bool crlf;                   // the line ended with \r\n, which is written back
  const char *word, *word_end; // for not_point: the field that is no number, or none: no y
};

// No line is longer than this, on any number of cores alike.
constexpr std::size_t longest_input_line = std::size_t{256} << 10;
// What is wrong with a line longer than that.
std::string too_long_a_line();

// Reads the line [begin, end), end at its line break or the end of the text.
void read_line(const char *begin, const char *end, const Columns &columns, Line *line);

// Where a line of names names the coordinates (x, lon, long, longitude or
// easting; y, lat, latitude or northing, case aside), the columns it gives
// them: *named says which, or, where it names only one of them, why the
// line cannot be read (*refused is set then). False where it names
// neither.
bool columns_named(const char *begin, const char *end, Columns *columns, std::string *named,
                   bool *refused);
// Whether the line's first field is a number (or the line is no record).
bool starts_with_number(const char *begin, const char *end);

// A line before the first point: one written back as it is (blank, a
// comment, a segment header), a line of names, or the first line of points;
// or a line of names that names one of x and y alone, which is refused.
enum class Leading { as_is, names, first_point, refused };
// Reads such a line into *line: a line of names that names the columns of
// x and y sets *columns, *named saying which (or, refused, why); the first
// line of points is read by the columns as they stand.
Leading read_leading_line(const char *begin, const char *end, Columns *columns, Line *line,
                          std::string *named);

// The most put_record writes for the line with `columns` z, or
// put_names_line with names of the z that are no longer than a z.
std::size_t longest_output(const Line &line, std::size_t columns);
// Writes the line back, with the z of each of `columns` grids (nan
// outside) added for a point, as put_z writes them with `digits`, or as it
// is; for a line of names, with the names of the z added. Returns the end.
char *put_record(char *out, const Line &line, const double *z, std::size_t columns, int digits);
char *put_names_line(char *out, const Line &line, const std::vector<std::string> &names);
