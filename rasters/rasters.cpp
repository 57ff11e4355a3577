#include "rasters.h"

#include "words.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#if GRIDTOOLS_HAVE_GDAL
#include <cpl_error.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <dlfcn.h>
#include <mutex>
#include <type_traits>
#endif

namespace {

bool refuse(LoadedGrid *g, const std::string &why) {
  free_loaded_grid(g);
  *g = LoadedGrid{};
  g->said.push_back(why);
  return false;
}

// Where region is given, the window of cells it touches along one side of
// n cells, two more on each side: its first cell and how many; false where
// it touches none.
bool window_along(double a, double b, double origin, double step, long long n, long long *first,
                  long long *count) {
  double pa = (a - origin) / step, pb = (b - origin) / step;
  if (pa > pb)
    std::swap(pa, pb);
  const double lo = std::max(std::floor(pa) - 2, 0.0),
               hi = std::min(std::floor(pb) + 2, static_cast<double>(n - 1));
  if (!(lo <= hi))
    return false;
  *first = static_cast<long long>(lo);
  *count = static_cast<long long>(hi) - *first + 1;
  return true;
}

#if GRIDTOOLS_HAVE_GDAL

// GDAL's library is opened the first time a raster is read, not when the
// program starts: it brings a hundred libraries with it, whose loading
// would cost every run 40 ms, a raster in it or not.
struct Gdal {
  decltype(&GDALAllRegister) all_register;
  decltype(&GDALOpenEx) open;
  decltype(&GDALClose) close;
  decltype(&GDALGetRasterCount) raster_count;
  decltype(&GDALGetRasterBand) raster_band;
  decltype(&GDALGetRasterXSize) x_size;
  decltype(&GDALGetRasterYSize) y_size;
  decltype(&GDALGetGeoTransform) geotransform;
  decltype(&GDALRasterIOEx) raster_io;
  decltype(&GDALGetRasterNoDataValue) nodata;
  decltype(&GDALGetRasterDataType) data_type;
  decltype(&GDALGetRasterScale) scale;
  decltype(&GDALGetRasterOffset) offset;
  decltype(&GDALGetSpatialRef) spatial_ref;
  decltype(&OSRNewSpatialReference) new_srs;
  decltype(&OSRDestroySpatialReference) destroy_srs;
  decltype(&OSRSetFromUserInput) srs_from_input;
  decltype(&OSRSetAxisMappingStrategy) axis_order;
  decltype(&OSRExportToWkt) srs_wkt;
  decltype(&OCTNewCoordinateTransformation) new_transform;
  decltype(&OCTDestroyCoordinateTransformation) destroy_transform;
  decltype(&OCTClone) clone_transform;
  decltype(&OCTTransformEx) transform;
  decltype(&VSIFree) free;
  decltype(&GDALGetDescription) description;
  decltype(&CPLPushErrorHandler) push_handler;
  decltype(&CPLPopErrorHandler) pop_handler;
  decltype(&CPLErrorReset) error_reset;
  decltype(&CPLGetLastErrorMsg) last_message;
  decltype(&CPLQuietErrorHandler) quiet_handler;
};

// GDAL, opened and registered once; null where its library does not open
// (*why then says why).
const Gdal *open_gdal(std::string *why) {
  static Gdal g;
  static std::string failed;
  static bool opened = false;
  static std::once_flag once;
  std::call_once(once, [] {
    void *library = dlopen(GRIDTOOLS_GDAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char *e = dlerror();
      failed = e != nullptr ? e : GRIDTOOLS_GDAL_LIBRARY " does not open";
      return;
    }
    bool all = true;
    auto take = [&](auto *to, const char *name) {
      void *f = dlsym(library, name);
      all = all && f != nullptr;
      *to = reinterpret_cast<std::remove_pointer_t<decltype(to)>>(f);
    };
    take(&g.all_register, "GDALAllRegister");
    take(&g.open, "GDALOpenEx");
    take(&g.close, "GDALClose");
    take(&g.raster_count, "GDALGetRasterCount");
    take(&g.raster_band, "GDALGetRasterBand");
    take(&g.x_size, "GDALGetRasterXSize");
    take(&g.y_size, "GDALGetRasterYSize");
    take(&g.geotransform, "GDALGetGeoTransform");
    take(&g.raster_io, "GDALRasterIOEx");
    take(&g.nodata, "GDALGetRasterNoDataValue");
    take(&g.data_type, "GDALGetRasterDataType");
    take(&g.scale, "GDALGetRasterScale");
    take(&g.offset, "GDALGetRasterOffset");
    take(&g.spatial_ref, "GDALGetSpatialRef");
    take(&g.new_srs, "OSRNewSpatialReference");
    take(&g.destroy_srs, "OSRDestroySpatialReference");
    take(&g.srs_from_input, "OSRSetFromUserInput");
    take(&g.axis_order, "OSRSetAxisMappingStrategy");
    take(&g.srs_wkt, "OSRExportToWkt");
    take(&g.new_transform, "OCTNewCoordinateTransformation");
    take(&g.destroy_transform, "OCTDestroyCoordinateTransformation");
    take(&g.clone_transform, "OCTClone");
    take(&g.transform, "OCTTransformEx");
    take(&g.free, "VSIFree");
    take(&g.description, "GDALGetDescription");
    take(&g.push_handler, "CPLPushErrorHandler");
    take(&g.pop_handler, "CPLPopErrorHandler");
    take(&g.error_reset, "CPLErrorReset");
    take(&g.last_message, "CPLGetLastErrorMsg");
    take(&g.quiet_handler, "CPLQuietErrorHandler");
    if (!all) {
      failed = GRIDTOOLS_GDAL_LIBRARY " lacks a call this build uses";
      return;
    }
    g.all_register();
    opened = true;
  });
  *why = failed;
  return opened ? &g : nullptr;
}

// What GDAL said last on this thread, or `otherwise`.
std::string gdal_said(const Gdal &gdal, const char *otherwise) {
  const char *m = gdal.last_message();
  return m != nullptr && *m != '\0' ? m : otherwise;
}

// GDAL's errors go to its handler, which prints them; while a raster is
// read they are kept quiet on this thread and said in the refusal instead.
struct QuietGdal {
  const Gdal &gdal;
  explicit QuietGdal(const Gdal &g) : gdal(g) {
    gdal.push_handler(gdal.quiet_handler);
    gdal.error_reset();
  }
  ~QuietGdal() { gdal.pop_handler(); }
};

// Rows read by one call: large enough that GDAL reads whole blocks, small
// enough that a failed read loses little and a stop is seen soon.
constexpr int rows_a_read = 64;

// Whether every value of a band of this type is a float32 exactly.
bool float32_holds(GDALDataType type) {
  switch (type) {
  case GDT_Byte:
  case GDT_UInt16:
  case GDT_Int16:
  case GDT_Float32:
#if GDAL_VERSION_NUM >= 3070000
  case GDT_Int8:
#endif
    return true;
  default:
    return false;
  }
}

// Makes the heights read raw * scale + offset, a missing one staying nan.
void scale_heights(LoadedGrid *g, double scale, double offset) {
  for (std::size_t k = 0; k < g->nodes_read; ++k)
    if (g->z[k] == g->z[k])
      g->z[k] = g->z[k] * scale + offset;
}

// A band being read: its handle, where its values go, and how.
struct BandBeingRead {
  GDALRasterBandH band;
  void *z;
  bool float32, scaled;
  double scale, offset;
};

// Reads the window's rows of each band straight into its z, row by row,
// each band's rows in turn, whose blocks GDAL's cache then holds; a row's
// bytes may be more than an int holds. The nodes read: fewer where a read
// failed, which each grid says, or the reading was stopped.
std::size_t read_band_rows(const Gdal &gdal, const std::vector<BandBeingRead> &read,
                           std::vector<LoadedGrid> *grids, long long c0, long long r0,
                           long long window_nx, long long window_ny,
                           const std::atomic<bool> *stop) {
  LoadedGrid *first = &(*grids)[0];
  const std::size_t count = static_cast<std::size_t>(window_nx * window_ny);
  std::size_t rows_read = 0;
  for (int r = 0; r < window_ny && first->read_error == 0; r += rows_a_read) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed))
      break;
    const int rows = static_cast<int>(std::min<long long>(rows_a_read, window_ny - r));
    for (std::size_t k = 0; k < read.size() && first->read_error == 0; ++k) {
      const BandBeingRead &b = read[k];
      const std::size_t z_size = b.float32 ? sizeof(float) : sizeof(double);
      const GSpacing row_bytes = static_cast<GSpacing>(window_nx) * static_cast<GSpacing>(z_size);
      char *at = static_cast<char *>(b.z) + static_cast<std::size_t>(r) * row_bytes;
      if (gdal.raster_io(b.band, GF_Read, static_cast<int>(c0), static_cast<int>(r0) + r,
                         static_cast<int>(window_nx), rows, at, static_cast<int>(window_nx), rows,
                         b.float32 ? GDT_Float32 : GDT_Float64, static_cast<GSpacing>(z_size),
                         row_bytes, nullptr) != CE_None) {
        const std::string why = gdal_said(gdal, "GDAL could not read the band");
        for (LoadedGrid &g : *grids) {
          g.read_error = EIO;
          g.said.push_back(formatted("read error: %s; only %zu of %zu nodes read", why.c_str(),
                                     rows_read, count));
        }
      }
    }
    if (first->read_error == 0)
      rows_read += static_cast<std::size_t>(rows) * static_cast<std::size_t>(window_nx);
  }
  return rows_read;
}

