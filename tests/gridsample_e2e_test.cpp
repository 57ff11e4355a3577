// gridsample run as a user runs it: arguments, points on standard input,
// exact standard output, the gist of standard error and the exit status.
#include "compress.h"
#include "console.h"
#include "gridfile.h"
#include "lookup.h"
#include "support.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

// x = 0..3, y = 0..4, z = x + 10y.
const std::string grid_4x5 = "4 5\n"
                             "0 0 0 1 0 1 2 0 2 3 0 3\n"
                             "0 1 10 1 1 11 2 1 12 3 1 13\n"
                             "0 2 20 1 2 21 2 2 22 3 2 23\n"
                             "0 3 30 1 3 31 2 3 32 3 3 33\n"
                             "0 4 40 1 4 41 2 4 42 3 4 43\n";
// A zero step along x: x = 1, 1, 2 in every row.
const std::string zero_step = "3 2 1 0 0 1 0 1 2 0 2 1 1 10 1 1 11 2 1 12";

// One zstd frame holding text as a raw block, whose header asks for a window
// of 2^window_log bytes.
std::string zstd_frame_with_window(int window_log, const std::string &text) {
  std::string f("\x28\xb5\x2f\xfd\x00", 5);
  f += static_cast<char>((window_log - 10) << 3);
  const std::uint32_t block = static_cast<std::uint32_t>(text.size()) << 3 | 1; // last, raw
  for (int i = 0; i < 3; ++i)
    f += static_cast<char>(block >> (8 * i) & 0xff);
  return f + text;
}

// grid_4x5 with node (1, 1) missing, as -9999.
const std::string grid_4x5_with_missing = [] {
  std::string g = grid_4x5;
  g.replace(g.find(" 11 "), 4, " -9999 ");
  return g;
}();

// A 4 x 3 grid as GDAL's XYZ driver writes it: x = 0..3, y = 4, 3, 2 from
// the top row down, z = x + 10y, the fields separated by sep, under a line
// of names if asked, and only the first `records` records, less record
// `left_out`.
std::string xyz_4x3(const std::string &sep, bool names, int records = 12, int left_out = -1) {
  std::string text = names ? "X" + sep + "Y" + sep + "Z\n" : "";
  for (int k = 0; k < records; ++k) {
    if (k == left_out)
      continue;
    int c = k % 4, y = 4 - k / 4;
    text += std::to_string(c) + sep + std::to_string(y) + sep + std::to_string(c + 10 * y) + "\n";
  }
  return text;
}

struct Invocation {
  const char *what;
  std::string grid; // written as g
  std::vector<std::string> args;
  std::string input;
  std::string output;
  int status;
  std::string error = "";     // the gist of standard error; empty: nothing there
  bool output_begins = false; // output is how standard output begins, not all of it
};

void PrintTo(const Invocation &r, std::ostream *os) { *os << r.what; }

const Invocation runs[] = {
    {"a point inside", grid_4x5, {"g", "2", "3.5"}, "", "2 3.5 37\n", 0},
    {"a point on a node", grid_4x5, {"g", "1", "2"}, "", "1 2 21\n", 0},
    {"the last row and column", grid_4x5, {"g", "3", "4"}, "", "3 4 43\n", 0},
    {"a step beyond the last row, where gridprobe extrapolates",
     grid_4x5,
     {"g", "2", "4.75"},
     "",
     "2 4.75 nan\n",
     0},
    {"negative numbers as arguments", grid_4x5, {"g", "-0.5", "1"}, "", "-0.5 1 nan\n", 0},
    {"-inf and -nan as arguments", grid_4x5, {"g", "-inf", "-nan"}, "", "-inf -nan nan\n", 0},
    {"an argument that starts with -.", grid_4x5, {"g", "-.5", "1"}, "", "-0.5 1 nan\n", 0},
    {"outside on each side",
     grid_4x5,
     {"g"},
     "-0.5 1\n3.25 1\n1 -0.25\n1 4.5\n-0 0\n3 0\n0 4\n",
     "-0.5 1 nan\n3.25 1 nan\n1 -0.25 nan\n1 4.5 nan\n-0 0 0\n3 0 3\n0 4 40\n",
     0},
    // A record a line: x and y its first two fields, the line kept byte for
    // byte, z added as its last field in the separator it has after x.
    {"more fields after x and y, and each separator",
     grid_4x5,
     {"g"},
     "1 1 5\n2,3.5,a\n2\t3.5\tnorth gate\n1;2;x;y\n1 , 2 , 3\n1\t\t2 3.5\n0.5,\t0.5\n",
     "1 1 5 11\n2,3.5,a,37\n2\t3.5\tnorth gate\t37\n1;2;x;y;21\n1 , 2 , 3,21\n1\t\t2 3.5\t21\n"
     "0.5,\t0.5,5.5\n",
     0},
    {"x and y as written, an empty last field, blanks and a comment at the end",
     grid_4x5,
     {"g"},
     "2.500,3.50\n2,3.5,\n2\t3.5\t\n2 3.5   \n2 3.5 # gate\n2,3.5,\"a\"\"\",b\"  # c\n",
     "2.500,3.50,37.5\n2,3.5,,37\n2\t3.5\t\t37\n2 3.5 37   \n2 3.5 37 # gate\n"
     "2,3.5,\"a\"\"\",b\",37  # c\n",
     0},
    {"quoted numbers, and a doubled quote in a quoted name",
     grid_4x5,
     {"g"},
     "name,x,y\n\"a\"\",b\",\"2\",\"3.5\"\n",
     "name,x,y,z\n\"a\"\",b\",\"2\",\"3.5\",37\n",
     0,
     "gridsample: -: x from column 2, \"x\", and y from column 3, \"y\"\n"},
    {"a names line that names y alone",
     grid_4x5,
     {"g"},
     "lat,b\n2,1\n",
     "",
     2,
     "gridsample: -: line 1: names y, column 1, \"lat\", but no x column: name it x, lon, long, "
     "longitude or easting\n"},
    {"a names line that names x alone",
     grid_4x5,
     {"g"},
     "id\tlon\n2\t1\n",
     "",
     2,
     "gridsample: -: line 1: names x, column 2, \"lon\", but no y column: name it y, lat, latitude "
     "or northing\n"},
    {"a quoted field with a comma, and several numbers after y",
     grid_4x5,
     {"g"},
     "2,3.5,\"north, gate\"\n1 2 3 4 5\n",
     "2,3.5,\"north, gate\",37\n1 2 3 4 5 21\n",
     0},
    {"comments, segment headers and blank lines pass through",
     grid_4x5,
     {"g"},
     "# a comment\n> segment 1\n1 1\n\n  \n> segment 2\n2 2\n",
     "# a comment\n> segment 1\n1 1 11\n\n  \n> segment 2\n2 2 22\n",
     0},
    {"a line of names, z named after it",
     grid_4x5,
     {"g"},
     "x,y,name\n2,3.5,gate\n",
     "x,y,name,z\n2,3.5,gate,37\n",
     0},
    {"named columns in another order",
     grid_4x5,
     {"g"},
     "id,Lat,LON,station name\n7,3.5,2.000,Bad Ragaz\n8,1,1\n",
     "id,Lat,LON,station name,z\n7,3.5,2.000,Bad Ragaz,37\n8,1,1,11\n",
     0,
     "gridsample: -: x from column 3, \"LON\", and y from column 2, \"Lat\"\n"},
    {"Windows line ends", grid_4x5, {"g"}, "1 1\r\n2 3.5\r\n", "1 1 11\r\n2 3.5 37\r\n", 0},
    {"a line with one number",
     grid_4x5,
     {"g"},
     "1 1\n3\n2 2\n",
     "1 1 11\n",
     2,
     "gridsample: -: line 2: an x with no y\n"},
    {"a zero step",
     zero_step,
     {"g"},
     "1 0.5\n1.5 0.5\n",
     "1 0.5 nan\n1.5 0.5 nan\n",
     0,
     "gridsample: g: the step along x is 0: the lookup assumes a regular grid and gives nan "
     "everywhere\n"},
    {"NaN coordinates", grid_4x5, {"g"}, "nan 1\n1 -nan\n", "nan 1 nan\n1 -nan nan\n", 0},
    {"empty input", grid_4x5, {"g"}, "", "", 0},
    // In a block, an x whose y stands several pieces on, past white space
    // that fills whole pieces.
    {"an x and its y 20,000 spaces apart, among many points",
     grid_4x5,
     {"g"},
     [] {
       std::string points = "2" + std::string(20000, ' ') + "3\n";
       for (int i = 0; i < 8000; ++i)
         points += "0.5 0.5\n";
       return points;
     }(),
     [] {
       std::string lines = "2" + std::string(20000, ' ') + "3 32\n";
       for (int i = 0; i < 8000; ++i)
         lines += "0.5 0.5 5.5\n";
       return lines;
     }(),
     0},
    {"a stray word",
     grid_4x5,
     {"g"},
     "1 1\n2 2\n3 three\n",
     "1 1 11\n2 2 22\n",
     2,
     "gridsample: -: line 3: \"three\" is not a number"},
    {"an x without a y at the end",
     grid_4x5,
     {"g"},
     "1 1\n2",
     "1 1 11\n",
     2,
     "gridsample: -: line 2: an x with no y\n"},
    {"a zstd grid", compressed("zstd", grid_4x5), {"g"}, "2 3.5\n1 4\n", "2 3.5 37\n1 4 41\n", 0},
    {"a gzip grid cut short",
     [] {
       std::string data = compressed("gzip", grid_4x5);
       return data.substr(0, data.size() * 2 / 3);
     }(),
     {"g", "1", "1"},
     "",
     "1 1 nan\n",
     1,
     "gridsample: g: gzip data cut short; only "},
    // A word that the end of damaged data ended may be the start of a longer
    // number: "4.062" of 4.0625, or "-" of -4.0625. It is not read.
    {"gzip data cut inside the last number",
     compressed("gzip", "2 2\n0 0 0\n1 0 0\n0 1 0\n1 1 4.0625\n").substr(0, 34),
     {"g", "1", "1"},
     "",
     "1 1 nan\n",
     1,
     "gridsample: g: gzip data cut short; only 3 of 4 nodes read\n"},
    {"gzip data cut behind the sign of the last number",
     compressed("gzip", "2 2\n0 0 0\n1 0 0\n0 1 0\n1 1 -4.0625\n").substr(0, 30),
     {"g", "1", "1"},
     "",
     "1 1 nan\n",
     1,
     "gridsample: g: gzip data cut short; only 3 of 4 nodes read\n"},
    // The member that holds the records is read to its end, where its
    // checksum is, though the records end long before.
    {"a wrong gzip checksum long after the records",
     [] {
       std::string data = compressed("gzip", grid_4x5 + std::string(2400000, '\n'));
       data[data.size() - 6] ^= 1;
       return data;
     }(),
     {"g", "1", "1"},
     "",
     "1 1 11\n",
     1,
     "gridsample: g: gzip data corrupt: its checksum does not match; the nodes read may be "
     "wrong\n"},
    {"a gzip header with reserved flags",
     [] {
       std::string data = compressed("gzip", grid_4x5);
       data[3] |= 0x20;
       return data;
     }(),
     {"g", "1", "1"},
     "",
     "",
     1,
     "gridsample: g: gzip data corrupt: its header sets flags that gzip reserves\n"},
    {"a zstd window of 128 MiB",
     zstd_frame_with_window(27, grid_4x5),
     {"g", "1", "1"},
     "",
     "1 1 11\n",
     0},
    {"a zstd window of 256 MiB",
     zstd_frame_with_window(28, grid_4x5),
     {"g", "1", "1"},
     "",
     "",
     1,
     "gridsample: g: zstd data needs a window of 256 MiB, more than the 128 MiB allowed\n"},
    {"xz at its largest preset", compressed("xz", grid_4x5, 9), {"g", "1", "1"}, "", "1 1 11\n", 0},
    {"legacy LZMA data",
     std::string("\x5d\0\0\x80\0\xff\xff\xff\xff\xff\xff\xff\xff\0", 14),
     {"g", "1", "1"},
     "",
     "",
     1,
     "gridsample: g: no grid size at the start of the file: it holds legacy LZMA (.lzma) data"},
    {"the first bytes of zstd data only",
     "\x28\xb5\x2f",
     {"g", "1", "1"},
     "",
     "",
     1,
     "gridsample: g: no grid size at the start of the file: it holds the first bytes of zstd "
     "data, and nothing more\n"},
    {"--help", "", {"--help"}, "", "Usage: gridsample [OPTION]... FILE... [X Y]\n", 0, "", true},
    {"-h", "", {"-h"}, "", "Usage: gridsample [OPTION]... FILE... [X Y]\n", 0, "", true},
    {"--version", "", {"--version"}, "", "gridsample 1.0.0\n", 0},
    {"a missing file", "", {"missing"}, "", "", 1, "gridsample: missing: No such file"},
    {"a refused header", "0 3", {"g"}, "", "", 1, "gridsample: g: grid size must be at least"},
    {"no arguments", "", {}, "", "", 2, "gridsample: no grid file given"},
    {"one number only", grid_4x5, {"g", "1"}, "", "", 2, "gridsample: give a point"},
    {"a point before the grid file",
     grid_4x5,
     {"2", "3.5"},
     "",
     "",
     2,
     "gridsample: '2' is a number, not a grid file: the grid file comes first"},
    {"a point that is not a number", grid_4x5, {"g", "1", "y"}, "", "", 2, "gridsample: 'y'"},
    {"an unknown option", grid_4x5, {"-q", "g"}, "", "", 2, "gridsample: unknown option '-q'"},
    // GDAL's XYZ layout: no header, rows of one y (here from the top down), x
    // varying fastest, a line of names perhaps, any of its separators.
    {"an XYZ file",
     xyz_4x3(",", true),
     {"--xyz", "g"},
     "1.5 3\n0 4\n3 2\n",
     "1.5 3 31.5\n0 4 40\n3 2 23\n",
     0},
    {"an XYZ file whose names begin with digits",
     "3d_x,3d_y,z\n" + xyz_4x3(",", false),
     {"--xyz", "g", "1", "3"},
     "",
     "1 3 31\n",
     0},
    {"an XYZ file with names and a bad word, named by its line",
     "X,Y,Z\n0,4,40\n1,4,41\nx,3,30\n",
     {"--xyz", "g", "1", "4"},
     "",
     "1 4 nan\n",
     0,
     "gridsample: g: \"x\" on line 4 is not a number; the grid is the 2 records before it\n"},
    {"an XYZ file with tabs and semicolons",
     xyz_4x3("\t;", false),
     {"--xyz", "g", "1", "3"},
     "",
     "1 3 31\n",
     0},
    {"an XYZ file, gzip'd",
     compressed("gzip", xyz_4x3(" ", false)),
     {"--xyz", "g", "3", "4"},
     "",
     "3 4 43\n",
     0},
    {"an endless first line of no numbers, as --xyz",
     "",
     {"--xyz", "/dev/zero", "1", "1"},
     "",
     "",
     1,
     "gridsample: /dev/zero: not a grid of x y z records in rows: its first line, "
     "\"\\x00\\x00"},
    {"a line over 256 KB",
     grid_4x5,
     {"g"},
     "1 1\n" + std::string(300000, 'a') + "\n2 3.5\n",
     "1 1 11\n",
     2,
     "gridsample: -: line 2: is longer than 256 KB\n"},
    {"CSV points after a byte-order mark",
     grid_4x5,
     {"g"},
     "\xef\xbb\xbf"
     "1,2\n2,3.5\n",
     "1,2,21\n2,3.5,37\n",
     0},
    {"CSV points with names after a byte-order mark",
     grid_4x5,
     {"g"},
     "\xef\xbb\xbf"
     "x,y\n2,3.5\n",
     "x,y,z\n2,3.5,37\n",
     0},
    {"an XYZ file after a byte-order mark",
     "\xef\xbb\xbf" + xyz_4x3(",", false),
     {"--xyz", "g", "1", "3"},
     "",
     "1 3 31\n",
     0},
    {"names that begin like numbers",
     grid_4x5,
     {"g"},
     "1st,2nd\n2,3.5\n",
     "1st,2nd,z\n2,3.5,37\n",
     0},
    {"a bad word after a names line names its own line",
     grid_4x5,
     {"g"},
     "x,y\n2,3.5\nfoo 1\n",
     "x,y,z\n2,3.5,37\n",
     2,
     "gridsample: -: line 3: \"foo\" is not a number\n"},
// Files a grid may come in that are read by other tools, named with
// what turns them into text.
// A raster's start that no raster reader takes: GDAL's refusal, or the
// text readers' where the build has no GDAL.
#if GRIDTOOLS_TEST_GDAL
    {"a TIFF image",
     std::string("II*\0\x08\0\0\0", 8),
     {"g", "1", "1"},
     "",
     "",
     1,
     "gridsample: g: not a raster GDAL reads: "},
    {"a netCDF file, as --xyz",
     std::string("CDF\x01\0\0\0\0", 8),
     {"--xyz", "g", "1", "1"},
     "",
     "",
     1,
     "gridsample: g: not a raster GDAL reads: "},
#else
    {"a TIFF image",
     std::string("II*\0\x08\0\0\0", 8),
     {"g", "1", "1"},
     "",
     "",
     1,
     "gridsample: g: no grid size at the start of the file: it holds a TIFF image (GeoTIFF "
     "perhaps), which is not read: gdal_translate -of XYZ turns a raster into x y z text, which "
     "gridsample --xyz reads; this build reads no rasters itself, having been made without "
     "GDAL\n"},
    {"a netCDF file, as --xyz",
     std::string("CDF\x01\0\0\0\0", 8),
     {"--xyz", "g", "1", "1"},
     "",
     "",
     1,
     "gridsample: g: no x y z records: it holds a netCDF file, which is not read: gdal_translate "
     "-of XYZ turns a raster into x y z text, which gridsample --xyz reads; this build reads no "
     "rasters itself, having been made without GDAL\n"},
#endif
    {"binary data that is no known kind",
     std::string("\x01\x02grid\0\0", 8),
     {"g", "1", "1"},
     "",
     "",
     1,
#if GRIDTOOLS_TEST_GDAL
     "gridsample: g: not a raster GDAL reads: "},
#else
     "gridsample: g: no grid size at the start of the file: it holds binary data, not text; this "
     "build reads no rasters itself, having been made without GDAL\n"},
