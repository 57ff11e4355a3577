// gridfile: the grid data files shared by gridprobe and surfview.
//
// A grid data file is text: a header "n_x n_y", then one record per node in
// row order, x varying fastest, so record k fills node k. Single-surface
// files hold "x y z" per node (read in double precision), surface-pair files
// hold "x y z_a z_b" (single precision). White space, line breaks included,
// only separates numbers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct GridNode {
  double x, y, z;

  GridNode() = default; // leaves the fields undefined until a record fills them
  GridNode(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
};

struct SurfaceNode {
  float x, y, z;

  SurfaceNode() = default;
  SurfaceNode(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
};

// A grid as one load leaves it, for a caller that keeps several at once (the
// programs keep theirs in the program-wide state below). A single-surface
// file fills nodes; a surface-pair file a and b, which share x and y.
struct LoadedGrid {
  std::int32_t nx = 0, ny = 0;
  GridNode *nodes = nullptr;
  SurfaceNode *a = nullptr, *b = nullptr;
  std::size_t nodes_read = 0; // nodes the records filled; the rest are zero
  int read_error = 0;         // errno of a read that failed part way, or 0
  bool damaged = false;       // compressed data cut short, corrupt or followed by other bytes
  int open_error = 0;         // errno where the file did not open or is a folder, or 0
  // What there is to say about the file, each line as "what" alone: why it
  // was refused, or for an accepted file that it was partly read, damaged,
  // or read up to a failed read.
  std::vector<std::string> said;
  std::size_t mapped = 0; // bytes mapped for nodes, where they are not the allocator's
  // Refused because its first bytes are not text: a raster (GeoTIFF, HDF5,
  // netCDF) or other binary data, which a reader of rasters may take.
  bool binary = false;
};

// Sets the x and y of nx * ny nodes, row by row, to the centres of a
// raster's cells, as GDAL's geotransform gt places them: x = gt[0] + (c +
// 0.5) * gt[1], y = gt[3] + (r + 0.5) * gt[5] (gt[2] and gt[4], a rotation,
// are 0).
void place_cell_centres(GridNode *nodes, std::int32_t nx, std::int32_t ny, const double gt[6]);

// single_surface_or_ascii_grid takes a single-surface file, or an ESRI
// ASCII grid, told from its first word ("ncols" or another word of its
// header): nodes at the cells' centres, row by row as the file gives them
// (north to south), its NODATA_value nodes missing (see mark_missing).
enum class GridLayout {
  single_surface,
  surface_pair,
  headerless_xyz,
  single_surface_or_ascii_grid
};

// Loads the grid of an open file, which it closes, into *g: a header, then
// records of the layout, or headerless x y z records (see load_xyz_named).
// True once accepted; false where refused, the reason in g->said. Nothing is
// printed and no program-wide state is touched, so that several threads may
// load grids at once.
// Where stop is given and another thread sets it, the reading stops before
// its next buffer, as if the text ended there.
bool load_grid_file(FILE *file, GridLayout layout, LoadedGrid *g,
                    const std::atomic<bool> *stop = nullptr);
// The same for a file named by path, which may not open: g->open_error.
bool load_grid_path(const char *path, GridLayout layout, LoadedGrid *g,
                    const std::atomic<bool> *stop = nullptr);
// Releases a loaded grid's nodes.
void free_loaded_grid(LoadedGrid *g);

// Makes missing (NaN, which the lookup carries into every cell they are a
// corner of) the first `count` nodes whose z is `value`, or the same float32
// as it, as GDAL matches a float32 band's nodata: -3.4028235e+38, as
// gdalinfo prints FLT_MAX, matches the band's -3.4028234663852886e+38.
// Returns how many were.
std::size_t mark_missing(GridNode *nodes, std::size_t count, double value);

// Program-wide grid state, written only by the readers. The node of column c
// in row r is at index r * n_x + c.
extern std::int32_t n_x;
extern std::int32_t n_y;
extern GridNode *grid;         // gridprobe's grid
extern SurfaceNode *surface_a; // surfview's first surface
extern SurfaceNode *surface_b; // surfview's second surface: x, y as surface_a

// What the last load read: the name of the file as it was tried, and how
// many nodes its records filled (n_x * n_y for a complete file).
extern std::string loaded_name;
extern std::size_t nodes_read;
// The errno of a read that failed before the grid was filled, or 0: what was
// read before it is kept, as for a file that ends there.
extern int load_error;
// Whether the compressed data the grid came from was cut short, corrupt or
// followed by other bytes before its records were all read, or was found
// corrupt after them: the nodes read may then be wrong or too few.
extern bool load_damaged;

// Asks on the console for the data file (a word starting with 0 picks
// default_name), opens it and says whether it opened. Returns the open
// stream, or null; *tried receives the name that was tried. Standard input
// is left just behind the typed word. A word longer than the longest path
// the system takes is refused after reading that many characters.
FILE *open_data_file(const char *default_name, std::string *tried);

// Says on standard error that the program takes no arguments of its own, so
// argv[1] to argv[argc - 1] are ignored, and how the data file is chosen.
void warn_if_arguments(int argc, char **argv, const char *default_name);

// Run the dialogue and load a single-surface file into grid ("data.txt" by
// default) or a surface-pair file into surface_a and surface_b ("test.txt").
// Return 1 once a file is accepted, however many records it held (nodes no
// record filled are zero, and a line on standard error says how many were
// read and what stopped the reading), and -1 when it did not open or was
// refused, with the state left as it was: n_x = n_y = 0 and no grid.
int load_grid();
int load_surface_pair();

// load_grid for a file given by name, with no dialogue: every refusal, that
// it did not open included, goes to standard error as "program: path: why".
int load_grid_named(const char *path);

// load_grid_named for a headerless file of "x y z" records, as GDAL's XYZ
// driver writes them: numbers separated by white space, commas or
// semicolons, a first line of column names perhaps, rows of one y each in
// either order, x varying fastest. The grid's size is that of its rows: n_x
// where y first changes, n_y the records over n_x; records that make no
// such grid are refused, with the row and why.
int load_xyz_named(const char *path);

// What the loads above do with what they loaded, for a caller that loaded
// a grid itself: where loaded, the grid goes into the program-wide state
// (which then owns it) and what the load said to standard error as warn
// says it; where refused, the reasons go there as "program: name: why".
// Returns 1 or -1 as load_grid does.
int hold_loaded_grid(LoadedGrid *g, const std::string &name, bool loaded);

// Releases what load_grid allocated and empties the state.
void release_grid();

// The name the program was run by, which its lines on standard error begin
// with. Each program notes argv[0] first thing; where the system keeps the
// name itself, that is used.
void note_program_name(const char *argv0);
const char *program_name();
// A line on standard error: "program: name: what", or "program: what" where
// name is null.
void say_line(const char *name, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A line on standard error about the loaded file: "program: file: what".
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
// How many lines warn has said.
extern unsigned warnings_said;

// Writes text to standard output from one thread at a time, noting why the
// first write that fails does.
void put_output(const char *text, std::size_t length);

// The exit status that tells whether standard output got everything written
// to it: 0, or 1 after saying on standard error that a write failed, and why.
int output_status();