// What each band's grid holds beside its z once read: the nodes read, the
// raster's coordinate system, the band's description, the region, its
// nodata nodes missing and its scale and offset applied.
void finish_bands(const Gdal &gdal, GDALDatasetH data, const std::vector<BandBeingRead> &read,
                  std::vector<LoadedGrid> *grids, std::size_t rows_read, const double *region) {
  std::string crs;
  if (OGRSpatialReferenceH srs = gdal.spatial_ref(data); srs != nullptr) {
    char *wkt = nullptr;
    if (gdal.srs_wkt(srs, &wkt) == OGRERR_NONE && wkt != nullptr)
      crs = wkt;
    gdal.free(wkt);
  }
  for (std::size_t k = 0; k < read.size(); ++k) {
    LoadedGrid *g = &(*grids)[k];
    g->nodes_read = rows_read;
    g->crs = crs;
    if (const char *d = gdal.description(read[k].band); d != nullptr)
      g->description = d;
    if (region != nullptr) {
      g->has_region = true;
      std::copy(region, region + 4, g->region);
    }
    int has_nodata = 0;
    const double nodata = gdal.nodata(read[k].band, &has_nodata);
    if (has_nodata)
      mark_missing(g, g->nodes_read, nodata);
    if (read[k].scaled)
      scale_heights(g, read[k].scale, read[k].offset);
  }
}