#endif
    {"an ESRI ASCII grid after a byte-order mark",
     "\xef\xbb\xbf"
     "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n1 2\n3 4\n",
     {"g", "1", "1"},
     "",
     "1 1 2.5\n",
     0},
    {"a coordinate system's .prj for the grid",
     "PROJCS[\"WGS 84 / UTM zone 32N\",GEOGCS[\"WGS 84\"]]",
     {"g", "1", "1"},
     "",
     "",
     1,
     "gridsample: g: no grid size at the start of the file: it holds a coordinate system in WKT, "
     "as a .prj file does, not a grid\n"},
    {"an ESRI ASCII grid, given to --xyz",
     "ncols 2\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize 1\n1 2\n",
     {"--xyz", "g", "1", "1"},
     "",
     "",
     1,
     "gridsample: g: not a grid of x y z records in rows: no x y z records; it starts as an ESRI "
     "ASCII grid does: read it without --xyz\n"},
    {"a band of a text grid",
     grid_4x5,
     {"--band", "2", "g", "1", "1"},
     "",
     "",
     1,
     "gridsample: g: a text grid has one band: there is no band 2\n"},
    {"a band that is no number",
     grid_4x5,
     {"-b", "x", "g", "1", "1"},
     "",
     "",
     2,
     "gridsample: 'x', the band, is neither all nor whole numbers from 1 on, as 1,3\n"},
    {"band 0",
     grid_4x5,
     {"--band=0", "g", "1", "1"},
     "",
     "",
     2,
     "gridsample: '0', the band, is neither all nor whole numbers from 1 on, as 1,3\n"},
    {"bzip2 data",
     "BZh91AY&SY",
     {"g", "1", "1"},
     "",
     "",
     1,
     "gridsample: g: no grid size at the start of the file: it holds bzip2 data, which is not "
     "read: bzip2 -dc turns it into text\n"},
    {"a zip archive",
     std::string("PK\x03\x04\x14\0", 6),
     {"g", "1", "1"},
     "",
     "",
     1,
     "gridsample: g: no grid size at the start of the file: it holds a zip archive, which is not "
     "read: unzip -p turns the file in it into text\n"},
    {"text that begins as legacy LZMA does only in its first byte",
     "]x 1\n",
     {"g", "1", "1"},
     "",
     "",
     1,
     "gridsample: g: no grid size at the start of the file\n"},
    {"two null bytes between xz streams",
     compressed("xz", grid_4x5.substr(0, 40)) + std::string(2, '\0') +
         compressed("xz", grid_4x5.substr(40)),
     {"g", "2", "3.5"},
     "",
     "2 3.5 nan\n",
     1,
     "gridsample: g: garbage after the xz data; only 5 of 20 nodes read\n"},
    {"four null bytes between xz streams",
     compressed("xz", grid_4x5.substr(0, 40)) + std::string(4, '\0') +
         compressed("xz", grid_4x5.substr(40)),
     {"g", "2", "3.5"},
     "",
     "2 3.5 37\n",
     0},
    {"a grid file with a header, given to --xyz",
     grid_4x5,
     {"--xyz", "g", "2", "3.5"},
     "",
     "",
     1,
     "gridsample: g: not a grid of x y z records in rows: y changes from the first record to the "
     "second, where x should vary fastest along rows of one y; it starts with a grid size, \"4 "
     "5\", as a grid file with a header does: read it without --xyz\n"},
    {"an XYZ file whose last, short row breaks it",
     "0 1 5\n1 1 6\n2 1 7\n0 0 3\n1 9 4\n",
     {"--xyz", "g", "1", "1"},
     "",
     "",
     1,
     "gridsample: g: not a grid of x y z records in rows: row 1 has 1 nodes, where the first row "
     "has 3\n"},
    {"an XYZ file of the fewest bytes, with no final line break",
     "0 0 0\n1 0 1\n0 1 2\n1 1 3",
     {"--xyz", "g", "0.5", "0.5"},
     "",
     "0.5 0.5 1.5\n",
     0},
    // The sample cut after its 16th node: the last row is unread, so the
    // cells next to it have a missing corner.
    {"a cut grid, between its last two rows",
     "4 5" + grid_4x5.substr(3, grid_4x5.find("0 4 40") - 3),
     {"g"},
     "2 2.5\n2 3.5\n2 4.5\n",
     "2 2.5 27\n2 3.5 nan\n2 4.5 nan\n",
     0,
     "gridsample: g: only 16 of 20 nodes read: the text ends there\n"},
    // GDAL's float32 bands: gdalinfo prints FLT_MAX as -3.4028235e+38, the
    // band's XYZ has it as a double.
    {"nodata as a float32 band's, printed short",
     "2 2\n0 0 1\n1 0 -3.4028234663852886e+38\n0 1 3\n1 1 4\n",
     {"--nodata", "-3.4028235e+38", "g", "0.5", "0.5"},
     "",
     "0.5 0.5 nan\n",
     0},
    {"nodata that no node has",
     grid_4x5,
     {"--nodata", "-9999", "g", "0.5", "0.5"},
     "",
     "0.5 0.5 5.5\n",
     0,
     "gridsample: g: no node has z = -9999, the nodata value, as a double or as a float32\n"},
    {"every point outside",
     grid_4x5,
     {"g"},
     "10 1\n11 2\n",
     "10 1 nan\n11 2 nan\n",
     0,
     "gridsample: g: no point lay inside the grid's nodes, x from 0 to 3 and y from 0 to 4; the "
     "points' x runs from 10 to 11 and y from 1 to 2\n"},
    {"every point outside, as with x and y swapped",
     grid_4x5,
     {"g"},
     "3.5 2\n4 1\n",
     "3.5 2 nan\n4 1 nan\n",
     0,
     "gridsample: g: no point lay inside the grid's nodes, x from 0 to 3 and y from 0 to 4; the "
     "points' x runs from 3.5 to 4 and y from 1 to 2: x and y may be swapped\n"},
    // The span of a grid read in part is where its steps put the last row.
    {"every point past the last row of a grid read in part",
     grid_4x5.substr(0, grid_4x5.find("0 2 20") + 10),
     {"g"},
     "1 4.5\n",
     "1 4.5 nan\n",
     0,
     "gridsample: g: only 9 of 20 nodes read: the text ends there\ngridsample: g: no point lay "
     "inside the grid's nodes, x from 0 to 3 and y from 0 to 4; the points' x runs from 1 to 1 and "
     "y from 4.5 to 4.5\n"},
    {"nodata as the last node",
     grid_4x5.substr(0, grid_4x5.size() - 3) + "-9999\n",
     {"--nodata", "-9999", "g"},
     "2.5 3.5\n1.5 3.5\n",
     "2.5 3.5 nan\n1.5 3.5 36.5\n",
     0},
    {"a names line of 60 KB",
     grid_4x5,
     {"g"},
     std::string(60000, 'a') + "\n2 3.5\n",
     std::string(60000, 'a') + " z\n2 3.5 37\n",
     0},
    {"an XYZ file with a short row",
     xyz_4x3(" ", false, 12, 5),
     {"--xyz", "g", "1", "3"},
     "",
     "",
     1,
     "gridsample: g: not a grid of x y z records in rows: row 1 has 3 nodes, where the first row "
     "has 4\n"},
    {"an XYZ file with a short last row",
     xyz_4x3(" ", false, 11),
     {"--xyz", "g", "1", "3"},
     "",
     "",
     1,
     "gridsample: g: not a grid of x y z records in rows: the last row, row 2, has 3 nodes, where "
     "the first row has 4\n"},
    {"an XYZ file with y varying fastest",
     "0 0 1\n0 1 2\n1 0 3\n1 1 4\n",
     {"--xyz", "g", "0", "0"},
     "",
     "",
     1,
     "gridsample: g: not a grid of x y z records in rows: y changes from the first record to the "
     "second, where x should vary fastest along rows of one y\n"},
    // GDAL's XYZ of a tile that starts on whole degrees: its first line
    // would read as a header of 9 x 48 nodes.
    {"an XYZ file without --xyz", xyz_4x3(" ", false), {"g", "1", "3"}, "", "1 3 31\n", 0},
    {"an XYZ file starting on whole numbers, without --xyz",
     "9 48 738\n10 48 740\n9 47 700\n10 47 702\n",
     {"g", "9.5", "47.5"},
     "",
     "9.5 47.5 720\n",
     0},
    {"an XYZ file with names, without --xyz",
     xyz_4x3(",", true),
     {"g", "1", "3"},
     "",
     "",
     1,
     "gridsample: g: no grid size at the start of the file: it starts as a headerless x y z file "
     "does, which gridsample --xyz reads\n"},
    {"points separated by commas, under a line of names",
     grid_4x5,
     {"g"},
     "x,y\n1,2\n2;3.5\n",
     "x,y,z\n1,2,21\n2;3.5;37\n",
     0},
    // -9999 marks a node with no value, as GDAL's and ESRI's grids do: nan in
    // the cells it is a corner of, and the value as it stands elsewhere.
    {"nodata",
     grid_4x5_with_missing,
     {"-n", "-9999", "g"},
     "0.5 0.5\n2.5 3.5\n3 4\n",
     "0.5 0.5 nan\n2.5 3.5 37.5\n3 4 43\n",
     0},
    {"nodata as --nodata=VALUE",
     grid_4x5_with_missing,
     {"--nodata=-9999", "g", "1", "1"},
     "",
     "1 1 nan\n",
     0},
    {"nodata that is not a number",
     grid_4x5,
     {"-n", "none", "g"},
     "",
     "",
     2,
     "gridsample: 'none', the nodata value, is not a number"},
    {"the nodata option without its value",
     grid_4x5,
     {"g", "-n"},
     "",
     "",
     2,
     "gridsample: option '-n' needs a value"},
    // The methods beside bilinear, a fill for points outside, the pixels'
    // edge and the digits of z.
    {"nearest, its ties and its edge",
     grid_4x5,
     {"--method", "nearest", "g"},
     "2.5 3.5\n-0.5 0\n3.49 4.49\n3.5 4\n",
     "2.5 3.5 43\n-0.5 0 0\n3.49 4.49 43\n3.5 4 nan\n",
     0},
    {"bicubic, a plane inside and outside",
     grid_4x5,
     {"--method=bicubic", "g"},
     "2.25 3.5\n0.5 0.25\n3.25 4\n",
     "2.25 3.5 37.25\n0.5 0.25 3\n3.25 4 nan\n",
     0},
    {"a fill for points outside, not for missing nodes",
     grid_4x5_with_missing,
     {"--fill", "-1", "-n", "-9999", "g"},
     "0.5 0.5\n9 9\n",
     "0.5 0.5 nan\n9 9 -1\n",
     0},
    {"to the pixels' edge",
     grid_4x5,
     {"--pixel-edge", "--method", "bicubic", "g"},
     "-0.5 4.5\n3.5 -0.5\n3.6 0\n",
     "-0.5 4.5 44.5\n3.5 -0.5 -1.5\n3.6 0 nan\n",
     0},
    {"z with three digits",
     grid_4x5,
     {"--digits", "3", "g", "2.1", "3.33"},
     "",
     "2.1 3.33 35.4\n",
     0},
    {"a method that is none of the three",
     grid_4x5,
     {"--method", "spline", "g"},
     "",
     "",
     2,
     "gridsample: 'spline', the method, is none of bilinear, nearest and bicubic\n"},
    {"digits beyond 17",
     grid_4x5,
     {"--digits", "18", "g"},
     "",
     "",
     2,
     "gridsample: '18', the digits, is not a whole number from 1 to 17\n"},
    {"a fill that is not a number",
     grid_4x5,
     {"--fill", "none", "g"},
     "",
     "",
     2,
     "gridsample: 'none', the fill value, is not a number\n"},
    {"without nodata, -9999 is a height",
     grid_4x5_with_missing,
     {"g", "0.5", "0.5"},
     "",
     "0.5 0.5 -2497\n",
     0},
};

