// gridsample: gridprobe's lookup, and the nearest node and bicubic ones, at
// any points. Loads the grids named on the command line (text grids, ESRI
// ASCII grids, rasters, a band or several of each) and writes z of each, a
// column a grid, for the point given as arguments, or for every record on
// standard input, its line kept as it stands, as they come.
#include "blocks.h"
#include "budget.h"
#include "console.h"
#include "gridfile.h"
#include "lookup.h"
#include "platform.h"
#include "rasters.h"
#include "records.h"
#include "workers.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char usage[] =
    "Usage: gridsample [OPTION]... FILE... [X Y]\n"
    "Print z at (X, Y), or at every record read from standard input, by the\n"
    "bilinear lookup of gridprobe over the grid FILE: a single-surface grid\n"
    "file, an ESRI ASCII grid, or a raster GDAL reads (GeoTIFF and others),\n"
    "whose nodes are its cells' centres and whose nodata is missing. A record\n"
    "is a line: x and y are its first two fields (separated by blanks, tabs, a\n"
    "comma or a semicolon), and the line is written back as it is, with z added\n"
    "as its last field (before a # comment) in the separator it has after its\n"
    "first field. z is nan where the\n"
    "point lies outside the rectangle spanned by the first and last nodes. A\n"
    "first line of column names gets z added, and where it names x and y\n"
    "(x, lon, longitude, easting; y, lat, latitude, northing) in other\n"
    "columns, those are read; lines that begin with # or >, and blank lines,\n"
    "are written as they are. Several FILEs give a z column each, in their order.\n"
    "\n"
    "  -b, --band N        read band N of a raster (1 by default), or N,M,...: a z\n"
    "                      column a band, or all: every band\n"
    "  -n, --nodata VALUE  nodes whose z is VALUE are missing: z is nan in their cells\n"
    "      --points-crs CRS  the points' coordinate system (EPSG:4326, a PROJ string,\n"
    "                      WKT): they are taken into the grid's, x as longitude or\n"
    "                      easting, and written as given\n"
    "      --grid-crs CRS  the grid's coordinate system, where its file gives none\n"
    "      --region XMIN,XMAX,YMIN,YMAX  points outside it are outside; of a raster,\n"
    "                      only the cells it touches are read\n"
    "      --raw           a raster band's values as stored, without its scale and\n"
    "                      offset (raw * scale + offset by default)\n"
    "      --method M      bilinear (the default), nearest (the nearest node's z, out\n"
    "                      to half a step beyond the outer nodes) or bicubic (Keys'\n"
    "                      cubic convolution, GDAL's cubic)\n"
    "      --fill VALUE    z for points outside the grid (nan by default)\n"
    "      --pixel-edge    bilinear and bicubic out to half a step beyond the outer\n"
    "                      nodes too, a raster's pixels' edge\n"
    "      --digits N      z with N significant digits (1 to 17), not the shortest\n"
    "                      form that reads back to the same double\n"
    "      --xyz           FILE holds \"x y z\" records with no header, as GDAL's XYZ\n"
    "                      driver writes them, rows of one y, x varying fastest\n"
    "  -h, --help          show this help and exit\n"
    "      --version       show the version and exit\n";

// Whether argv[*i] is the option short_name or long_name, given its value as
// "--long=VALUE" or as the next argument, which *i then moves to: *value
// gets it, or null where it is missing.
bool option_value(int argc, char **argv, int *i, const char *short_name, const char *long_name,
                  const char **value) {
  const char *a = argv[*i];
  const std::size_t n = std::strlen(long_name);
  if (std::strncmp(a, long_name, n) == 0 && a[n] == '=') {
    *value = a + n + 1;
    return true;
  }
  if (std::strcmp(a, short_name) != 0 && std::strcmp(a, long_name) != 0)
    return false;
  *value = *i + 1 < argc ? argv[++*i] : nullptr;
  return true;
}

int bad_usage(const char *why) {
  say_line(nullptr, "%s", why);
  std::fprintf(stderr, "Try '%s --help' for more information.\n", program_name());
  return 2;
}