// Reads the bands `bands` (from 1) of an open raster, each into a grid of
// *grids, in one pass over its rows, so that a block that holds several
// bands is decoded once for all of them. False, with the refusal in
// (*grids)[0], where one cannot be read.
bool read_bands(const Gdal &gdal, GDALDatasetH data, const std::vector<int> &bands, bool raw,
                std::vector<LoadedGrid> *grids, const std::atomic<bool> *stop,
                const double *region) {
  grids->assign(bands.size(), LoadedGrid{});
  auto refuse_all = [&](const std::string &why) {
    for (LoadedGrid &g : *grids)
      free_loaded_grid(&g);
    grids->assign(1, LoadedGrid{});
    return refuse(&(*grids)[0], why);
  };
  const int count_of_bands = gdal.raster_count(data);
  for (int band : bands)
    if (band < 1 || band > count_of_bands)
      return refuse_all(formatted("a raster of %d band%s: there is no band %d", count_of_bands,
                                  count_of_bands == 1 ? "" : "s", band));
  const long long nx = gdal.x_size(data), ny = gdal.y_size(data);
  if (nx < 1 || ny < 1)
    return refuse_all("a raster of no cells");
  double gt[6];
  const bool placed = gdal.geotransform(data, gt) == CE_None;
  if (placed && (gt[2] != 0 || gt[4] != 0))
    return refuse_all(formatted("its geotransform is rotated (%g and %g), where the lookup takes "
                                "rows along x and columns along y: gdalwarp turns it into a "
                                "raster that is not",
                                gt[2], gt[4]));
  if (placed && (gt[1] == 0 || gt[5] == 0))
    return refuse_all("its geotransform has a step of 0");
  if (!placed) {
    const double pixels[6] = {0, 1, 0, 0, 0, 1};
    std::copy(pixels, pixels + 6, gt);
  }
  // The window read: the whole raster, or the part the region touches.
  long long c0 = 0, r0 = 0;
  const long long whole_x = nx, whole_y = ny;
  long long wx = nx, wy = ny;
  if (region != nullptr && (!window_along(region[0], region[1], gt[0], gt[1], whole_x, &c0, &wx) ||
                            !window_along(region[2], region[3], gt[3], gt[5], whole_y, &r0, &wy)))
    return refuse_all("the region lies outside the raster");
  const long long window_nx = wx, window_ny = wy;
  // Its nodes lie on axes: z alone, a float32 where that holds every value
  // of the band, beside the axes.
  const std::size_t count = static_cast<std::size_t>(window_nx * window_ny);
  std::vector<BandBeingRead> read(bands.size());
  double bytes = 0;
  for (std::size_t k = 0; k < bands.size(); ++k) {
    BandBeingRead &r = read[k];
    r.band = gdal.raster_band(data, bands[k]);
    int has_scale = 0, has_offset = 0;
    r.scale = gdal.scale(r.band, &has_scale);
    r.offset = gdal.offset(r.band, &has_offset);
    r.scale = has_scale ? r.scale : 1;
    r.offset = has_offset ? r.offset : 0;
    r.scaled = !raw && (r.scale != 1 || r.offset != 0);
    r.float32 = !r.scaled && float32_holds(gdal.data_type(r.band));
    bytes += static_cast<double>(count) * (r.float32 ? sizeof(float) : sizeof(double));
  }
  const double most = static_cast<double>(nodes_memory_holds()) * sizeof(GridNode);
  if (bytes > most)
    return refuse_all(formatted("a raster of %lld x %lld nodes, which would take %.1f GB, more "
                                "than half the memory (%.1f GB)",
                                nx, ny, bytes / 1e9, most / 1e9));
  for (std::size_t k = 0; k < bands.size(); ++k) {
    LoadedGrid *g = &(*grids)[k];
    BandBeingRead &r = read[k];
    g->bands = count_of_bands;
    g->x_axis =
        static_cast<double *>(std::malloc(static_cast<std::size_t>(window_nx) * sizeof(double)));
    g->y_axis =
        static_cast<double *>(std::malloc(static_cast<std::size_t>(window_ny) * sizeof(double)));
    r.z = std::calloc(count, r.float32 ? sizeof(float) : sizeof(double));
    (r.float32 ? reinterpret_cast<void *&>(g->z32) : reinterpret_cast<void *&>(g->z)) = r.z;
    if (g->x_axis == nullptr || g->y_axis == nullptr || r.z == nullptr)
      return refuse_all(
          formatted("not enough memory for a grid of %lld x %lld nodes", window_nx, window_ny));
    g->nx = static_cast<std::int32_t>(window_nx);
    g->ny = static_cast<std::int32_t>(window_ny);
    place_axes(g->x_axis, g->y_axis, g->nx, g->ny, gt, static_cast<std::int32_t>(c0),
               static_cast<std::int32_t>(r0));
    if (!placed)
      g->said.push_back("has no geotransform: its nodes are at the centres of its pixels, x = "
                        "column + 0.5 and y = row + 0.5");
  }
  const std::size_t rows_read =
      read_band_rows(gdal, read, grids, c0, r0, window_nx, window_ny, stop);
  finish_bands(gdal, data, read, grids, rows_read, region);
  return true;
}