class Gridsample : public testing::TestWithParam<Invocation> {};

TEST_P(Gridsample, PrintsExactly) {
  const Invocation &run = GetParam();
  std::string dir = scratch_dir();
  if (!run.grid.empty())
    write_file(dir + "/g", run.grid);
  RunResult r = run_program({GRIDSAMPLE, run.args, dir, {}}, run.input);
  if (run.output_begins)
    EXPECT_EQ(r.out.rfind(run.output, 0), 0u) << r.out;
  else
    EXPECT_EQ(r.out, run.output) << run.what;
  EXPECT_EQ(r.status, run.status) << run.what;
  if (run.error.empty())
    EXPECT_EQ(r.err, "") << run.what;
  else
    EXPECT_EQ(r.err.rfind(run.error, 0), 0u) << run.what << ": " << r.err;
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Runs, Gridsample, testing::ValuesIn(runs),
                         [](const auto &info) { return case_name(info.param.what); });

TEST(GridsampleOutput, WriteErrorIsReported) {
  std::string dir = scratch_dir();
  write_file(dir + "/g", grid_4x5);
  Launch launch{GRIDSAMPLE, {"g"}, dir, {}};
  launch.stdout_path = "/dev/full";
  RunResult r = run_program(launch, "1 1\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "gridsample: write error: No space left on device\n");
  std::filesystem::remove_all(dir);
}

// Output that cannot be written ends the run at the first failed write,
// however much input there is still to come: a full disk, and a pipe whose
// reader has gone while SIGPIPE is ignored.
TEST(GridsampleOutput, StopsAtTheFirstFailedWrite) {
  std::string dir = scratch_dir();
  write_file(dir + "/g", grid_4x5);
  const std::string g = std::string("\"") + GRIDSAMPLE + "\" g";
  struct Case {
    std::string script;
    std::string error;
  } cases[] = {
      {"yes '1 1' | " + g + " > /dev/full", "gridsample: write error: No space left on device\n"},
      {"trap '' PIPE; yes '1 1' | " + g + " | head -c 1 > /dev/null; exit ${PIPESTATUS[1]}",
       "gridsample: write error: Broken pipe\n"},
  };
  for (const Case &c : cases) {
    RunResult r = run_program({"/bin/bash", {"-c", c.script}, dir, {}}, "", 20000);
    EXPECT_EQ(r.status, 1) << c.script;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.script << ": " << r.err;
  }
  std::filesystem::remove_all(dir);
}

// A read that fails is said as a read error and the run ends with status 1:
// of the points (standard input a directory, or closed) after answering
// those read before it, and of the grid after answering from the nodes read
// before it, in one piece and, on a file large enough to be split (over
// 4 MB, where the process has three cores or more), in chunks.
TEST(GridsampleInput, ReadErrors) {
  std::string dir = scratch_dir();
  write_file(dir + "/g", grid_4x5);
  std::string large = "1600 1600\n";
  for (int r = 0; r < 1600; ++r)
    for (int c = 0; c < 1600; ++c)
      large += std::to_string(c) + " " + std::to_string(r) + " 1.500000\n";
  write_file(dir + "/large", large);
  // Read by a decompressor on a thread of its own, whose read fails.
  const std::string large_gz = compressed("gzip", large);
  write_file(dir + "/large.gz", large_gz);
  const std::string g = std::string("exec \"") + GRIDSAMPLE + "\" g";
  struct Case {
    const char *what;
    Launch launch;
    std::string out, err;
  } cases[] = {
      {"points from a directory",
       {"/bin/sh", {"-c", g + " < /"}, dir, {}},
       "",
       "gridsample: -: read error: Is a directory\n"},
      {"points from a closed input",
       {"/bin/sh", {"-c", g + " <&-"}, dir, {}},
       "",
       "gridsample: -: read error: Bad file descriptor\n"},
      {"a grid file with a bad sector",
       {GRIDSAMPLE, {"g", "1", "1"}, dir, preload_env(FAILING_READ, {"FAILING_READ_AFTER=60"})},
       "1 1 nan\n",
       "gridsample: g: read error: Input/output error; only 8 of 20 nodes read\n"},
      {"a large grid file with a bad sector",
       {GRIDSAMPLE,
        {"large", "3", "1"},
        dir,
        preload_env(FAILING_READ, {"FAILING_READ_AFTER=" + std::to_string(large.size() / 2)})},
       "3 1 1.5\n",
       "gridsample: large: read error: Input/output error; only "},
      {"a large gzip file with a bad sector",
       {GRIDSAMPLE,
        {"large.gz", "3", "1"},
        dir,
        preload_env(FAILING_READ, {"FAILING_READ_AFTER=" + std::to_string(large_gz.size() / 2)})},
       "3 1 1.5\n",
       "gridsample: large.gz: read error: Input/output error; only "},
  };
  for (const Case &c : cases) {
    RunResult r = run_program(c.launch, "");
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.what << ": " << r.err;
  }
  std::filesystem::remove_all(dir);
}

// Many points, inside and outside the grid in no order, are answered in the
// order given, each with its own z. On grid_4x5 the lookup gives x + 10y
// exactly at points on a grid of quarters, up to a step beyond the last node.
TEST(GridsampleOutput, ManyPointsInOrder) {
  std::string dir = scratch_dir();
  write_file(dir + "/g", grid_4x5);
  std::string input, want;
  auto number = [](double v) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
  };
  for (int k = 0; k < 1000; ++k) {
    double x = (k * 7 % 19) / 4.0 - 0.5, y = (k * 5 % 23) / 4.0 - 0.5;
    bool inside = x >= 0 && x <= 3 && y >= 0 && y <= 4;
    input += number(x) + " " + number(y) + "\n";
    want += number(x) + " " + number(y) + " " + (inside ? number(x + 10 * y) : "nan") + "\n";
  }
  RunResult r = run_program({GRIDSAMPLE, {"g"}, dir, {}}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, want);
  std::filesystem::remove_all(dir);
}