// Prints the line of a point given as arguments as the record "x y" of its
// numbers in their shortest form, with its z, a column each.
void print_point(double x, double y, const double *z, std::size_t columns, int digits) {
  char text[2 * shortest_room + 2];
  char *end = put_shortest(text, x);
  *end++ = ' ';
  end = put_shortest(end, y);
  Line line;
  read_line(text, end, Columns{}, &line);
  std::vector<char> out(longest_output(line, columns));
  put_output(out.data(), static_cast<std::size_t>(put_record(out.data(), line, z, columns, digits) -
                                                  out.data()));
}

// A number given as an argument, read as the grid's numbers are.
bool argument_number(const char *text, double *v) {
  const char *end = text + std::strlen(text);
  return *text != '\0' && scan_double(text, end, v) == end;
}

// Reads on in the input. Before it would wait, the lines answered go out
// and standard output is flushed: what reads them may be waiting for them.
bool refill_input(TextBuffer *t, Blocks *blocks) {
  if (!text_input_ready(t)) {
    write_answered(blocks);
    flush_output();
  }
  return text_refill(t);
}

// The whole first line at hand, read on for as long as a line may be:
// its end, without the line break, and in *next where the next line
// starts; null where there is none or it is too long (*too_long).
const char *first_line(TextBuffer *t, Blocks *blocks, const char **next, bool *too_long) {
  ScanText *s = &t->text;
  *too_long = false;
  for (;;) {
    const std::size_t at_hand = static_cast<std::size_t>(s->end - s->p);
    const char *nl = static_cast<const char *>(std::memchr(s->p, '\n', at_hand));
    if (nl != nullptr || (text_ended(t) && at_hand > 0)) {
      const char *eol = nl != nullptr ? nl : s->end;
      *too_long = static_cast<std::size_t>(eol - s->p) > longest_input_line;
      *next = nl != nullptr ? nl + 1 : s->end;
      return *too_long ? nullptr : eol;
    }
    if (at_hand > longest_input_line) {
      *too_long = true;
      return nullptr;
    }
    if (text_ended(t) || !refill_input(t, blocks))
      return nullptr;
  }
}

// The lines before the first point: blank lines, comments and segment
// headers, written as they are, and a line of names, which may name the
// columns of x and y, written with "z" added. The text is left at the
// first line of points; false where a line is too long or the names line
// names one of x and y alone (*stop says so).
bool lines_before_points(TextBuffer *t, Blocks *blocks, const std::vector<std::string> &z_names,
                         Columns *columns, BlockStop *stop) {
  ScanText *s = &t->text;
  text_skip_byte_order_mark(t);
  for (;;) {
    const char *next;
    bool too_long;
    const char *eol = first_line(t, blocks, &next, &too_long);
    if (eol == nullptr) {
      if (too_long)
        *stop = {true, s->newlines + 1, too_long_a_line()};
      return !too_long;
    }
    Line line;
    std::string named;
    const Leading kind = read_leading_line(s->p, eol, columns, &line, &named);
    if (kind == Leading::refused) {
      *stop = {true, s->newlines + 1, named};
      return false;
    }
    if (kind == Leading::first_point)
      return true;
    const bool names = kind == Leading::names;
    if (names && reordered(*columns))
      say_line("-", "%s", named.c_str());
    std::size_t room = longest_output(line, z_names.size());
    for (const std::string &name : z_names)
      room += name.size();
    std::vector<char> out(room);
    char *end = names ? put_names_line(out.data(), line, z_names)
                      : put_record(out.data(), line, nullptr, 0, 0);
    put_output(out.data(), static_cast<std::size_t>(end - out.data()));
    s->newlines += next != eol;
    s->p = next;
    if (names)
      return true;
  }
}

// A z column of the output: a grid (a band of a raster), its name in a
// names line, and the points' transformation into its coordinate system,
// where they are given in another.
struct Column {
  HeldGrid held;
  std::string name;
  PointsTransform *points = nullptr;
};