#endif

} // namespace

#if GRIDTOOLS_HAVE_GDAL

bool rasters_readable() { return true; }

static bool load_raster_bands(const char *path, const std::vector<int> &bands, bool raw,
                              std::vector<LoadedGrid> *grids, const std::atomic<bool> *stop,
                              const double *region) {
  grids->assign(1, LoadedGrid{});
  std::string why;
  const Gdal *opened = open_gdal(&why);
  if (opened == nullptr)
    return refuse(&(*grids)[0],
                  "a raster, which GDAL would read, but its library does not open: " + why);
  const Gdal &gdal = *opened;
  QuietGdal quiet(gdal);
  GDALDatasetH data = gdal.open(path, GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                                nullptr, nullptr, nullptr);
  if (data == nullptr)
    return refuse(&(*grids)[0],
                  "not a raster GDAL reads: " + gdal_said(gdal, "no driver takes it"));
  std::vector<int> wanted = bands;
  if (wanted.empty())
    for (int b = 1; b <= gdal.raster_count(data); ++b)
      wanted.push_back(b);
  const bool loaded = read_bands(gdal, data, wanted.empty() ? std::vector<int>{1} : wanted, raw,
                                 grids, stop, region);
  gdal.close(data);
  return loaded;
}

namespace {

// A coordinate system as the user gave it, in the traditional GIS order;
// null, with *why, where it is none.
OGRSpatialReferenceH srs_of(const Gdal &gdal, const std::string &given, std::string *why) {
  OGRSpatialReferenceH srs = gdal.new_srs(nullptr);
  if (srs != nullptr && gdal.srs_from_input(srs, given.c_str()) == OGRERR_NONE) {
    gdal.axis_order(srs, OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
  }
  *why = "'" + given + "' is no coordinate system GDAL knows: " +
         gdal_said(gdal, "OSRSetFromUserInput refused it");
  if (srs != nullptr)
    gdal.destroy_srs(srs);
  return nullptr;
}

} // namespace

// The transformation, and copies of it for the threads that use it at once:
// GDAL's are each for one thread at a time.
struct PointsTransform {
  const Gdal *gdal;
  std::mutex lock;
  std::vector<OGRCoordinateTransformationH> idle, all;
};

bool crs_wkt(const std::string &given, std::string *wkt, std::string *why) {
  const Gdal *gdal = open_gdal(why);
  if (gdal == nullptr)
    return false;
  QuietGdal quiet(*gdal);
  OGRSpatialReferenceH srs = srs_of(*gdal, given, why);
  if (srs == nullptr)
    return false;
  char *text = nullptr;
  const bool made = gdal->srs_wkt(srs, &text) == OGRERR_NONE && text != nullptr;
  if (made)
    *wkt = text;
  else
    *why = "'" + given + "' has no WKT";
  gdal->free(text);
  gdal->destroy_srs(srs);
  return made;
}

PointsTransform *points_transform(const std::string &from, const std::string &to_wkt,
                                  std::string *why) {
  const Gdal *gdal = open_gdal(why);
  if (gdal == nullptr)
    return nullptr;
  QuietGdal quiet(*gdal);
  OGRSpatialReferenceH source = srs_of(*gdal, from, why), target = nullptr;
  if (source != nullptr)
    target = srs_of(*gdal, to_wkt, why);
  OGRCoordinateTransformationH ct = nullptr;
  if (target != nullptr) {
    ct = gdal->new_transform(source, target);
    if (ct == nullptr)
      *why = "no transformation from '" + from +
             "' to the grid's coordinate system: " + gdal_said(*gdal, "PROJ has none");
  }
  if (source != nullptr)
    gdal->destroy_srs(source);
  if (target != nullptr)
    gdal->destroy_srs(target);
  if (ct == nullptr)
    return nullptr;
  auto *t = new PointsTransform{gdal, {}, {ct}, {ct}};
  return t;
}

void transform_points(PointsTransform *t, double *x, double *y, std::size_t n) {
  OGRCoordinateTransformationH ct = nullptr;
  {
    std::lock_guard<std::mutex> held(t->lock);
    if (!t->idle.empty()) {
      ct = t->idle.back();
      t->idle.pop_back();
    } else if ((ct = t->gdal->clone_transform(t->all.front())) != nullptr) {
      t->all.push_back(ct);
    }
  }
  const double nan = std::nan("");
  if (ct == nullptr) {
    std::fill(x, x + n, nan);
    std::fill(y, y + n, nan);
    return;
  }
  // In runs that an int counts, each point's success told.
  std::vector<int> fine;
  for (std::size_t from = 0; from < n;) {
    const int run = static_cast<int>(std::min<std::size_t>(n - from, 1 << 20));
    fine.assign(static_cast<std::size_t>(run), 0);
    t->gdal->transform(ct, run, x + from, y + from, nullptr, fine.data());
    for (int k = 0; k < run; ++k)
      if (!fine[static_cast<std::size_t>(k)] || !std::isfinite(x[from + k]) ||
          !std::isfinite(y[from + k]))
        x[from + k] = y[from + k] = nan;
    from += static_cast<std::size_t>(run);
  }
  std::lock_guard<std::mutex> held(t->lock);
  t->idle.push_back(ct);
}

void free_points_transform(PointsTransform *t) {
  if (t == nullptr)
    return;
  for (OGRCoordinateTransformationH ct : t->all)
    t->gdal->destroy_transform(ct);
  delete t;
}

#else

bool rasters_readable() { return false; }

static bool load_raster_bands(const char *, const std::vector<int> &, bool,
                              std::vector<LoadedGrid> *grids, const std::atomic<bool> *,
                              const double *) {
  grids->assign(1, LoadedGrid{});
  refuse(&(*grids)[0], "a raster, which this build, made without GDAL, does not read");
  (*grids)[0].raster = true;
  return false;
}

struct PointsTransform {};

bool crs_wkt(const std::string &, std::string *, std::string *why) {
  *why = "this build, made without GDAL, knows no coordinate systems";
  return false;
}

PointsTransform *points_transform(const std::string &, const std::string &, std::string *why) {
  *why = "this build, made without GDAL, knows no coordinate systems";
  return nullptr;
}

void transform_points(PointsTransform *, double *, double *, std::size_t) {}

void free_points_transform(PointsTransform *t) { delete t; }

#endif

namespace {

// Of a text grid, only the nodes of the window the region touches, two more
// on each side, as of a raster: the columns and rows where the grid's first
// steps put them, with the nodes read among them, which stay the first in
// row order. A grid with fewer than 2 x 2 nodes read, or a step that is zero
// or no number, is kept whole.
void keep_region(LoadedGrid *g, const double region[4]) {
  const std::size_t nx = static_cast<std::size_t>(g->nx);
  if (g->nx < 2 || g->ny < 2 || g->nodes_read <= nx)
    return;
  const bool whole = g->nodes != nullptr;
  const double x0 = whole ? g->nodes[0].x : g->x_axis[0], y0 = whole ? g->nodes[0].y : g->y_axis[0];
  const double hx = (whole ? g->nodes[1].x : g->x_axis[1]) - x0,
               hy = (whole ? g->nodes[nx].y : g->y_axis[1]) - y0;
  long long c0, r0, wx, wy;
  if (!(hx != 0 && hy != 0) ||
      !window_along(region[0], region[1], x0 - hx / 2, hx, g->nx, &c0, &wx) ||
      !window_along(region[2], region[3], y0 - hy / 2, hy, g->ny, &r0, &wy)) {
    if (hx != 0 && hy != 0)
      g->nodes_read = 0; // the region lies outside the grid: nothing in it was read
    return;
  }
  // The nodes read in the window: rows read whole, then part of a row.
  const std::size_t rows_whole = g->nodes_read / nx, part = g->nodes_read % nx;
  std::size_t read = 0;
  for (long long r = r0; r < r0 + wy; ++r)
    if (static_cast<std::size_t>(r) < rows_whole)
      read += static_cast<std::size_t>(wx);
    else if (static_cast<std::size_t>(r) == rows_whole)
      read +=
          static_cast<std::size_t>(std::clamp<long long>(static_cast<long long>(part) - c0, 0, wx));
  const std::size_t count = static_cast<std::size_t>(wx * wy);
  auto rows_of = [&](auto *from, auto *to) {
    for (long long r = 0; r < wy; ++r)
      std::copy(from + (r0 + r) * g->nx + c0, from + (r0 + r) * g->nx + c0 + wx, to + r * wx);
  };
  LoadedGrid old; // what the window is copied from, freed once it is
  if (whole) {
    auto *nodes = static_cast<GridNode *>(std::malloc(count * sizeof(GridNode)));
    if (nodes == nullptr)
      return; // kept whole
    rows_of(g->nodes, nodes);
    old.nodes = g->nodes;
    old.mapped = g->mapped;
    g->nodes = nodes;
    g->mapped = 0;
  } else {
    auto *z = static_cast<double *>(std::malloc(count * sizeof(double)));
    auto *xs = static_cast<double *>(std::malloc(static_cast<std::size_t>(wx) * sizeof(double)));
    auto *ys = static_cast<double *>(std::malloc(static_cast<std::size_t>(wy) * sizeof(double)));
    if (z == nullptr || xs == nullptr || ys == nullptr) {
      std::free(z);
      std::free(xs);
      std::free(ys);
      return;
    }
    rows_of(g->z, z);
    std::copy(g->x_axis + c0, g->x_axis + c0 + wx, xs);
    std::copy(g->y_axis + r0, g->y_axis + r0 + wy, ys);
    old.z = g->z;
    old.mapped = g->mapped;
    old.x_axis = g->x_axis;
    old.y_axis = g->y_axis;
    g->z = z;
    g->mapped = 0;
    g->x_axis = xs;
    g->y_axis = ys;
  }
  free_loaded_grid(&old);
  g->nx = static_cast<std::int32_t>(wx);
  g->ny = static_cast<std::int32_t>(wy);
  g->nodes_read = read;
}

} // namespace

std::string prj_beside(const char *path) {
  std::string prj = path;
  const std::size_t slash = prj.rfind('/'), dot = prj.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    prj.erase(dot);
  prj += ".prj";
  FILE *f = std::fopen(prj.c_str(), "r");
  if (f == nullptr)
    return "";
  std::string text;
  char piece[4096];
  for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, f)) > 0 && text.size() < (1 << 20);)
    text.append(piece, n);
  std::fclose(f);
  std::string wkt, why;
  return crs_wkt(text, &wkt, &why) ? wkt : "";
}