// Points that come through a pipe a few at a time are answered as they come:
// each answer arrives while the input is still open.
TEST(GridsampleOutput, AnswersEachPointAsItComes) {
  std::string dir = scratch_dir();
  write_file(dir + "/g", grid_4x5);
  Child child;
  ASSERT_TRUE(start_child(&child, {GRIDSAMPLE, {"g"}, dir, {}}));
  send_input(&child, "1 1\n");
  EXPECT_TRUE(read_output_until(&child, "1 1 11\n", 5000)) << child.out;
  send_input(&child, "2 3.5\n3 4\n");
  EXPECT_TRUE(read_output_until(&child, "2 3.5 37\n3 4 43\n", 5000)) << child.out;
  close_input(&child);
  EXPECT_EQ(wait_child(&child, 5000), 0);
  EXPECT_EQ(child.out, "1 1 11\n2 3.5 37\n3 4 43\n");
  std::filesystem::remove_all(dir);
}

// Points in plenty, one a line, written in every way a number can be, with
// every kind of separator between x and y, some with more fields after
// them, and every kind of line end: scattered over the grid and beyond it,
// or along a track that crosses it back and forth.
std::string many_points(int count, bool track, std::mt19937 *rng) {
  const char *between[] = {" ", "\t", "  ", ",", " ; ", ", "};
  const char *after[] = {"\n", "\n", "\r\n", " 7 a\n", "\n\n", "  \n"};
  std::string text;
  char number[64];
  for (int k = 0; k < 2 * count; ++k) {
    double v = track ? 1.5 + 1.6 * std::sin(k * 0.001 + (k % 2) * 1.3)
                     : std::uniform_real_distribution<double>(-1, 5)((*rng));
    switch ((*rng)() % 5) {
    case 0:
      std::snprintf(number, sizeof number, "%.6f", v);
      break;
    case 1:
      std::snprintf(number, sizeof number, "%.17g", v);
      break;
    case 2:
      std::snprintf(number, sizeof number, "%.3e", v);
      break;
    case 3:
      std::snprintf(number, sizeof number, "%d", static_cast<int>(v));
      break;
    default:
      std::snprintf(number, sizeof number, "%+.2f", v);
    }
    text += number;
    text += k % 2 == 0 ? between[(*rng)() % 6] : after[(*rng)() % 6];
  }
  return text;
}

// The lines of text within its first `most` bytes.
std::string lines_of(const std::string &text, std::size_t most) {
  return text.substr(0, text.rfind('\n', most) + 1);
}

std::string repeated(const std::string &text, int times) {
  std::string all;
  for (int k = 0; k < times; ++k)
    all += text;
  return all;
}

// The first `count` processors this process may run on, as taskset takes
// them.
std::string processors(int count) {
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::string list;
  for (int c = 0; c < CPU_SETSIZE && count > 0; ++c)
    if (CPU_ISSET(c, &allowed)) {
      list += (list.empty() ? "" : ",") + std::to_string(c);
      --count;
    }
  return list.empty() ? "0" : list;
}

std::string one_processor() { return processors(1); }

// Compressed data whose checksum, or a later stream, is wrong after the
// records: what counts is the stream that holds the last record, read on
// to its end within 8 MB of text, and nothing after it, on one core and on
// all alike, however far ahead the reading ran.
TEST(GridsampleInput, DamageAfterTheRecordsOnAnyCoreCount) {
  std::string dir = scratch_dir();
  // The stream's checksum made wrong: gzip's CRC-32 is 8 bytes before the
  // end, zstd's 4.
  auto bad_checksum = [](const std::string &kind, const std::string &text) {
    std::string data = compressed(kind, text);
    data[data.size() - (kind == "gzip" ? 8 : 4)] ^= 1;
    return data;
  };
  const std::string tail4(4000000, '\n'), tail12(12000000, '\n');
  write_file(dir + "/bad.gz", bad_checksum("gzip", grid_4x5));
  write_file(dir + "/tail4.gz", bad_checksum("gzip", grid_4x5 + tail4));
  write_file(dir + "/tail12.gz", bad_checksum("gzip", grid_4x5 + tail12));
  write_file(dir + "/next.gz", compressed("gzip", grid_4x5) + bad_checksum("gzip", "1 2 3\n"));
  write_file(dir + "/later.gz",
             compressed("gzip", grid_4x5 + tail12) + bad_checksum("gzip", "1 2 3\n"));
  write_file(dir + "/later.zst",
             compressed("zstd", grid_4x5 + tail12) + bad_checksum("zstd", "1 2 3\n"));
  // A last number that ends its stream, where garbage follows, may go on in
  // the stream the garbage stands for: it is not read.
  std::string unended = grid_4x5;
  unended.pop_back();
  write_file(dir + "/unended.zst", compressed("zstd", unended) + "GARBAGE");
  for (const char *kind : {"gzip", "zstd", "xz"}) {
    const std::string data = compressed(kind, grid_4x5);
    write_file(dir + "/unchecked." + kind, data.substr(0, data.size() - 4));
  }
  const std::string corrupt =
      "gzip data corrupt: its checksum does not match; the nodes read may be wrong\n";
  const std::string unchecked = " data cut short before its check; the nodes read may be wrong\n";
  struct Case {
    const char *what, *file;
    bool points_on_input;
    int status;
    std::string err;
    const char *out = "2 3.5 37\n";
  } cases[] = {
      {"the last number at the stream's end, garbage after it", "unended.zst", false, 1,
       "garbage after the zstd data; only 19 of 20 nodes read\n", "2 3.5 nan\n"},
      {"gzip cut in its trailer", "unchecked.gzip", false, 1, "gzip" + unchecked},
      {"zstd cut in its checksum", "unchecked.zstd", false, 1, "zstd" + unchecked},
      {"xz cut in its footer", "unchecked.xz", false, 1, "xz" + unchecked},
      {"a wrong checksum", "bad.gz", false, 1, corrupt},
      {"a wrong checksum, points on standard input", "bad.gz", true, 1, corrupt},
      {"a wrong checksum 4 MB after the records", "tail4.gz", false, 1, corrupt},
      {"a wrong checksum 12 MB after the records", "tail12.gz", false, 0, ""},
      {"a wrong member right after the records' member", "next.gz", false, 0, ""},
      {"a wrong member 12 MB after the records", "later.gz", false, 0, ""},
      {"a wrong zstd frame 12 MB after the records", "later.zst", false, 0, ""},
  };
  for (const Case &c : cases)
    for (const std::string &cores : {one_processor(), std::string()}) {
      std::vector<std::string> args = {c.file};
      if (!c.points_on_input)
        args.insert(args.end(), {"2", "3.5"});
      if (!cores.empty())
        args.insert(args.begin(), {"-c", cores, GRIDSAMPLE});
      RunResult r = run_program({cores.empty() ? GRIDSAMPLE : "/usr/bin/taskset", args, dir, {}},
                                c.points_on_input ? "2 3.5\n" : "");
      EXPECT_EQ(r.out, c.out) << c.what << ", cores " << cores;
      EXPECT_EQ(r.status, c.status) << c.what << ", cores " << cores;
      EXPECT_EQ(r.err, c.err.empty() ? "" : std::string("gridsample: ") + c.file + ": " + c.err)
          << c.what << ", cores " << cores;
    }
  std::filesystem::remove_all(dir);
}

// A grid through a pipe is answered once its records have come, whatever
// follows them: a writer that keeps the pipe open and silent (as one that
// waits for the answer does), a long word, or many more records than the
// header asks for, plain and compressed, on one core and on all. Each run
// has a time bound of its own, so that a hang fails the case.
TEST(GridsampleFifo, AnsweredOnceTheRecordsHaveCome) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string dir = scratch_dir();
  std::string large = "1000 1000\n";
  for (int r = 0; r < 1000; ++r)
    for (int c = 0; c < 1000; ++c)
      large += std::to_string(c) + " " + std::to_string(r) + " " + std::to_string(c + 10 * r) +
               ".000000\n";
  write_file(dir + "/small", grid_4x5);
  write_file(dir + "/small.gz", compressed("gzip", grid_4x5));
  write_file(dir + "/small.zst", compressed("zstd", grid_4x5));
  write_file(dir + "/large", large);
  write_file(dir + "/large.xz", compressed("xz", large, 1));
  write_file(dir + "/large.pz.zst", zstd_frames(large, 1 << 20, true));
  write_file(dir + "/large.blocks.xz", xz_blocks(large, 1 << 20));
  // Records for twice the rows the header asks for, many more than the
  // reading runs ahead.
  std::string half = "1400 700\n";
  for (int r = 0; r < 1400; ++r)
    for (int c = 0; c < 1400; ++c)
      half += std::to_string(c) + " " + std::to_string(r) + " " + std::to_string(c + 10 * r) +
              ".000000\n";
  write_file(dir + "/half", half);
  write_file(dir + "/word", "4 6" + grid_4x5.substr(3) + std::string(1500000, '7') + "\n");
  // Far more text after the records than the reading thread holds, so that
  // it waits for room when they end.
  write_file(dir + "/tail.gz", compressed("gzip", large + std::string(12000000, '\n'), 1));
  // All but the last number, which comes a second later, alone.
  write_file(dir + "/early", grid_4x5.substr(0, grid_4x5.size() - 3));
  struct Case {
    const char *what, *file;
    bool held_open;
    const char *out;
    std::string err = "";
    const char *late = nullptr; // written a second after the file
  } cases[] = {
      {"the last number late and alone, the pipe held open", "early", true, "2 3.5 37\n", "",
       "4\n"},
      {"a large gzip grid, 12 MB of blank lines after it, the pipe held open", "tail.gz", true,
       "2 3.5 37\n"},
      {"a small grid, the pipe held open", "small", true, "2 3.5 37\n"},
      {"gzip, the pipe held open", "small.gz", true, "2 3.5 37\n"},
      {"zstd, the pipe held open", "small.zst", true, "2 3.5 37\n"},
      {"a large grid, the pipe held open", "large", true, "2 3.5 37\n"},
      {"a large xz grid, the pipe held open", "large.xz", true, "2 3.5 37\n"},
      {"a large grid in zstd frames, the pipe held open", "large.pz.zst", true, "2 3.5 37\n"},
      {"a large grid in xz blocks, the pipe held open", "large.blocks.xz", true, "2 3.5 37\n"},
      {"a header asking for half the records", "half", false, "2 3.5 37\n"},
      {"a word of 1.5 MB after the records", "word", false, "2 3.5 37\n",
       "only 20 of 24 nodes read: the text ends there\n"},
  };
  int runs = 0;
  // One core, two (where a plain pipe is read in rounds, not on a thread of
  // its own), and all.
  for (const Case &c : cases)
    for (const std::string &cores : {one_processor(), processors(2), std::string()}) {
      // A pipe of its own, so that a writer a failed run left cannot reach the next.
      const std::string fifo = "fifo" + std::to_string(++runs);
      ASSERT_EQ(mkfifo((dir + "/" + fifo).c_str(), 0600), 0);
      // The writer holds the pipe open for 30 s after the file, and is
      // ended with the run.
      const std::string late =
          c.late != nullptr ? std::string("; sleep 1; printf '") + c.late + "'" : "";
      const std::string writer = std::string("(cat ") + c.file + " 2>/dev/null" + late +
                                 (c.held_open ? "; exec sleep 30" : "") + ") > " + fifo +
                                 " & w=$!; ";
      const std::string run = (cores.empty() ? "" : "taskset -c " + cores + " ") + "\"" +
                              GRIDSAMPLE + "\" " + fifo + " 2 3.5";
      RunResult r = run_program(
          {"/bin/sh", {"-c", writer + run + "; s=$?; kill $w 2>/dev/null; exit $s"}, dir, {}}, "",
          10000);
      EXPECT_EQ(r.out, c.out) << c.what << ", cores " << cores;
      EXPECT_EQ(r.status, 0) << c.what << ", cores " << cores << ": " << r.err;
      EXPECT_EQ(r.err, c.err.empty() ? "" : "gridsample: " + fifo + ": " + c.err)
          << c.what << ", cores " << cores;
    }
  std::filesystem::remove_all(dir);
}

