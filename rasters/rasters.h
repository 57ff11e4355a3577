// rasters: grids from the rasters GDAL reads (GeoTIFF, netCDF, HDF5, ...),
// and the one load that gridsample and the Python module call, which reads a
// file as text first and hands it to GDAL only where it holds no text.
#pragma once

#include "gridfile.h"

#include <atomic>

// Whether this build reads rasters: false where it was built without GDAL.
bool rasters_readable();

// Which band of a raster is read, and how: its values as GDAL's scale and
// offset make them (raw * scale + offset, the nodata matched on the raw
// value first), or raw, the values as stored.
struct BandRead {
  int band = 1;
  bool raw = false;
};

// Loads band `band` (from 1) of the raster at path into *g, as
// load_grid_path loads a text file: nodes at the cells' centres as the
// geotransform puts them (place_cell_centres), row by row from the raster's
// first row, z as GDAL reads the band, converted to double, and the band's
// nodata nodes missing. True once accepted; false where refused (not a
// raster GDAL reads, no such band, a rotated geotransform, a build without
// GDAL), the reason in g->said. A band that fails to read part way is kept
// up to the rows read before, as a text file is up to a failed read. Where
// stop is given and another thread sets it, the reading stops between rows.
bool load_raster_path(const char *path, const BandRead &how, LoadedGrid *g,
                      const std::atomic<bool> *stop = nullptr);

// load_grid_path, and where the text readers refuse a regular file as
// binary (g->binary), load_raster_path. A text grid has one band: a band
// other than 1 of it is refused.
bool load_any_grid_path(const char *path, GridLayout layout, const BandRead &how, LoadedGrid *g,
                        const std::atomic<bool> *stop = nullptr);
