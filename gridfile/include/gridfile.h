// gridfile: reading grid data files into nodes, for every program and the
// Python module; what a program says and holds of them is console.h's.
//
// A grid data file is text: a header "n_x n_y", then one record per node in
// row order, x varying fastest, so record k fills node k. Single-surface
// files hold "x y z" per node (read in double precision), surface-pair files
// hold "x y z_a z_b" (single precision). White space, line breaks included,
// only separates numbers.
#pragma once

#include "damage.h"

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

// A grid as one load leaves it, owned by the caller, which releases it with
// free_loaded_grid. A single-surface
// file fills nodes; a surface-pair file a and b, which share x and y.
struct LoadedGrid {
  std::int32_t nx = 0, ny = 0;
  GridNode *nodes = nullptr;
  // A grid whose nodes lie on axes, as a raster's and an ESRI ASCII grid's
  // do, holds z and the axes instead of nodes: the x of column c is
  // x_axis[c], the y of row r y_axis[r], and the z of node k z[k], or
  // z32[k] where its heights are float32 (a raster band that a float32
  // holds exactly). Only one of nodes and x_axis is set.
  double *x_axis = nullptr, *y_axis = nullptr, *z = nullptr;
  float *z32 = nullptr;
  // Its coordinate system as WKT, where the file (a raster, an ESRI ASCII
  // grid's .prj) or the caller gives it one; else empty.
  std::string crs;
  SurfaceNode *a = nullptr, *b = nullptr;
  std::size_t nodes_read = 0; // nodes the records filled; the rest are zero
  int read_error = 0;         // errno of a read that failed part way, or 0
  // What was wrong with the compressed data that gave an accepted file's
  // text (cut short, corrupt, followed by other bytes), where it ended the
  // reading or touched the nodes read; what is empty where nothing was.
  Damage damage;
  int open_error = 0; // errno where the file did not open or is a folder, or 0
  // What there is to say about the file, each line as "what" alone: why it
  // was refused, or for an accepted file that it was partly read, damaged,
  // or read up to a failed read.
  std::vector<std::string> said;
  std::size_t mapped = 0; // bytes mapped for nodes, or z, where they are not the allocator's
  // Refused because its first bytes are not text: a raster (GeoTIFF, HDF5,
  // netCDF) or other binary data, which a reader of rasters may take; and
  // whether it was told from its first bytes as a raster, which the last
  // line of said names, for the program to add how it takes one.
  bool binary = false, raster = false;
  // Refused as another kind of text that some reader takes, which the last
  // line of said names, for the program to add how it reads one: a
  // headerless x y z file (to the readers of grid files), or, to the XYZ
  // reader, a grid file with a header or an ESRI ASCII grid.
  enum class LooksLike {
    nothing_else,
    xyz,
    grid_file,
    ascii_grid
  } looks_like = LooksLike::nothing_else;
  // Refused as binary data where this build reads no rasters.
  bool rasters_unread = false;
  int bands = 1;           // a raster's bands, of which one was read
  std::string description; // the raster band's, where GDAL has one
  // The region it was read for, where one was given (x from region[0] to
  // region[1], y from region[2] to region[3]): points outside it are
  // outside, though the window read around it holds nodes there.
  bool has_region = false;
  double region[4] = {0, 0, 0, 0};
};

// How a program reads what a refused file was told to be, each added to the
// refusal's last line where it applies, or null: after a headerless x y z
// file ("which ... reads"), after a grid file or an ESRI ASCII grid given
// to the XYZ reader, and after a raster (how it becomes text the program
// reads). Where this build reads no rasters, the line then says so.
struct ReaderWays {
  const char *xyz = nullptr, *with_header = nullptr, *raster = nullptr;
};
void add_way_on(LoadedGrid *g, const ReaderWays &ways);

// Sets the x and y of nx * ny nodes, row by row, to the centres of a
// raster's cells, as GDAL's geotransform gt places them: x = gt[0] + (c +
// 0.5) * gt[1], y = gt[3] + (r + 0.5) * gt[5] (gt[2] and gt[4], a rotation,
// are 0).
void place_cell_centres(GridNode *nodes, std::int32_t nx, std::int32_t ny, const double gt[6]);
// The same centres as axes: x_axis[c] and y_axis[r], bit for bit the x and
// y place_cell_centres gives the nodes of column c and row r, or of column
// first_column + c and row first_row + r of the whole raster, for a window
// of it.
void place_axes(double *x_axis, double *y_axis, std::int32_t nx, std::int32_t ny,
                const double gt[6], std::int32_t first_column = 0, std::int32_t first_row = 0);

// single_surface_or_ascii_grid takes a single-surface file, or an ESRI
// ASCII grid, told from its first word ("ncols" or another word of its
// header): nodes at the cells' centres, row by row as the file gives them
// (north to south), its NODATA_value nodes missing (see mark_missing); or
// GDAL's XYZ, read as headerless_xyz, where its first two lines are three
// numbers each.
enum class GridLayout {
  single_surface,
  surface_pair,
  headerless_xyz,
  single_surface_or_ascii_grid
};

// Loads the grid of an open file, which it closes, into *g: a header, then
// records of the layout; or, for headerless_xyz, "x y z" records as GDAL's
// XYZ driver writes them: numbers separated by white space, commas or
// semicolons, a first line of column names perhaps, rows of one y each in
// either order, x varying fastest. Such a grid's size is that of its rows:
// n_x where y first changes, n_y the records over n_x; records that make no
// such grid are refused, with the row and why.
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
// The nodes that half the machine's memory can hold, or half the address
// space the process may have: a grid of more, which an endless stream or a
// raster far larger than memory would be, is refused rather than left to
// fill the machine.
std::size_t nodes_memory_holds();

// Makes missing (NaN, which the lookup carries into every cell they are a
// corner of) the first `count` nodes whose z is `value`, or the same float32
// as it, as GDAL matches a float32 band's nodata: -3.4028235e+38, as
// gdalinfo prints FLT_MAX, matches the band's -3.4028234663852886e+38.
// Returns how many were.
std::size_t mark_missing(GridNode *nodes, std::size_t count, double value);
// The same for the first `count` nodes of a loaded grid, however it holds
// them.
std::size_t mark_missing(LoadedGrid *g, std::size_t count, double value);
