// rasters: grids from the rasters GDAL reads (GeoTIFF, netCDF, HDF5, ...),
// and the one load that gridsample and the Python module call, which reads a
// file as text first and hands it to GDAL only where it holds no text.
#pragma once

#include "gridfile.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

// Whether this build reads rasters: false where it was built without GDAL.
bool rasters_readable();

// Which band of a raster is read, and how: its values as GDAL's scale and
// offset make them (raw * scale + offset, the nodata matched on the raw
// value first), or raw, the values as stored.
// And where region is given (x from region[0] to region[1], y from
// region[2] to region[3]), only the window of the raster's cells that it
// touches, with two more on each side, which the widest lookup takes.
struct BandRead {
  int band = 1;
  bool raw = false;
  const double *region = nullptr;
};

// Coordinate systems, as GDAL's OSR calls (PROJ's) take them: the WKT of
// one given as OSRSetFromUserInput takes it (EPSG:4326, a PROJ string, WKT,
// a file that holds one); false, with the reason in *why, where it is none
// or GDAL cannot be had.
bool crs_wkt(const std::string &given, std::string *wkt, std::string *why);
// The transformation of points from one system, as crs_wkt takes it, into
// another, as WKT, x being longitude or easting whatever either system's
// axis order (GDAL's traditional GIS order); null, with *why, where it
// cannot be had. It may be used on several threads at once.
struct PointsTransform;
PointsTransform *points_transform(const std::string &from, const std::string &to_wkt,
                                  std::string *why);
// Transforms the n points (x[k], y[k]) in place; a point the
// transformation cannot take (outside its domain) becomes nan.
void transform_points(PointsTransform *t, double *x, double *y, std::size_t n);
void free_points_transform(PointsTransform *t);

// The coordinate system of the ESRI ASCII grid at path, from the .prj file
// beside it (its name with .prj for its last extension), as GDAL reads it;
// empty where there is none or GDAL cannot read it.
std::string prj_beside(const char *path);

// load_grid_path, and where the text readers refuse a regular file as
// binary (g->binary), band how.band (from 1) of it read through GDAL as a
// raster: nodes at the cells' centres as the geotransform puts them, on
// axes (place_axes), row by row from the raster's first row, z as GDAL
// reads the band (a float32 where that holds its every value, else a
// double), and the band's nodata nodes missing. True once accepted; false
// where refused (not a raster GDAL reads, no such band, a rotated
// geotransform, a build without GDAL), the reason in g->said. A band that
// fails to read part way is kept up to the rows read before, as a text file
// is up to a failed read. Where stop is given and another thread sets it,
// the reading stops between rows. A text grid has one band: a band other
// than 1 of it is refused.
bool load_any_grid_path(const char *path, GridLayout layout, const BandRead &how, LoadedGrid *g,
                        const std::atomic<bool> *stop = nullptr);
// The same for several bands, a grid each in *grids, in the order of
// bands (empty: every band); a raster's are read in one pass over its
// rows, so that a block holding several is decoded once. A text grid has
// band 1 alone. On refusal, (*grids)[0] says why.
bool load_any_grid_bands(const char *path, GridLayout layout, const std::vector<int> &bands,
                         bool raw, std::vector<LoadedGrid> *grids,
                         const std::atomic<bool> *stop = nullptr, const double *region = nullptr);
