#include "rasters.h"

#include "words.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#if GRIDTOOLS_HAVE_GDAL
#include <cpl_error.h>
#include <gdal.h>

#include <algorithm>
#include <mutex>
#endif

namespace {

bool refuse(LoadedGrid *g, const std::string &why) {
  free_loaded_grid(g);
  *g = LoadedGrid{};
  g->said.push_back(why);
  return false;
}

#if GRIDTOOLS_HAVE_GDAL

// What GDAL said last on this thread, or `otherwise`.
std::string gdal_said(const char *otherwise) {
  const char *m = CPLGetLastErrorMsg();
  return m != nullptr && *m != '\0' ? m : otherwise;
}

// GDAL's errors go to its handler, which prints them; while a raster is
// read they are kept quiet on this thread and said in the refusal instead.
struct QuietGdal {
  QuietGdal() {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
  }
  ~QuietGdal() { CPLPopErrorHandler(); }
};

// Rows read by one call: large enough that GDAL reads whole blocks, small
// enough that a failed read loses little and a stop is seen soon.
constexpr int rows_a_read = 64;

bool read_band(GDALDatasetH data, int band, LoadedGrid *g, const std::atomic<bool> *stop) {
  const int bands = GDALGetRasterCount(data);
  if (band < 1 || band > bands)
    return refuse(g, formatted("a raster of %d band%s: there is no band %d", bands,
                               bands == 1 ? "" : "s", band));
  GDALRasterBandH b = GDALGetRasterBand(data, band);
  const long long nx = GDALGetRasterXSize(data), ny = GDALGetRasterYSize(data);
  if (nx < 1 || ny < 1)
    return refuse(g, "a raster of no cells");
  if (nx * ny > INT32_MAX)
    return refuse(g, "grid size too large, more than 2147483647 nodes");
  double gt[6];
  const bool placed = GDALGetGeoTransform(data, gt) == CE_None;
  if (placed && (gt[2] != 0 || gt[4] != 0))
    return refuse(g, formatted("its geotransform is rotated (%g and %g), where the lookup takes "
                               "rows along x and columns along y: gdalwarp turns it into a "
                               "raster that is not",
                               gt[2], gt[4]));
  if (placed && (gt[1] == 0 || gt[5] == 0))
    return refuse(g, "its geotransform has a step of 0");
  if (!placed) {
    const double pixels[6] = {0, 1, 0, 0, 0, 1};
    std::copy(pixels, pixels + 6, gt);
  }
  const std::size_t count = static_cast<std::size_t>(nx * ny);
  g->nodes = static_cast<GridNode *>(std::calloc(count, sizeof(GridNode)));
  if (g->nodes == nullptr)
    return refuse(g, formatted("not enough memory for a grid of %lld x %lld nodes", nx, ny));
  g->nx = static_cast<std::int32_t>(nx);
  g->ny = static_cast<std::int32_t>(ny);
  place_cell_centres(g->nodes, g->nx, g->ny, gt);
  if (!placed)
    g->said.push_back("has no geotransform: its nodes are at the centres of its pixels, x = "
                      "column + 0.5 and y = row + 0.5");
  // Straight into the nodes' z, one node's width apart.
  const int row_bytes = static_cast<int>(nx) * static_cast<int>(sizeof(GridNode));
  for (int r = 0; r < ny; r += rows_a_read) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed))
      break;
    const int rows = static_cast<int>(std::min<long long>(rows_a_read, ny - r));
    GridNode *first = g->nodes + static_cast<std::size_t>(r) * static_cast<std::size_t>(nx);
    if (GDALRasterIO(b, GF_Read, 0, r, static_cast<int>(nx), rows, &first->z, static_cast<int>(nx),
                     rows, GDT_Float64, sizeof(GridNode), row_bytes) != CE_None) {
      g->read_error = EIO;
      g->said.push_back(formatted("read error: %s; only %zu of %zu nodes read",
                                  gdal_said("GDAL could not read the band").c_str(), g->nodes_read,
                                  count));
      break;
    }
    g->nodes_read += static_cast<std::size_t>(rows) * static_cast<std::size_t>(nx);
  }
  int has_nodata = 0;
  const double nodata = GDALGetRasterNoDataValue(b, &has_nodata);
  if (has_nodata)
    mark_missing(g->nodes, g->nodes_read, nodata);
  return true;
}

#endif

} // namespace

#if GRIDTOOLS_HAVE_GDAL

bool rasters_readable() { return true; }

bool load_raster_path(const char *path, int band, LoadedGrid *g, const std::atomic<bool> *stop) {
  *g = LoadedGrid{};
  static std::once_flag registered;
  std::call_once(registered, [] { GDALAllRegister(); });
  QuietGdal quiet;
  GDALDatasetH data = GDALOpenEx(path, GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                                 nullptr, nullptr, nullptr);
  if (data == nullptr)
    return refuse(g, "not a raster GDAL reads: " + gdal_said("no driver takes it"));
  const bool loaded = read_band(data, band, g, stop);
  GDALClose(data);
  return loaded;
}

#else

bool rasters_readable() { return false; }

bool load_raster_path(const char *, int, LoadedGrid *g, const std::atomic<bool> *) {
  return refuse(g, "a raster, which this build, made without GDAL, does not read: gdal_translate "
                   "-of XYZ turns it into x y z text, which gridsample --xyz reads");
}

#endif

bool load_any_grid_path(const char *path, GridLayout layout, int band, LoadedGrid *g,
                        const std::atomic<bool> *stop) {
  if (load_grid_path(path, layout, g, stop)) {
    if (band == 1)
      return true;
    return refuse(g, formatted("a text grid has one band: there is no band %d", band));
  }
  struct stat st;
  if (!g->binary || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  if (!rasters_readable()) {
    g->said.back() += "; this build reads no rasters itself, having been made without GDAL";
    return false;
  }
  return load_raster_path(path, band, g, stop);
}