// Records from standard input until it ends, looked up on each column's
// grid by the rule, z written with `digits`. Returns the exit status.
int sample_input(std::vector<Column> &grids, const SampleRule &rule, int digits) {
  std::vector<Sampler> samplers;
  std::vector<std::string> z_names;
  for (Column &c : grids) {
    samplers.push_back({grid_view(c.held.loaded), rule, c.points});
    z_names.push_back(c.name);
  }
  // On several cores, lines at hand in plenty (a file, a pipe kept full)
  // are answered in pieces on all of them; what trickles in, as it comes.
  const unsigned threads = usable_cores();
  TextBuffer in;
  if (!open_text(&in, 0, threads > 1 ? text_buffer_size : one_core_buffer_size)) {
    say_line(nullptr, "not enough memory");
    return 1;
  }
  in.as_it_comes = true;
  Blocks *blocks = start_blocks(samplers, digits, threads);
  Columns columns;
  BlockStop stop;
  if (lines_before_points(&in, blocks, z_names, &columns, &stop)) {
    // Once a write has failed, reading on would only throw the points away;
    // output_status says why at the end.
    while (!stop.stopped && !error_unlocked(stdout)) {
      if (answer_lines(blocks, &in, columns, &stop))
        continue;
      if (text_ended(&in))
        break;
      if (static_cast<std::size_t>(in.text.end - in.text.p) > longest_input_line)
        stop = {true, in.text.newlines + 1, too_long_a_line()};
      else
        refill_input(&in, blocks);
    }
  }
  std::vector<PointsSeen> seen_by(grids.size());
  for (std::size_t c = 0; c < grids.size(); ++c)
    seen_by[c] = points_seen(blocks, c);
  stop_blocks(blocks);
  for (std::size_t c = 0; c < grids.size(); ++c) {
    const GridView &grid = samplers[c].grid;
    const PointsSeen &seen = seen_by[c];
    if (seen.count > 0 && !seen.any_inside && grid.xs != nullptr && grid.nx >= 2 && grid.ny >= 2)
      warn(&grids[c].held, "%s",
           all_points_outside(grid, seen.x_lo, seen.x_hi, seen.y_lo, seen.y_hi).c_str());
  }
  int status = 0;
  if (stop.stopped) {
    say_line("-", "line %llu: %s", static_cast<unsigned long long>(stop.line), stop.why.c_str());
    status = 2;
  } else if (const int error = text_source_state(&in).error; error != 0) {
    say_line("-", "read error: %s", std::strerror(error));
    status = 1;
  }
  close_text(&in);
  return status;
}

} // namespace