// On all the cores it may use, gridsample answers in blocks what one core
// answers point by point: the same lines, the same message, the same
// status, however the points run and wherever a bad word or the end comes,
// from a file and through a pipe.
TEST(GridsampleCores, AllCoresAnswerAsOne) {
  std::string dir = scratch_dir();
  write_file(dir + "/g", grid_4x5);
  std::mt19937 rng(21);
  const std::string scattered = many_points(150000, false, &rng);
  const std::string track = many_points(150000, true, &rng);
  std::string unended = scattered;
  while (!unended.empty() && (unended.back() == ' ' || unended.back() == '\n' ||
                              unended.back() == '\t' || unended.back() == '\r'))
    unended.pop_back();
  struct Case {
    const char *what;
    std::string input;
  } cases[] = {
      {"scattered", scattered},
      {"along a track", track},
      {"outside the grid",
       std::string(200000, ' ') + "7 7\n-3 1\n1 9\n" + scattered.substr(0, 9000)},
      {"a bad word early", "1 1\n2 x2\n" + scattered},
      {"a bad word in the middle", lines_of(scattered, 1500000) + "1.5.5 1\n" + track},
      {"a bad word as the last y", scattered + "\n1 \x1b[31m\n"},
      {"a lone x at the end", scattered + "3.25"},
      {"no final line break", unended},
      {"the shortest numbers, more than a block has room for", repeated("1 2 3 0\n", 150000)},
      {"one-digit points", repeated("1 2\n", 1500000)},
      {"every point outside", repeated("17 -3\n12.5 30\n", 100000) + "-4 9\n"},
      {"points, then a line of 5 MB, then points", lines_of(scattered, 60000) +
                                                       std::string(5000000, '7') + " 1\n" +
                                                       scattered.substr(0, 100000)},
      {"a line just short of the longest, and one just over it",
       lines_of(scattered, 60000) + "1 1 " + std::string(256 * 1024 - 4, 'a') + "\n" +
           lines_of(scattered, 60000) + "1 1 " + std::string(256 * 1024 - 3, 'a') + "\n"},
      {"many blocks, with a bad word near the end",
       many_points(700000, false, &rng) + lines_of(track, 200000) + "x 1 1\n"},
      {"empty", ""},
  };
  const std::string program = std::string("\"") + GRIDSAMPLE + "\" g";
  for (const Case &c : cases) {
    write_file(dir + "/points", c.input);
    RunResult one = run_program(
        {"/usr/bin/taskset", {"-c", one_processor(), GRIDSAMPLE, "g"}, dir, {}}, c.input, 60000);
    RunResult file =
        run_program({"/bin/sh", {"-c", "exec " + program + " < points"}, dir, {}}, "", 60000);
    RunResult pipe = run_program({GRIDSAMPLE, {"g"}, dir, {}}, c.input, 60000);
    EXPECT_EQ(one.out.empty(), c.input.empty()) << c.what;
    for (const RunResult *all : {&file, &pipe}) {
      const char *how = all == &file ? "from a file" : "through a pipe";
      EXPECT_TRUE(all->out == one.out) << c.what << ", " << how << ": " << all->out.size()
                                       << " bytes against one core's " << one.out.size();
      EXPECT_EQ(all->err, one.err) << c.what << ", " << how;
      EXPECT_EQ(all->status, one.status) << c.what << ", " << how;
    }
  }
  std::filesystem::remove_all(dir);
}

// Each method, its fill and its edge, answers on all cores what it answers on
// one, in blocks as point by point.
TEST(GridsampleCores, MethodsOnAllCoresAsOnOne) {
  std::string dir = scratch_dir();
  write_file(dir + "/g", grid_4x5_with_missing);
  std::mt19937 rng(5);
  const std::string points = many_points(150000, false, &rng);
  const std::vector<std::vector<std::string>> rules = {
      {"--method", "nearest"},
      {"--method", "bicubic", "-n", "-9999"},
      {"--method", "bicubic", "--pixel-edge", "--fill", "7"},
      {"--pixel-edge", "--fill", "-3", "--digits", "5"}};
  for (const auto &rule : rules) {
    std::vector<std::string> args = rule;
    args.push_back("g");
    std::vector<std::string> pinned = {"-c", one_processor(), GRIDSAMPLE};
    pinned.insert(pinned.end(), args.begin(), args.end());
    RunResult one = run_program({"/usr/bin/taskset", pinned, dir, {}}, points, 60000);
    RunResult all = run_program({GRIDSAMPLE, args, dir, {}}, points, 60000);
    EXPECT_EQ(one.status, 0) << rule[1] << ": " << one.err;
    EXPECT_TRUE(all.out == one.out)
        << rule[1] << ": " << all.out.size() << " bytes against " << one.out.size();
    EXPECT_EQ(all.err, one.err) << rule[1];
  }
  std::filesystem::remove_all(dir);
}

// Points that come through a pipe in plenty and then pause in the middle of
// a line are all answered before gridsample waits for the rest.
TEST(GridsampleCores, APauseMidLine) {
  std::string dir = scratch_dir();
  write_file(dir + "/g", grid_4x5);
  std::mt19937 rng(5);
  std::string points = many_points(30000, false, &rng) + "\n";
  RunResult whole = run_program({GRIDSAMPLE, {"g"}, dir, {}}, points + "2 3.5\n");
  ASSERT_EQ(whole.status, 0);
  ASSERT_EQ(whole.out.substr(whole.out.size() - 9), "2 3.5 37\n");
  Child child;
  ASSERT_TRUE(start_child(&child, {GRIDSAMPLE, {"g"}, dir, {}}));
  send_input(&child, points + "2 3.");
  const std::string before = whole.out.substr(0, whole.out.size() - 9);
  EXPECT_TRUE(read_output_until(&child, before, 20000)) << child.out.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(child.out, before) << "answered before the point was whole";
  send_input(&child, "5\n");
  close_input(&child);
  EXPECT_EQ(wait_child(&child, 20000), 0);
  EXPECT_TRUE(child.out == whole.out) << child.out.size() << " against " << whole.out.size();
  std::filesystem::remove_all(dir);
}

// The lookup behind gridsample is gridprobe's own: at (2, 3.5) it prints,
// bit for bit, what gridprobe's library call gives on the same grid (a grid
// of rounding steps, a decreasing x, a point below the grid among them),
// and nan where the point lies beyond the last node, where gridprobe
// extrapolates.
TEST(GridsampleLookup, SameAsGridprobe) {
  const std::string grids[] = {
      grid_4x5,
      "3 5 0 0 0 1 0 1 2 0 2 0 1 10 1 1 11 2 1 12 0 2 20 1 2 21 2 2 22 0 3 30 1 3 31 2 3 32 0 4 "
      "40 1 4 41 2 4 42",
      "3 2 0 3 0 0.8 3 0.8 1.6 3 1.6 0 4 4 0.8 4 4.8 1.6 4 5.6",
      "4 2 0.1 0.3 0.1 0.4 0.3 1.7 0.7 0.3 2.9 1.0 0.3 4.1 0.1 1.4 0.7 0.4 1.4 1.9 0.7 1.4 3.3 "
      "1.0 1.4 4.3",
      "4 5 3 0 3 2 0 2 1 0 1 0 0 0 3 1 13 2 1 12 1 1 11 0 1 10 3 2 23 2 2 22 1 2 21 0 2 20 3 3 33 "
      "2 3 32 1 3 31 0 3 30 3 4 43 2 4 42 1 4 41 0 4 40",
  };
  std::string dir = scratch_dir();
  for (const std::string &text : grids) {
    write_file(dir + "/g", text);
    RunResult r = run_program({GRIDSAMPLE, {"g", "2", "3.5"}, dir, {}}, "");
    ASSERT_EQ(r.status, 0) << text;
    ASSERT_EQ(r.out.rfind("2 3.5 ", 0), 0u) << r.out;
    std::string z = r.out.substr(6, r.out.size() - 7);
    double printed = 0;
    std::from_chars(z.data(), z.data() + z.size(), printed);

    feed_stdin(dir + "/g\n");
    testing::internal::CaptureStdout();
    HeldGrid held;
    ASSERT_EQ(load_grid(&held), 1);
    testing::internal::GetCapturedStdout();
    const GridView g = grid_view(held.loaded);
    double want = interpolate_at(g, 2.0, 3.5);
    double last_x = g.nodes[g.nx - 1].x, last_y = g.nodes[(g.ny - 1) * g.nx].y;
    bool beyond =
        (2.0 - g.nodes[0].x) * (2.0 - last_x) > 0 || (3.5 - g.nodes[0].y) * (3.5 - last_y) > 0;
    release_grid(&held);
    // nan stands for the +0.0 gridprobe gives outside the grid, and for
    // gridprobe's extrapolation beyond the last node.
    if (z == "nan")
      EXPECT_TRUE(beyond || std::bit_cast<std::uint64_t>(want) == 0u) << text;
    else if (beyond)
      ADD_FAILURE() << text << ": printed " << z << " beyond the last node";
    else
      EXPECT_EQ(std::bit_cast<std::uint64_t>(printed), std::bit_cast<std::uint64_t>(want))
          << text << ": printed " << z;
  }
  std::filesystem::remove_all(dir);
}

// A 5 x 4 grid whose cells are half a unit, its west edge at x = 10 and its
// south edge at y = 38.75, as an ESRI ASCII grid's rows (north first) and as
// the x y z text of the same nodes at the cells' centres, which GDAL's XYZ
// driver writes. Coordinates and heights are exact in binary, so every form
// gives the same doubles.
std::string formatted(const char *format, double a, double b = 0, double c = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

const double ascii_z[4][5] = {{95.5, 94.75, 5.625, 8.5, 83.5},
                              {73.5, -9999, 66.875, 30.75, 60.5},
                              {60.625, 58.125, 15.75, 43, 39.25},
                              {72.25, 99.5, 94.875, 54.375, 44.5}};

std::string ascii_rows() {
  std::string text;
  for (const auto &row : ascii_z) {
    for (double z : row)
      text += formatted(" %.17g", z);
    text += "\n";
  }
  return text;
}

std::string ascii_as_xyz() {
  std::string text;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 5; ++c)
      text += formatted("%.17g %.17g %.17g\n", 10.25 + 0.5 * c, 40.5 - 0.5 * r, ascii_z[r][c]);
  return text;
}

// Points over the whole grid and beyond it, cells next to the -9999 node
// among them.
const char ascii_points[] = "10.25 40.5\n10.5 40.25\n10.9 39.3\n12.25 39\n11.1 39.95\n"
                            "12.3 38.9\n10 38.75\n9 40\n11.6 39.77\n";