bool load_any_grid_bands(const char *path, GridLayout layout, const std::vector<int> &bands,
                         bool raw, std::vector<LoadedGrid> *grids, const std::atomic<bool> *stop,
                         const double *region) {
  grids->assign(1, LoadedGrid{});
  LoadedGrid *g = &(*grids)[0];
  if (load_grid_path(path, layout, g, stop)) {
    // An ESRI ASCII grid, the one text grid on axes, may have its .prj.
    if (g->x_axis != nullptr && rasters_readable())
      g->crs = prj_beside(path);
    for (int band : bands)
      if (band != 1)
        return refuse(g, formatted("a text grid has one band: there is no band %d", band));
    if (region != nullptr) {
      keep_region(g, region);
      g->has_region = true;
      std::copy(region, region + 4, g->region);
    }
    return true;
  }
  struct stat st;
  if (!g->binary || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  if (!rasters_readable()) {
    g->rasters_unread = true;
    return false;
  }
  return load_raster_bands(path, bands, raw, grids, stop, region);
}

bool load_any_grid_path(const char *path, GridLayout layout, const BandRead &how, LoadedGrid *g,
                        const std::atomic<bool> *stop) {
  std::vector<LoadedGrid> grids;
  const bool loaded =
      load_any_grid_bands(path, layout, {how.band}, how.raw, &grids, stop, how.region);
  *g = grids[0];
  return loaded;
}