int main(int argc, char **argv) {
  note_program_name(argv[0]);
  std::vector<const char *> words;
  bool options = true, xyz = false, has_nodata = false, raw = false;
  const char *points_crs = nullptr, *grid_crs = nullptr;
  std::vector<int> bands = {1}; // empty: all
  int digits = 0;
  SampleRule rule;
  double nodata = 0;
  std::string nodata_given; // as given
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (options && std::strcmp(a, "--") == 0) {
      options = false;
    } else if (options && std::strcmp(a, "--xyz") == 0) {
      xyz = true;
    } else if (const char *value = nullptr;
               options && option_value(argc, argv, &i, "-n", "--nodata", &value)) {
      if (value == nullptr)
        return bad_usage((std::string("option '") + a + "' needs a value").c_str());
      if (!argument_number(value, &nodata))
        return bad_usage(
            (std::string("'") + value + "', the nodata value, is not a number").c_str());
      has_nodata = true;
      nodata_given = value;
    } else if (options && option_value(argc, argv, &i, "-b", "--band", &value)) {
      if (value == nullptr)
        return bad_usage((std::string("option '") + a + "' needs a value").c_str());
      const bool all_bands = std::strcmp(value, "all") == 0;
      bands.clear();
      for (const char *p = value, *end = value + std::strlen(value); !all_bands;) {
        const char *comma = std::find(p, end, ',');
        int band = 0;
        if (auto r = std::from_chars(p, comma, band);
            r.ptr != comma || r.ec != std::errc() || band < 1)
          return bad_usage((std::string("'") + value +
                            "', the band, is neither all nor whole numbers from 1 on, as 1,3")
                               .c_str());
        bands.push_back(band);
        if (comma == end)
          break;
        p = comma + 1;
      }
    } else if (options && option_value(argc, argv, &i, "--method", "--method", &value)) {
      if (value == nullptr)
        return bad_usage((std::string("option '") + a + "' needs a value").c_str());
      if (std::strcmp(value, "bilinear") == 0)
        rule.method = Method::bilinear;
      else if (std::strcmp(value, "nearest") == 0)
        rule.method = Method::nearest;
      else if (std::strcmp(value, "bicubic") == 0)
        rule.method = Method::bicubic;
      else
        return bad_usage(
            (std::string("'") + value + "', the method, is none of bilinear, nearest and bicubic")
                .c_str());
    } else if (options && option_value(argc, argv, &i, "--fill", "--fill", &value)) {
      if (value == nullptr)
        return bad_usage((std::string("option '") + a + "' needs a value").c_str());
      if (!argument_number(value, &rule.fill))
        return bad_usage((std::string("'") + value + "', the fill value, is not a number").c_str());
    } else if (options && option_value(argc, argv, &i, "--points-crs", "--points-crs", &value)) {
      if (value == nullptr)
        return bad_usage((std::string("option '") + a + "' needs a value").c_str());
      points_crs = value;
    } else if (options && option_value(argc, argv, &i, "--grid-crs", "--grid-crs", &value)) {
      if (value == nullptr)
        return bad_usage((std::string("option '") + a + "' needs a value").c_str());
      grid_crs = value;
    } else if (options && option_value(argc, argv, &i, "--region", "--region", &value)) {
      if (value == nullptr)
        return bad_usage((std::string("option '") + a + "' needs a value").c_str());
      std::string field;
      int given = 0;
      for (const char *p = value;; ++p) {
        if (*p == ',' || *p == '\0') {
          if (given == 4 || !argument_number(field.c_str(), &rule.region[given]))
            given = 5;
          else
            ++given;
          field.clear();
          if (*p == '\0')
            break;
        } else {
          field += *p;
        }
      }
      if (given != 4 || !(rule.region[0] <= rule.region[1]) || !(rule.region[2] <= rule.region[3]))
        return bad_usage((std::string("'") + value +
                          "', the region, is not XMIN,XMAX,YMIN,YMAX, each minimum no greater "
                          "than its maximum")
                             .c_str());
      rule.has_region = true;
    } else if (options && std::strcmp(a, "--raw") == 0) {
      raw = true;
    } else if (options && std::strcmp(a, "--pixel-edge") == 0) {
      rule.to_edge = true;
    } else if (options && option_value(argc, argv, &i, "--digits", "--digits", &value)) {
      if (value == nullptr)
        return bad_usage((std::string("option '") + a + "' needs a value").c_str());
      const char *end = value + std::strlen(value);
      if (auto r = std::from_chars(value, end, digits);
          r.ptr != end || r.ec != std::errc() || digits < 1 || digits > 17)
        return bad_usage(
            (std::string("'") + value + "', the digits, is not a whole number from 1 to 17")
                .c_str());
    } else if (options && (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0)) {
      std::fputs(usage, stdout);
      return output_status();
    } else if (options && std::strcmp(a, "--version") == 0) {
      std::puts("gridsample " GRIDTOOLS_VERSION);
      return output_status();
    } else if (double v; options && a[0] == '-' && a[1] != '\0' && !argument_number(a, &v)) {
      return bad_usage((std::string("unknown option '") + a + "'").c_str());
    } else {
      words.push_back(a);
    }
  }
  // A number first, where no file has that name, is a point given before
  // the grid file, or without it; the last two words, where they are such
  // numbers, are a point.
  double v;
  auto point_word = [&v](const char *word) {
    return argument_number(word, &v) && access(word, F_OK) != 0;
  };
  if (!words.empty() && point_word(words[0]))
    return bad_usage(
        (std::string("'") + words[0] + "' is a number, not a grid file: the grid file comes first")
            .c_str());
  std::size_t files = words.size();
  double x = 0, y = 0;
  const bool one_point = files >= 3 && point_word(words[files - 2]);
  if (one_point) {
    x = v;
    if (!argument_number(words[files - 1], &y))
      return bad_usage((std::string("'") + words[files - 1] + "' is not a number").c_str());
    files -= 2;
  } else if (files >= 2 && point_word(words[files - 1])) {
    return bad_usage("give a point as two numbers, X Y");
  }
  if (files == 0)
    return bad_usage("no grid file given");

  static char out[1 << 16];
  std::setvbuf(stdout, out, _IOFBF, sizeof out);
  // A pipe holds 64 KB by default, and the lines of a block wait on its
  // reader every 64 KB; a larger one, where the system allows it, takes
  // fewer turns.
  struct stat st;
  if (fstat(1, &st) == 0 && S_ISFIFO(st.st_mode))
    widen_pipe(1);
  const GridLayout layout =
      xyz ? GridLayout::headerless_xyz : GridLayout::single_surface_or_ascii_grid;
  std::vector<Column> grids;
  auto release_all = [&grids] {
    for (Column &c : grids) {
      free_points_transform(c.points);
      release_grid(&c.held);
    }
  };
  int status = 0;
  for (std::size_t f = 0; f < files; ++f) {
    // The file's bands, read together.
    std::vector<LoadedGrid> loaded;
    const bool accepted = load_any_grid_bands(words[f], layout, bands, raw, &loaded, nullptr,
                                              rule.has_region ? rule.region : nullptr);
    if (!accepted)
      for (LoadedGrid &refused : loaded)
        add_way_on(&refused, {"which gridsample --xyz reads", "read it without --xyz",
                              "gdal_translate -of XYZ turns a raster into x y z text, which "
                              "gridsample --xyz reads"});
    for (std::size_t k = 0; k < loaded.size(); ++k) {
      const int band = bands.empty() ? static_cast<int>(k) + 1 : bands[k];
      grids.emplace_back();
      Column &c = grids.back();
      if (hold_loaded_grid(&c.held, &loaded[k], words[f], accepted) != 1) {
        grids.pop_back();
        for (std::size_t other = k + 1; other < loaded.size(); ++other)
          free_loaded_grid(&loaded[other]);
        release_all();
        return 1;
      }
      // A band's description names its column where it is one field.
      const std::string &described = c.held.loaded.description;
      if (files == 1 && !described.empty() &&
          described.find_first_of(" \t,;\"") == std::string::npos) {
        c.name = described;
      } else {
        c.name = std::to_string(files == 1 ? band : static_cast<int>(grids.size()));
        c.name.insert(c.name.begin(), 'z');
      }
      LoadedGrid &grid = c.held.loaded;
      // The grid's coordinate system as given, and the points'
      // transformation into it.
      std::string why;
      if (grid_crs != nullptr && !crs_wkt(grid_crs, &grid.crs, &why)) {
        release_all();
        return bad_usage(why.c_str());
      }
      if (points_crs != nullptr && grid.crs.empty()) {
        warn(&c.held,
             "has no coordinate system to take points in '%s' into: --grid-crs gives it one",
             points_crs);
        release_all();
        return 1;
      }
      if (points_crs != nullptr &&
          (c.points = points_transform(points_crs, grid.crs, &why)) == nullptr) {
        warn(&c.held, "%s", why.c_str());
        release_all();
        return 1;
      }
      for (const std::string &line :
           ready_for_sampling(&grid, has_nodata ? &nodata : nullptr, nodata_given))
        warn(&c.held, "%s", line.c_str());
      // A grid cut short by a read error or by damaged data is answered as
      // far as it was read, but the run is no success.
      if (grid.read_error != 0 || !grid.damage.what.empty())
        status = 1;
    }
  }
  if (grids.size() == 1)
    grids[0].name.assign(1, 'z');
  if (one_point) {
    // The point's line as a record's: x, y and a z a column.
    std::vector<double> z(grids.size());
    for (std::size_t c = 0; c < grids.size(); ++c) {
      double gx = x, gy = y;
      if (grids[c].points != nullptr)
        transform_points(grids[c].points, &gx, &gy, 1);
      sample_points(grid_view(grids[c].held.loaded), rule, &gx, &gy, &z[c], 1);
    }
    print_point(x, y, z.data(), z.size(), digits);
  } else {
    int sampled = sample_input(grids, rule, digits);
    status = sampled != 0 ? sampled : status;
  }
  release_all();
  int written = output_status();
  return written != 0 ? written : status;
}