TEST(GridsampleAsciiGrid, ReadsAsTheSameXyzText) {
  const std::string dir = scratch_dir();
  write_file(dir + "/g.xyz", ascii_as_xyz());
  RunResult want =
      run_program({GRIDSAMPLE, {"--xyz", "-n", "-9999", "g.xyz"}, dir, {}}, ascii_points);
  ASSERT_EQ(want.status, 0) << want.err;
  ASSERT_NE(want.out.find(" nan\n"), std::string::npos); // the -9999 node's cells
  RunResult heights = run_program({GRIDSAMPLE, {"--xyz", "g.xyz"}, dir, {}}, ascii_points);
  const struct {
    const char *what, *header;
    bool nodata;
  } forms[] = {
      {"corner and cellsize",
       "ncols 5\nnrows 4\nxllcorner 10\nyllcorner 38.75\ncellsize 0.5\nNODATA_value -9999\n", true},
      {"centre, any order and case",
       "NROWS 4\nNCols 5\nyllcenter 39\nXLLCENTER 10.25\nCellSize 0.5\nnodata_value -9999\n", true},
      {"dx and dy, no nodata", "ncols 5\nnrows 4\nxllcorner 10\nyllcorner 38.75\ndx 0.5\ndy 0.5\n",
       false},
  };
  for (const auto &form : forms)
    for (bool gz : {false, true}) {
      const std::string text = form.header + ascii_rows();
      write_file(dir + "/g.asc", gz ? compressed("gzip", text) : text);
      for (const std::string &cores : {one_processor(), processors(4)}) {
        RunResult r = run_program({"/usr/bin/taskset", {"-c", cores, GRIDSAMPLE, "g.asc"}, dir, {}},
                                  ascii_points);
        const RunResult &same = form.nodata ? want : heights;
        EXPECT_EQ(r.out, same.out) << form.what << (gz ? ", gzip" : "") << ", cores " << cores;
        EXPECT_EQ(r.status, 0) << form.what;
        EXPECT_EQ(r.err, "") << form.what;
      }
    }
  // Cut short: the nodes never read are missing, not 0.
  write_file(dir + "/g.asc", std::string(forms[0].header) + ascii_rows().substr(0, 60));
  RunResult r = run_program({GRIDSAMPLE, {"g.asc"}, dir, {}}, "12.25 40.5\n11 39\n");
  EXPECT_EQ(r.out, "12.25 40.5 83.5\n11 39 nan\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "gridsample: g.asc: only 11 of 20 nodes read: the text ends there\n");
  std::filesystem::remove_all(dir);
}

// A grid large enough to be read in pieces on several threads: one core
// and all of them, and the x y z text of the same nodes, give the same bytes.
TEST(GridsampleAsciiGrid, LargeGridOnAnyCoreCount) {
  const int nx = 1500, ny = 1000;
  std::mt19937 rng(11);
  std::string asc = "ncols 1500\nnrows 1000\nxllcorner -100\nyllcorner 20\ncellsize 0.25\n", xyz;
  char number[64];
  for (int r = 0; r < ny; ++r) {
    for (int c = 0; c < nx; ++c) {
      std::snprintf(number, sizeof number, "%.6f",
                    std::uniform_real_distribution<double>(-500, 3000)(rng));
      asc += std::string(number) + (c + 1 < nx ? " " : "\n");
      xyz += formatted("%.17g %.17g ", -100 + 0.25 * c + 0.125, 20 + 0.25 * (ny - r) - 0.125) +
             number + "\n";
    }
  }
  std::string points;
  for (int k = 0; k < 20000; ++k)
    points += formatted("%.17g %.17g\n", std::uniform_real_distribution<double>(-101, 276)(rng),
                        std::uniform_real_distribution<double>(19, 271)(rng));
  const std::string dir = scratch_dir();
  write_file(dir + "/g.asc", asc);
  write_file(dir + "/g.xyz", xyz);
  RunResult want = run_program({GRIDSAMPLE, {"--xyz", "g.xyz"}, dir, {}}, points, 60000);
  ASSERT_EQ(want.status, 0) << want.err;
  for (const std::string &cores : {one_processor(), processors(4), std::string()}) {
    std::vector<std::string> args = {"g.asc"};
    if (!cores.empty())
      args.insert(args.begin(), {"-c", cores, GRIDSAMPLE});
    RunResult r = run_program({cores.empty() ? GRIDSAMPLE : "/usr/bin/taskset", args, dir, {}},
                              points, 60000);
    EXPECT_EQ(r.out, want.out) << "cores " << cores;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  std::filesystem::remove_all(dir);
}

TEST(GridsampleAsciiGrid, RefusesAHeaderThatPlacesNoGrid) {
  const struct {
    const char *header, *says;
  } cases[] = {
      {"ncols 5\nnrows 4\nyllcorner 0\ncellsize 1\n", "its header gives no xllcorner or xllcenter"},
      {"ncols 5\nnrows 4\nxllcorner 0\nyllcorner 0\ndx 1\n",
       "its header gives no cellsize, or dx and dy"},
      {"ncols 5\nnrows 4\nxllcorner 0\nxllcenter 0.5\nyllcorner 0\ncellsize 1\n",
       "its header places the grid twice: a corner and a centre, or cellsize and dx or dy"},
      {"ncols 5\nncols 4\n", "ncols is given twice, the second time on line 2"},
      {"ncols 5\nnrows four\n", "nrows on line 2 has no number after it"},
      {"ncols 5.5\nnrows 4\n", "ncols on line 1 is \"5.5\", not a whole number"},
      {"ncols 5\nnrows 4\nxllcorner 0\nyllcorner 0\ncellsize 0\n",
       "its cell size must be greater than 0"},
      {"ncols 0\nnrows 4\nxllcorner 0\nyllcorner 0\ncellsize 1\n",
       "ncols and nrows must be at least 1"},
      {"ncols 5\nnrows 0\nxllcorner 0\nyllcorner 0\ncellsize 1\n",
       "ncols and nrows must be at least 1"},
      {"ncols 5\nnrows 4\nxllcorner 0\nyllcorner 0\ncellsize 1\ndx 2\n",
       "its header places the grid twice: a corner and a centre, or cellsize and dx or dy"},
      {"ncols 5\nnrows 4\nxllcorner 0\nyllcorner 0\ncellsize 1\ndy 2\n",
       "its header places the grid twice: a corner and a centre, or cellsize and dx or dy"},
      {"ncols 5\nnrows 4\nbyteorder LSBFIRST\n",
       "\"byteorder\" on line 3 is neither a word of its header nor a number"},
      {"ncols 5\nnrows 4\nxllcorner inf\n", "xllcorner on line 3 is not a finite number"},
  };
  const std::string dir = scratch_dir();
  for (const auto &c : cases) {
    write_file(dir + "/g.asc", c.header);
    RunResult r = run_program({GRIDSAMPLE, {"g.asc", "1", "1"}, dir, {}}, "");
    EXPECT_EQ(r.err, std::string("gridsample: g.asc: not an ESRI ASCII grid: ") + c.says + "\n");
    EXPECT_EQ(r.status, 1) << c.header;
    EXPECT_EQ(r.out, "") << c.header;
  }
  std::filesystem::remove_all(dir);
}

#if GRIDTOOLS_TEST_GDAL
// Runs a GDAL tool in dir; false where it failed.
bool gdal_tool(const std::string &dir, const std::string &tool,
               const std::vector<std::string> &args) {
  RunResult r = run_program({"/usr/bin/" + tool, args, dir, {}}, "", 60000);
  EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
  return r.status == 0;
}

TEST(GridsampleRasters, AGeoTiffAsTheXyzTextItWasMadeFrom) {
  const std::string dir = scratch_dir();
  write_file(dir + "/g.xyz", ascii_as_xyz());
  RunResult want =
      run_program({GRIDSAMPLE, {"--xyz", "-n", "-9999", "g.xyz"}, dir, {}}, ascii_points);
  ASSERT_TRUE(gdal_tool(
      dir, "gdal_translate",
      {"-q", "-ot", "Float64", "-a_nodata", "-9999", "-b", "1", "-b", "1", "g.xyz", "g.tif"}));
  for (const char *band : {"1", "2"})
    for (const std::string &cores : {one_processor(), processors(4)}) {
      RunResult r = run_program(
          {"/usr/bin/taskset", {"-c", cores, GRIDSAMPLE, "--band", band, "g.tif"}, dir, {}},
          ascii_points);
      EXPECT_EQ(r.out, want.out) << "band " << band << ", cores " << cores;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
  RunResult r = run_program({GRIDSAMPLE, {"-b", "3", "g.tif", "11", "39"}, dir, {}}, "");
  EXPECT_EQ(r.err, "gridsample: g.tif: a raster of 2 bands: there is no band 3\n");
  EXPECT_EQ(r.status, 1);

  // A Float32 band with FLT_MAX for nodata, and an ESRI ASCII grid GDAL
  // wrote, agree with the text they came from.
  ASSERT_TRUE(gdal_tool(dir, "gdal_translate",
                        {"-q", "-of", "AAIGrid", "-a_nodata", "-9999", "g.xyz", "g.asc"}));
  r = run_program({GRIDSAMPLE, {"g.asc"}, dir, {}}, ascii_points);
  EXPECT_EQ(r.out, want.out);
  write_file(dir + "/f.xyz", [] {
    std::string t = ascii_as_xyz();
    t.replace(t.find("-9999"), 5, "-3.4028234663852886e+38");
    return t;
  }());
  ASSERT_TRUE(gdal_tool(dir, "gdal_translate",
                        {"-q", "-ot", "Float32", "-a_nodata", "-3.4028235e+38", "f.xyz", "f.tif"}));
  r = run_program({GRIDSAMPLE, {"f.tif"}, dir, {}}, ascii_points);
  EXPECT_EQ(r.out, want.out);
  EXPECT_EQ(r.err, "");

  // A band's scale and offset make its values, its nodata matched on the
  // raw value; --raw keeps them as stored.
  write_file(dir + "/s.asc", "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n"
                             "NODATA_value -9999\n1 2\n3 -9999\n");
  ASSERT_TRUE(
      gdal_tool(dir, "gdal_translate",
                {"-q", "-ot", "Int16", "-a_scale", "0.5", "-a_offset", "100", "s.asc", "s.tif"}));
  for (const auto &[raw, out] : {std::pair<bool, std::string>{false, "0.5 1.5 100.5\n1.5 1.5 "
                                                                     "101\n0.5 0.5 101.5\n1.5 "
                                                                     "0.5 nan\n"},
                                 {true, "0.5 1.5 1\n1.5 1.5 2\n0.5 0.5 3\n1.5 0.5 nan\n"}}) {
    std::vector<std::string> args = {"--method", "nearest", "s.tif"};
    if (raw)
      args.insert(args.begin(), "--raw");
    r = run_program({GRIDSAMPLE, args, dir, {}}, "0.5 1.5\n1.5 1.5\n0.5 0.5\n1.5 0.5\n");
    EXPECT_EQ(r.out, out) << (raw ? "raw" : "scaled");
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // GDAL's XML raster over the GeoTIFF reads as the GeoTIFF does.
  ASSERT_TRUE(gdal_tool(dir, "gdalbuildvrt", {"-q", "g.vrt", "g.tif"}));
  r = run_program({GRIDSAMPLE, {"g.vrt"}, dir, {}}, ascii_points);
  EXPECT_EQ(r.out, want.out);
  EXPECT_EQ(r.status, 0) << r.err;

  // A geotransform rotated in either term, which the lookup cannot take.
  const struct {
    const char *geotransform, *terms;
  } rotations[] = {{"10, 0.5, 0.1, 40.75, 0, -0.5", "(0.1 and 0)"},
                   {"10, 0.5, 0, 40.75, 0.1, -0.5", "(0 and 0.1)"}};
  for (const auto &rotated : rotations) {
    write_file(dir + "/r.vrt",
               std::string("<VRTDataset rasterXSize=\"5\" rasterYSize=\"4\"><GeoTransform>") +
                   rotated.geotransform +
                   "</GeoTransform><VRTRasterBand dataType=\"Float64\" band=\"1\"><SimpleSource>"
                   "<SourceFilename relativeToVRT=\"1\">g.tif</SourceFilename><SourceBand>1</"
                   "SourceBand></SimpleSource></VRTRasterBand></VRTDataset>\n");
    ASSERT_TRUE(gdal_tool(dir, "gdal_translate", {"-q", "r.vrt", "r.tif"}));
    r = run_program({GRIDSAMPLE, {"r.tif", "11", "39"}, dir, {}}, "");
    EXPECT_EQ(
        r.err.rfind(std::string("gridsample: r.tif: its geotransform is rotated ") + rotated.terms,
                    0),
        0u)
        << r.err;
    EXPECT_EQ(r.status, 1);
  }

  // A sparse raster whose heights would take more than half the memory is
  // refused before any of it is read: a Float64 band's take 8 bytes a node.
  const long long side = static_cast<long long>(
      std::sqrt(static_cast<double>(nodes_memory_holds()) * sizeof(GridNode) / 8) + 2);
  if (side * side <= INT32_MAX) {
    ASSERT_TRUE(
        gdal_tool(dir, "gdal_create",
                  {"-q", "-of", "GTiff", "-outsize", std::to_string(side), std::to_string(side),
                   "-ot", "Float64", "-co", "SPARSE_OK=TRUE", "-co", "TILED=YES", "big.tif"}));
    r = run_program({GRIDSAMPLE, {"big.tif", "1", "1"}, dir, {}}, "", 20000);
    EXPECT_EQ(r.err.rfind("gridsample: big.tif: a raster of " + std::to_string(side) + " x " +
                              std::to_string(side) + " nodes, which would take ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.status, 1);
  }

  // A raster cut short inside its tags and data: what GDAL could not read
  // is missing, and the run is no success.
  std::string tif;
  {
    std::ifstream in(dir + "/g.tif", std::ios::binary);
    tif.assign(std::istreambuf_iterator<char>(in), {});
  }
  write_file(dir + "/cut.tif", tif.substr(0, 200));
  r = run_program({GRIDSAMPLE, {"cut.tif", "11", "39"}, dir, {}}, "");
  EXPECT_EQ(r.out, "11 39 nan\n");
  EXPECT_NE(r.err.find("gridsample: cut.tif: read error: "), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
  std::filesystem::remove_all(dir);
}
#endif

#if GRIDTOOLS_TEST_GDAL
// An ESRI ASCII grid of nx x ny cells of `cell` from the lower left corner
// (x, y), whose heights are (r * a + c * b) % m, row r from the north.
std::string patterned_ascii_grid(int nx, int ny, int x, int y, int cell, int a, int b, int m) {
  std::string text = "ncols " + std::to_string(nx) + "\nnrows " + std::to_string(ny) +
                     "\nxllcorner " + std::to_string(x) + "\nyllcorner " + std::to_string(y) +
                     "\ncellsize " + std::to_string(cell) + "\n";
  for (int r = 0; r < ny; ++r)
    for (int c = 0; c < nx; ++c)
      text += std::to_string((r * a + c * b) % m) + (c + 1 < nx ? " " : "\n");
  return text;
}

// Points in another coordinate system, taken into a UTM raster's: nearest
// exactly as gdallocationinfo -wgs84 gives it, bilinear as gridsample gives
// it at the points gdaltransform makes, within the digits it prints; the
// lines keep the user's coordinates.
TEST(GridsampleRasters, PointsInAnotherCoordinateSystem) {
  const std::string dir = scratch_dir();
  write_file(dir + "/u.asc", patterned_ascii_grid(60, 50, 500000, 5200000, 100, 7, 13, 1000));
  ASSERT_TRUE(gdal_tool(dir, "gdal_translate", {"-q", "-a_srs", "EPSG:32632", "u.asc", "u.tif"}));
  ASSERT_TRUE(gdal_tool(dir, "gdal_translate",
                        {"-q", "-of", "AAIGrid", "-a_srs", "EPSG:32632", "u.asc", "p.asc"}));
  std::mt19937 rng(4);
  std::string points;
  for (int k = 0; k < 300; ++k)
    points += formatted("%.6f %.6f\n", std::uniform_real_distribution<double>(9.0, 9.08)(rng),
                        std::uniform_real_distribution<double>(46.95, 47.0)(rng));
  write_file(dir + "/ll", points);
  RunResult values =
      run_program({"/bin/sh", {"-c", "gdallocationinfo -wgs84 -valonly u.tif < ll"}, dir, {}}, "");
  for (const char *grid : {"u.tif", "p.asc"}) {
    RunResult nearest = run_program(
        {GRIDSAMPLE, {"--points-crs", "EPSG:4326", "--method", "nearest", grid}, dir, {}}, points);
    ASSERT_EQ(nearest.status, 0) << nearest.err;
    std::istringstream ours(nearest.out), theirs(values.out), given(points);
    std::string line, value, point;
    int answered = 0;
    while (std::getline(ours, line) && std::getline(given, point)) {
      const std::string z = line.substr(line.rfind(' ') + 1);
      EXPECT_EQ(line, point + " " + z) << grid; // the user's own coordinates
      if (std::getline(theirs, value) && !value.empty()) {
        EXPECT_EQ(z, value) << grid << ", " << point;
        ++answered;
      } else {
        EXPECT_EQ(z, "nan") << grid << ", " << point;
      }
    }
    EXPECT_GT(answered, 200) << grid;
  }
  RunResult moved =
      run_program({"/bin/sh",
                   {"-c", "gdaltransform -s_srs EPSG:4326 -t_srs EPSG:32632 -output_xy < ll | \"" +
                              std::string(GRIDSAMPLE) + "\" u.tif"},
                   dir,
                   {}},
                  "");
  RunResult taken =
      run_program({GRIDSAMPLE, {"--points-crs", "EPSG:4326", "u.tif"}, dir, {}}, points);
  std::istringstream a(moved.out), b(taken.out);
  for (std::string la, lb; std::getline(a, la) && std::getline(b, lb);) {
    const double za = std::stod(la.substr(la.rfind(' ') + 1)),
                 zb = std::stod(lb.substr(lb.rfind(' ') + 1));
    if (za == za || zb == zb) {
      EXPECT_NEAR(za, zb, 1e-6 * std::fabs(za) + 1e-6) << lb;
    }
  }
  // A point the transformation cannot take; a grid without a system; a
  // system GDAL does not know.
  RunResult r =
      run_program({GRIDSAMPLE, {"--points-crs", "EPSG:4326", "u.tif", "9", "95"}, dir, {}}, "");
  EXPECT_EQ(r.out, "9 95 nan\n");
  r = run_program({GRIDSAMPLE, {"--points-crs", "EPSG:4326", "u.asc", "9", "47"}, dir, {}}, "");
  EXPECT_EQ(r.err, "gridsample: u.asc: has no coordinate system to take points in 'EPSG:4326' "
                   "into: --grid-crs gives it one\n");
  EXPECT_EQ(r.status, 1);
  r = run_program(
      {GRIDSAMPLE,
       {"--points-crs", "EPSG:4326", "--grid-crs", "EPSG:32632", "u.asc", "9.01", "46.96"},
       dir,
       {}},
      "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out, "9.01 46.96 nan\n");
  r = run_program({GRIDSAMPLE, {"--points-crs", "EPSG:999999", "u.tif", "9", "47"}, dir, {}}, "");
  EXPECT_EQ(r.err.rfind("gridsample: u.tif: 'EPSG:999999' is no coordinate system GDAL knows", 0),
            0u)
      << r.err;
  EXPECT_EQ(r.status, 1);
  std::filesystem::remove_all(dir);
}
#endif

#if GRIDTOOLS_TEST_GDAL
// A region of a raster reads only the window it touches: answers inside it
// as the whole raster's, bit for bit, on every method; nan outside it; and
// of a raster far larger than memory, a few megabytes.
TEST(GridsampleRasters, ARegionOfARaster) {
  const std::string dir = scratch_dir();
  write_file(dir + "/w.asc", patterned_ascii_grid(300, 200, 1000, 2000, 10, 31, 17, 997));
  ASSERT_TRUE(gdal_tool(dir, "gdal_translate", {"-q", "-ot", "Int16", "w.asc", "w.tif"}));
  std::mt19937 rng(6);
  std::string inside, outside;
  for (int k = 0; k < 400; ++k) {
    inside += formatted("%.4f %.4f\n", std::uniform_real_distribution<double>(1500, 1800)(rng),
                        std::uniform_real_distribution<double>(2300, 2600)(rng));
    outside += formatted("%.4f %.4f\n", std::uniform_real_distribution<double>(1900, 3900)(rng),
                         std::uniform_real_distribution<double>(2000, 3900)(rng));
  }
  for (const char *method : {"bilinear", "nearest", "bicubic"}) {
    RunResult whole = run_program({GRIDSAMPLE, {"--method", method, "w.tif"}, dir, {}}, inside);
    RunResult part = run_program(
        {GRIDSAMPLE, {"--method", method, "--region", "1500,1800,2300,2600", "w.tif"}, dir, {}},
        inside + outside);
    EXPECT_EQ(part.status, 0) << part.err;
    EXPECT_EQ(part.out.substr(0, whole.out.size()), whole.out) << method;
    std::istringstream rest(part.out.substr(whole.out.size()));
    for (std::string line; std::getline(rest, line);)
      EXPECT_EQ(line.substr(line.rfind(' ') + 1), "nan") << method << ": " << line;
  }
  ASSERT_TRUE(gdal_tool(dir, "gdal_create",
                        {"-q", "-of", "GTiff", "-outsize", "50000", "45000", "-ot", "Int16", "-co",
                         "SPARSE_OK=TRUE", "-co", "TILED=YES", "-co", "BIGTIFF=YES", "big.tif"}));
  RunResult big =
      run_program({GRIDSAMPLE,
                   {"--region", "20000,21000,30000,31000", "big.tif", "20500.5", "30500.5"},
                   dir,
                   {}},
                  "", 60000);
  EXPECT_EQ(big.out, "20500.5 30500.5 0\n") << big.err;
  EXPECT_LT(big.peak_kib, 200 * 1024) << "a window of a 9 GB raster";
  RunResult away =
      run_program({GRIDSAMPLE, {"--region", "0,1,-9,-8", "w.tif", "1", "1"}, dir, {}}, "");
  EXPECT_EQ(away.err, "gridsample: w.tif: the region lies outside the raster\n");
  EXPECT_EQ(away.status, 1);
  std::filesystem::remove_all(dir);
}

// Several grids, of three kinds, and several bands, in one pass: a z column
// each in the order given, as separate runs give them, the names line
// naming each.
TEST(GridsampleRasters, SeveralGridsAndBandsInOnePass) {
  const std::string dir = scratch_dir();
  write_file(dir + "/g.asc",
             "ncols 5\nnrows 4\nxllcorner 10\nyllcorner 38.75\ncellsize 0.5\nNODATA_value "
             "-9999\n" +
                 ascii_rows());
  write_file(dir + "/t.txt.gz", compressed("gzip", grid_4x5));
  ASSERT_TRUE(gdal_tool(dir, "gdal_translate",
                        {"-q", "-ot", "Float32", "-b", "1", "-b", "1", "-b", "1", "-scale_3", "0",
                         "1", "0", "2", "g.asc", "b.tif"}));
  std::string points = "x,y,name\n";
  for (const char *p = ascii_points; *p != '\0'; ++p)
    points += *p == ' ' ? std::string(",") : *p == '\n' ? std::string(",p\n") : std::string(1, *p);
  auto z_of = [&](const std::vector<std::string> &args) {
    RunResult r = run_program({GRIDSAMPLE, args, dir, {}}, points);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> zs;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      zs.push_back(line.substr(line.rfind(',') + 1));
    return std::pair{r.out, zs};
  };
  const auto [asc_out, asc_z] = z_of({"g.asc"});
  const auto [tif_out, tif_z] = z_of({"--band", "3", "b.tif"});
  const auto [txt_out, txt_z] = z_of({"t.txt.gz"});
  // Three grids of three kinds against three runs.
  RunResult all = run_program({GRIDSAMPLE, {"g.asc", "b.tif", "t.txt.gz"}, dir, {}}, points);
  EXPECT_EQ(all.status, 0) << all.err;
  std::istringstream got(all.out), one(asc_out);
  std::string line, first;
  for (std::size_t k = 0; std::getline(got, line) && std::getline(one, first); ++k) {
    const std::string asc_line = first.substr(0, first.rfind(','));
    if (k == 0)
      EXPECT_EQ(line, asc_line + ",z1,z2,z3");
    else
      EXPECT_EQ(line, asc_line + "," + asc_z[k] + "," + z_of({"--band", "1", "b.tif"}).second[k] +
                          "," + txt_z[k])
          << k;
    if (k > 3)
      break; // each z_of above is a run: a few lines show the order
  }
  // Every band, and a list of them, of one raster.
  RunResult bands = run_program({GRIDSAMPLE, {"--band", "all", "b.tif"}, dir, {}}, points);
  RunResult listed = run_program({GRIDSAMPLE, {"-b", "1,3", "b.tif"}, dir, {}}, points);
  std::istringstream b(bands.out), l(listed.out);
  std::getline(b, line);
  EXPECT_EQ(line, "x,y,name,z1,z2,z3");
  std::getline(l, line);
  EXPECT_EQ(line, "x,y,name,z1,z3");
  for (std::size_t k = 1; std::getline(b, line); ++k) {
    std::string three;
    ASSERT_TRUE(std::getline(l, three));
    const std::size_t last = line.rfind(','), middle = line.rfind(',', last - 1);
    EXPECT_EQ(line.substr(last + 1), tif_z[k]) << k;
    EXPECT_EQ(three, line.substr(0, middle) + line.substr(last)) << k;
  }
  // Bands described name their columns, where the description is one field.
  write_file(
      dir + "/d.vrt",
      "<VRTDataset rasterXSize=\"5\" rasterYSize=\"4\"><GeoTransform>10, 0.5, 0, 40.75, 0, "
      "-0.5</GeoTransform><VRTRasterBand dataType=\"Float32\" band=\"1\"><Description>"
      "elevation</Description><SimpleSource><SourceFilename relativeToVRT=\"1\">b.tif"
      "</SourceFilename><SourceBand>1</SourceBand></SimpleSource></VRTRasterBand>"
      "<VRTRasterBand dataType=\"Float32\" band=\"2\"><Description>slope angle"
      "</Description><SimpleSource><SourceFilename relativeToVRT=\"1\">b.tif</SourceFilename>"
      "<SourceBand>3</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>\n");
  ASSERT_TRUE(gdal_tool(dir, "gdal_translate", {"-q", "d.vrt", "d.tif"}));
  RunResult described = run_program({GRIDSAMPLE, {"--band", "all", "d.tif"}, dir, {}}, "x,y\n");
  EXPECT_EQ(described.out, "x,y,elevation,z2\n") << described.err;
  // A point given as arguments, on two grids.
  RunResult point = run_program({GRIDSAMPLE, {"t.txt.gz", "t.txt.gz", "2", "3.5"}, dir, {}}, "");
  EXPECT_EQ(point.out, "2 3.5 37 37\n");
  std::filesystem::remove_all(dir);
}
#endif

// A grid of n x n nodes, z random, and points to sample it at, some outside.
std::pair<std::string, std::string> random_grid_and_points(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text = std::to_string(n) + " " + std::to_string(n) + "\n", points;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      text += formatted("%.17g %.17g ", c * 0.5, r * 0.25) +
              std::to_string(std::uniform_real_distribution<double>(-1000, 1000)(rng)) + "\n";
  for (int k = 0; k < 3000; ++k)
    points +=
        formatted("%.17g %.17g\n", std::uniform_real_distribution<double>(-1, n / 2.0 + 1)(rng),
                  std::uniform_real_distribution<double>(-1, n / 4.0 + 1)(rng));
  return {text, points};
}

// gridsample over the file `name` in dir holding data, on one core and on
// all that this process may use.
std::pair<RunResult, RunResult> on_one_core_and_all(const std::string &dir, const std::string &name,
                                                    const std::string &data,
                                                    const std::string &points) {
  write_file(dir + "/" + name, data);
  RunResult one = run_program(
      {"/usr/bin/taskset", {"-c", one_processor(), GRIDSAMPLE, name}, dir, {}}, points, 60000);
  RunResult all = run_program({GRIDSAMPLE, {name}, dir, {}}, points, 60000);
  return {one, all};
}

// A grid large enough to be read in two parts on two cores gives there what
// one core gives, byte for byte: whole, with a word that holds two numbers
// or none in either part, cut short, and with more records than its header
// asks for. Which thread reads which text, and how far, varies from run to
// run; each case runs a few times.
TEST(GridsampleCores, ALargeGridOnTwoCoresAsOnOne) {
  const auto [text, points] = random_grid_and_points(1800, 7);
  ASSERT_GT(text.size(), std::size_t{64} << 20);
  // The text with `word` put at the start of the line at `share` of it.
  auto with_word_at = [&text = text](double share, const std::string &word) {
    const std::size_t at = text.find('\n', static_cast<std::size_t>(text.size() * share)) + 1;
    return text.substr(0, at) + word + text.substr(at);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"whole", text},
      {"two numbers in a word early", with_word_at(0.2, "7.5.5 ")},
      {"a bad word early", with_word_at(0.3, "x ")},
      {"a bad word late", with_word_at(0.8, "1e+x ")},
      {"two numbers in a word late", with_word_at(0.8, "7.5.5 ")},
      {"cut short", text.substr(0, text.size() * 9 / 10)},
      {"more records than the header asks for", text + text.substr(text.find('\n') + 1, 1000000)},
  };
  const std::string dir = scratch_dir();
  for (const auto &[what, data] : cases) {
    write_file(dir + "/g", data);
    RunResult one = run_program(
        {"/usr/bin/taskset", {"-c", one_processor(), GRIDSAMPLE, "g"}, dir, {}}, points, 60000);
    // Only what is wrong with the text is told.
    EXPECT_EQ(one.err.empty(), what == "whole" || what.rfind("more", 0) == 0) << what << one.err;
    for (int run = 0; run < 3; ++run) {
      RunResult two = run_program(
          {"/usr/bin/taskset", {"-c", processors(2), GRIDSAMPLE, "g"}, dir, {}}, points, 60000);
      EXPECT_TRUE(two.out == one.out) << what;
      EXPECT_EQ(two.err, one.err) << what;
      EXPECT_EQ(two.status, one.status) << what;
    }
  }
  std::filesystem::remove_all(dir);
}

// BGZF, decoded member by member on several threads, gives what one decoder
// gives on one core, byte for byte, whole and damaged in each way a member
// can be: its data, its checksum, its sizes, and cut anywhere.
TEST(GridsampleBgzf, AsOneDecoderOnAnyCoreCount) {
  const auto [text, points] = random_grid_and_points(300, 5);
  const std::string whole = bgzf(text);
  // Where each member starts, from the sizes in their extra fields.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < whole.size();
       at += 1 + (static_cast<unsigned char>(whole[at + 16]) |
                  static_cast<unsigned char>(whole[at + 17]) << 8))
    starts.push_back(at);
  ASSERT_GT(starts.size(), 20u);
  std::vector<std::pair<std::string, std::string>> variants = {{"whole", whole}};
  for (std::size_t m : {std::size_t{0}, std::size_t{1}, std::size_t{9}, starts.size() - 3}) {
    const std::size_t at = starts[m], end = starts[m + 1];
    const std::string name = "member " + std::to_string(m);
    variants.push_back({name + ", its data", flipped(whole, (at + end) / 2, 0x5a)});
    variants.push_back({name + ", its checksum", flipped(whole, end - 6, 0x01)});
    variants.push_back({name + ", its text's size", flipped(whole, end - 4, 0x01)});
    variants.push_back({name + ", its compressed size", flipped(whole, at + 16, 0x01)});
    for (std::size_t cut : {at + 1, at + 17, (at + end) / 2, end - 1})
      variants.push_back({name + ", cut at " + std::to_string(cut), whole.substr(0, cut)});
  }
  variants.push_back({"garbage after it", whole + "1 2 3\n"});
  const std::string dir = scratch_dir();
  write_file(dir + "/plain", text);
  RunResult plain = run_program({GRIDSAMPLE, {"plain"}, dir, {}}, points, 60000);
  ASSERT_EQ(plain.status, 0);
  for (const auto &[what, data] : variants) {
    const auto [one, all] = on_one_core_and_all(dir, "g.gz", data, points);
    EXPECT_EQ(all.out, one.out) << what;
    EXPECT_EQ(all.err, one.err) << what;
    EXPECT_EQ(all.status, one.status) << what;
    if (what == "whole") {
      EXPECT_EQ(all.out, plain.out);
      EXPECT_EQ(all.err, "");
    } else if (what.find("compressed size") != std::string::npos) {
      EXPECT_EQ(all.out, plain.out) << what; // which gzip itself never reads
    } else if (what != "garbage after it") {
      EXPECT_NE(one.err, "") << what; // the damage is named
    }
  }
}

// zstd frames and xz blocks, decoded several at once, give what one decoder
// gives on one core, byte for byte: whole, damaged (corrupt text that stops
// the reading at a word that is no number before the check finds it), cut,
// and with garbage after them; as pzstd writes frames and as zstd's frames
// put together, and as xz -T writes blocks.
TEST(GridsampleDecodedAhead, AsOneDecoderOnAnyCoreCount) {
  const auto [text, points] = random_grid_and_points(300, 6);
  const std::string dir = scratch_dir();
  write_file(dir + "/plain", text);
  RunResult plain = run_program({GRIDSAMPLE, {"plain"}, dir, {}}, points, 60000);
  ASSERT_EQ(plain.status, 0);
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"pzstd", zstd_frames(text, 256 * 1024, true)},
      {"zstd frames", zstd_frames(text, 256 * 1024, false)},
      {"xz blocks", xz_blocks(text, 512 * 1024)}};
  for (const auto &[form, whole] : forms) {
    const bool xz = form == "xz blocks";
    const std::string damaged = flipped(whole, whole.size() / 2, 0x5a);
    for (const auto &[what, data] : std::vector<std::pair<std::string, std::string>>{
             {"whole", whole},
             {"damaged", damaged},
             {"cut", whole.substr(0, whole.size() * 2 / 3)},
             {"garbage after it", whole + "1 2 3\n"}}) {
      const std::string where = form + ", " + what;
      const auto [one, all] = on_one_core_and_all(dir, "g.z", data, points);
      EXPECT_EQ(all.out, one.out) << where;
      EXPECT_EQ(all.err, one.err) << where;
      EXPECT_EQ(all.status, one.status) << where;
      // Bytes after the stream that holds the last record are never read;
      // corrupt data is named, whatever text it made, on one core too.
      if (what == "whole" || what == "garbage after it")
        EXPECT_TRUE(all.out == plain.out && all.err.empty()) << where;
      else if (what == "damaged")
        EXPECT_NE(one.err.find(xz ? "xz data corrupt" : "zstd data corrupt"), std::string::npos)
            << where << ": " << one.err;
      else
        EXPECT_NE(one.err, "") << where;
    }
  }
}

} // namespace
