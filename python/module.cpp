// gridtools._gridtools: the Python face of the grid readers and the lookup.
// It converts arguments, calls the library and turns what it gives back into
// numpy arrays, exceptions and warnings; the reading and the arithmetic are
// the library's, as in the programs.
#include "gridfile.h"
#include "lookup.h"
#include "rasters.h"
#include "workers.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace py = pybind11;

namespace {

// A loaded grid shared by the Grid and the arrays that view its nodes.
using Shared = std::shared_ptr<LoadedGrid>;

Shared share(LoadedGrid *g) {
  return Shared(g, [](LoadedGrid *p) {
    free_loaded_grid(p);
    delete p;
  });
}

PyObject *grid_warning = nullptr;

// A Grid that no state was given (made by Grid.__new__ alone, as a crafted
// pickle may make one) holds no grid, and raises on any use.
struct Grid {
  Shared loaded;
  std::string name; // the path as the file system has it, bytes that need not be UTF-8
};

const LoadedGrid &loaded_of(const Grid &g) {
  if (!g.loaded)
    throw py::value_error(
        "this gridtools.Grid holds no grid: Grids come from gridtools.load, load_xyz and "
        "Grid.from_arrays");
  return *g.loaded;
}

GridView view_of(const Grid &g) { return grid_view(loaded_of(g)); }

// The number of nodes, nx * ny.
std::size_t node_count(const LoadedGrid &l) {
  return static_cast<std::size_t>(l.nx) * static_cast<std::size_t>(l.ny);
}

// The path as the file system takes it: str, bytes or os.PathLike, refused
// where it holds a null byte, as open() refuses it.
std::string file_system_path(const py::object &path) {
  std::string p = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
  if (p.find('\0') != std::string::npos)
    throw py::value_error("embedded null byte");
  return p;
}

// A file system name as Python shows it (os.fsdecode), and as text for a
// message, with bytes that are not UTF-8 escaped.
py::str python_name(const std::string &name) {
  return py::module_::import("os").attr("fsdecode")(py::bytes(name));
}
std::string message_name(const std::string &name) {
  return python_name(name).attr("encode")("utf-8", "backslashreplace").cast<std::string>();
}

// Warns of each line as "name: line", or hands them to `warnings` where given.
void say_all(const std::vector<std::string> &said, const std::string &shown,
             std::vector<std::string> *warnings = nullptr) {
  for (const std::string &line : said)
    if (warnings != nullptr)
      warnings->push_back(shown + ": " + line);
    else if (PyErr_WarnEx(grid_warning, (shown + ": " + line).c_str(), 2) != 0)
      throw py::error_already_set();
}

// Nodes the file never gave are missing, as nodata nodes are: their z is
// nan, not the 0 they were allocated with, which is a real height. A header
// that promises far more nodes than the file holds would make that nan take
// more memory than there is, and is refused instead.
void mark_unread_missing(LoadedGrid *g, const std::string &shown) {
  const std::size_t count = static_cast<std::size_t>(g->nx) * static_cast<std::size_t>(g->ny);
  if (g->nodes_read == count)
    return;
  if (count - g->nodes_read > nodes_memory_holds())
    throw py::value_error(shown + ": " + (g->said.empty() ? "" : g->said.front() + "; ") +
                          "the nodes it lacks would take more than half the memory");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t k = g->nodes_read; k < count; ++k)
    if (g->z32 != nullptr)
      g->z32[k] = static_cast<float>(nan);
    else if (g->z != nullptr)
      g->z[k] = nan;
    else
      g->nodes[k].z = nan;
}

// The bands `bands` of the file (empty: every band), a grid each, read in
// one pass; a text grid's one.
std::vector<Shared> load_layout_bands(const py::object &path, GridLayout layout, std::string *name,
                                      std::vector<std::string> *warnings, const py::object &nodata,
                                      const std::vector<int> &bands, bool raw,
                                      const double *region) {
  for (int band : bands)
    if (band < 1)
      throw py::value_error("band must be at least 1");
  const bool has_nodata = !nodata.is_none();
  const double missing = has_nodata ? py::float_(nodata).cast<double>() : 0;
  const std::string p = file_system_path(path);
  *name = p;
  const std::string shown = message_name(p);
  std::vector<LoadedGrid> grids(1);
  bool loaded = false, interrupted = false;
  {
    // The load runs on a thread of its own while this one, between short
    // waits, looks for Python's signals: Ctrl-C stops the load before its
    // next buffer, and what it took is released.
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    py::gil_scoped_release release;
    std::thread loader([&] {
      const bool l =
          layout == GridLayout::surface_pair
              ? load_grid_path(p.c_str(), layout, &grids[0], &stop)
              : load_any_grid_bands(p.c_str(), layout, bands, raw, &grids, &stop, region);
      std::lock_guard<std::mutex> held(lock);
      loaded = l;
      done = true;
      ended.notify_one();
    });
    std::unique_lock<std::mutex> held(lock);
    while (!ended.wait_for(held, std::chrono::milliseconds(50), [&] { return done; })) {
      held.unlock();
      {
        py::gil_scoped_acquire acquire;
        if (!interrupted && PyErr_CheckSignals() != 0) {
          interrupted = true;
          stop = true;
        }
      }
      held.lock();
    }
    held.unlock();
    loader.join();
  }
  std::vector<Shared> shared;
  for (LoadedGrid &g : grids) {
    const LoadedGrid *first = shared.empty() ? nullptr : shared[0].get();
    if (first == nullptr || g.x_axis == nullptr || first->x_axis == nullptr || g.nx != first->nx ||
        g.ny != first->ny) {
      shared.push_back(share(new LoadedGrid(g)));
      continue;
    }
    // The bands of a raster share its axes, the first band's, which each
    // keeps while it is held.
    std::free(g.x_axis);
    std::free(g.y_axis);
    g.x_axis = first->x_axis;
    g.y_axis = first->y_axis;
    shared.push_back(Shared(new LoadedGrid(g), [axes = shared[0]](LoadedGrid *p) {
      p->x_axis = p->y_axis = nullptr;
      free_loaded_grid(p);
      delete p;
    }));
  }
  LoadedGrid *g = shared[0].get();
  if (interrupted)
    throw py::error_already_set();
  if (!loaded) {
    if (g->open_error != 0) {
      errno = g->open_error;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
      throw py::error_already_set();
    }
    add_way_on(g, {"which gridtools.load_xyz reads", "gridtools.load reads it",
                   "gdal_translate -of XYZ turns a raster into x y z text, which "
                   "gridtools.load_xyz reads"});
    throw py::value_error(shown + ": " + g->said.front());
  }
  for (const Shared &each : shared) {
    LoadedGrid *l = each.get();
    std::vector<std::string> said = l->said;
    if (layout != GridLayout::surface_pair) {
      mark_unread_missing(l, shown);
      const std::string given =
          has_nodata ? py::repr(py::float_(missing)).cast<std::string>() : std::string();
      for (std::string &line : ready_for_sampling(l, has_nodata ? &missing : nullptr, given))
        said.push_back(line);
    }
    say_all(said, shown, warnings);
  }
  return shared;
}

// Loads without the GIL; raises as the programs refuse, and warns as they
// warn on standard error.
// Where `warnings` is given, the lines go there instead of being warned.
// Nodes whose z is `nodata` (not None), or the same float32, are made
// missing, as gridsample --nodata makes them.
Shared load_layout(const py::object &path, GridLayout layout, std::string *name,
                   std::vector<std::string> *warnings = nullptr,
                   const py::object &nodata = py::none(), int band = 1, bool raw = false,
                   const double *region = nullptr) {
  return load_layout_bands(path, layout, name, warnings, nodata, {band}, raw, region)[0];
}

// A view of one field of the nodes, of shape (ny, nx), that keeps the grid.
template <typename Real, typename Node>
py::array field(const Shared &s, const Node *nodes, std::size_t offset) {
  const LoadedGrid &l = *s;
  auto *keep = new Shared(s);
  py::capsule base(keep, [](void *p) { delete static_cast<Shared *>(p); });
  const auto row = static_cast<py::ssize_t>(l.nx * sizeof(Node));
  py::array_t<Real> view(
      {static_cast<py::ssize_t>(l.ny), static_cast<py::ssize_t>(l.nx)},
      {row, static_cast<py::ssize_t>(sizeof(Node))},
      reinterpret_cast<const Real *>(reinterpret_cast<const char *>(nodes) + offset), base);
  // Read only: a grid is sampled by threads that do not hold the GIL, and
  // sent to other processes once, so it stays as it was loaded.
  view.attr("setflags")(py::arg("write") = false);
  return view;
}

// A read-only view of n values at `values` that keeps the grid, of shape
// (ny, nx) broadcast from `shape` (the axes' (1, nx) and (ny, 1), z's
// own (ny, nx)).
template <typename Real>
py::array held_values(const Shared &s, const Real *values, py::ssize_t rows, py::ssize_t columns) {
  auto *keep = new Shared(s);
  py::capsule base(keep, [](void *p) { delete static_cast<Shared *>(p); });
  py::array_t<Real> view({rows, columns}, values, base);
  view.attr("setflags")(py::arg("write") = false);
  const py::tuple shape = py::make_tuple(s->ny, s->nx);
  if (rows == s->ny && columns == s->nx)
    return view;
  return py::module_::import("numpy").attr("broadcast_to")(view, shape);
}

// x, y or z of every node, shape (ny, nx), as views of what the grid holds:
// the nodes' fields, or the axes broadcast and z.
py::array grid_field(const Grid &g, char which) {
  const LoadedGrid &l = loaded_of(g);
  if (l.nodes != nullptr)
    return field<double>(g.loaded, l.nodes,
                         which == 'x'   ? offsetof(GridNode, x)
                         : which == 'y' ? offsetof(GridNode, y)
                                        : offsetof(GridNode, z));
  if (which == 'x')
    return held_values(g.loaded, l.x_axis, 1, l.nx);
  if (which == 'y')
    return held_values(g.loaded, l.y_axis, l.ny, 1);
  return l.z32 != nullptr ? held_values(g.loaded, l.z32, l.ny, l.nx)
                          : held_values(g.loaded, l.z, l.ny, l.nx);
}

// The WKT of a coordinate system given as GDAL's OSRSetFromUserInput takes
// it; ValueError where it is none.
std::string wkt_of(const py::object &crs) {
  std::string wkt, why;
  if (!crs_wkt(py::str(crs).cast<std::string>(), &wkt, &why))
    throw py::value_error(why);
  return wkt;
}

// A region as (xmin, xmax, ymin, ymax), each minimum no greater than its
// maximum; ValueError otherwise.
void region_of(const py::object &given, double region[4]) {
  std::vector<double> v;
  try {
    v = given.cast<std::vector<double>>();
  } catch (const py::cast_error &) {
  }
  if (v.size() != 4 || !(v[0] <= v[1]) || !(v[2] <= v[3]))
    throw py::value_error("region must be (xmin, xmax, ymin, ymax), each minimum no greater than "
                          "its maximum");
  std::copy(v.begin(), v.end(), region);
}

Grid load(const py::object &path, const py::object &nodata, int band, bool raw,
          const py::object &crs, const py::object &region) {
  double window[4];
  if (!region.is_none())
    region_of(region, window);
  Grid g;
  g.loaded = load_layout(path, GridLayout::single_surface_or_ascii_grid, &g.name, nullptr, nodata,
                         band, raw, region.is_none() ? nullptr : window);
  if (!crs.is_none())
    g.loaded->crs = wkt_of(crs);
  return g;
}

// Every band of a raster, a Grid each (a text grid's one), read in one pass.
py::list load_bands(const py::object &path, const py::object &nodata, bool raw,
                    const py::object &crs) {
  py::list grids;
  std::string name;
  const std::string wkt = crs.is_none() ? "" : wkt_of(crs);
  for (Shared &s : load_layout_bands(path, GridLayout::single_surface_or_ascii_grid, &name, nullptr,
                                     nodata, {}, raw, nullptr)) {
    Grid g{s, name};
    if (!crs.is_none())
      g.loaded->crs = wkt;
    grids.append(g);
  }
  return grids;
}

// load, with what it would warn of handed back rather than warned: for a
// process that warns elsewhere, as a Dask worker for its client.
py::tuple load_quietly(const py::object &path, const py::object &nodata, int band, bool raw) {
  Grid g;
  std::vector<std::string> warnings;
  g.loaded = load_layout(path, GridLayout::single_surface_or_ascii_grid, &g.name, &warnings, nodata,
                         band, raw);
  return py::make_tuple(g, warnings);
}

Grid load_xyz(const py::object &path, const py::object &nodata, int band, bool raw) {
  Grid g;
  g.loaded = load_layout(path, GridLayout::headerless_xyz, &g.name, nullptr, nodata, band, raw);
  return g;
}

py::tuple load_pair(const py::object &path) {
  std::string name;
  Shared s = load_layout(path, GridLayout::surface_pair, &name);
  return py::make_tuple(field<float>(s, s->a, offsetof(SurfaceNode, x)),
                        field<float>(s, s->a, offsetof(SurfaceNode, y)),
                        field<float>(s, s->a, offsetof(SurfaceNode, z)),
                        field<float>(s, s->b, offsetof(SurfaceNode, z)));
}

// An array-like as float64, a masked array's masked elements nan.
py::object plain_array(const py::module_ &np, const py::object &v) {
  if (py::isinstance(v, np.attr("ma").attr("MaskedArray")))
    return np.attr("ma")
        .attr("asarray")(v, "float64")
        .attr("filled")(std::numeric_limits<double>::quiet_NaN());
  return np.attr("asarray")(v, "float64");
}

const char sample_takes[] =
    "sample takes x and y (array-likes or numbers), or one array of points of shape (..., 2)";

// The rule of sample's keywords: the method by its name or GDAL's.
SampleRule sample_rule(const std::string &method, double fill_value, bool to_edge) {
  SampleRule rule;
  if (method == "bilinear" || method == "linear")
    rule.method = Method::bilinear;
  else if (method == "nearest")
    rule.method = Method::nearest;
  else if (method == "bicubic" || method == "cubic")
    rule.method = Method::bicubic;
  else
    throw py::value_error("method must be 'bilinear' ('linear'), 'nearest' or 'bicubic' "
                          "('cubic'), not " +
                          py::repr(py::str(method)).cast<std::string>());
  rule.fill = fill_value;
  rule.to_edge = to_edge;
  return rule;
}

py::object sample(const Grid &grid, const py::object &x, const py::object &y,
                  const py::object &threads, const std::string &method, double fill_value,
                  bool to_edge, const py::object &crs) {
  SampleRule rule = sample_rule(method, fill_value, to_edge);
  if (const LoadedGrid &l = loaded_of(grid); l.has_region) {
    rule.has_region = true;
    std::copy(l.region, l.region + 4, rule.region);
  }
  // The points' transformation into the grid's coordinate system, freed
  // however this ends.
  std::unique_ptr<PointsTransform, void (*)(PointsTransform *)> points(nullptr,
                                                                       free_points_transform);
  if (!crs.is_none()) {
    if (loaded_of(grid).crs.empty())
      throw py::value_error("the grid has no coordinate system to take the points into: "
                            "gridtools.load(path, crs=...) gives it one");
    std::string why;
    points.reset(points_transform(py::str(crs).cast<std::string>(), loaded_of(grid).crs, &why));
    if (!points)
      throw py::value_error(why);
  }
  py::module_ np = py::module_::import("numpy");
  if (x.is_none())
    throw py::type_error(sample_takes);
  py::object xa, ya;
  if (y.is_none()) {
    py::object points = plain_array(np, x);
    const auto shape = points.attr("shape").cast<std::vector<py::ssize_t>>();
    if (shape.empty() || shape.back() != 2)
      throw py::value_error(std::string(sample_takes) + ": one array of shape " +
                            py::repr(points.attr("shape")).cast<std::string>() + " is no points");
    xa = points[py::make_tuple(py::ellipsis(), 0)];
    ya = points[py::make_tuple(py::ellipsis(), 1)];
  } else {
    xa = plain_array(np, x);
    ya = plain_array(np, y);
  }
  py::tuple both = np.attr("broadcast_arrays")(xa, ya);
  // Made contiguous by numpy itself, which raises MemoryError where a
  // broadcast is too large for memory.
  using Points = py::array_t<double, py::array::c_style | py::array::forcecast>;
  // Copies where the points are transformed, which leaves the caller's as
  // they are.
  auto xs = Points::ensure(np.attr(points ? "array" : "ascontiguousarray")(both[0]));
  auto ys = Points::ensure(np.attr(points ? "array" : "ascontiguousarray")(both[1]));
  if (!xs || !ys)
    throw py::error_already_set();
  // ascontiguousarray makes a scalar an array of one: the shape is the
  // broadcast's own.
  const auto shape = both[0].attr("shape").cast<std::vector<py::ssize_t>>();
  py::array_t<double> zs(shape);
  const std::size_t count = static_cast<std::size_t>(xs.size());
  unsigned most = usable_cores();
  if (!threads.is_none()) {
    if (!py::isinstance<py::int_>(threads) || py::isinstance<py::bool_>(threads))
      throw py::type_error("threads must be a whole number, not " +
                           py::str(py::type::of(threads).attr("__name__")).cast<std::string>());
    long asked = threads.cast<long>();
    if (asked < 1)
      throw py::value_error("threads must be at least 1");
    most = static_cast<unsigned>(std::min<long>(asked, most));
  }
  // Below this many points a thread costs more than it saves.
  const std::size_t per_thread = 1 << 16;
  const unsigned parts = static_cast<unsigned>(
      std::max<std::size_t>(1, std::min<std::size_t>(most, count / per_thread)));
  const GridView g = view_of(grid);
  if (points) {
    double *tx = xs.mutable_data(), *ty = ys.mutable_data();
    py::gil_scoped_release release;
    run_parts(parts, [&](unsigned part) {
      const std::size_t first = count * part / parts, last = count * (part + 1) / parts;
      transform_points(points.get(), tx + first, ty + first, last - first);
    });
  }
  const double *px = xs.data(), *py_ = ys.data();
  double *pz = zs.mutable_data();
  // In rounds, between which Python's signals are looked at, so that
  // Ctrl-C ends a long sample.
  const std::size_t round = std::size_t{1} << 24;
  for (std::size_t from = 0; from < count; from += round) {
    const std::size_t n = std::min(round, count - from);
    {
      py::gil_scoped_release release;
      run_parts(parts, [&](unsigned part) {
        const std::size_t first = from + n * part / parts, last = from + n * (part + 1) / parts;
        sample_points(g, rule, px + first, py_ + first, pz + first, last - first);
      });
    }
    if (PyErr_CheckSignals() != 0)
      throw py::error_already_set();
  }
  if (zs.ndim() == 0)
    return zs[py::tuple()];
  return zs;
}

// A Grid of the nodes of z, of shape (ny, nx), whose x and y come from
// steps (x0 + c * dx, y0 + r * dy), from a GDAL geotransform (the cells'
// centres, placed as a raster's load places them) or from arrays x and y
// (axes of nx and ny values, or arrays of z's shape), which must make the
// regular grid the lookup assumes. nan in z, a masked element and nodata
// are missing nodes.
Grid from_arrays(const py::object &z, const py::object &x0, const py::object &dx,
                 const py::object &y0, const py::object &dy, const py::object &x,
                 const py::object &y, const py::object &transform, const py::object &nodata) {
  py::module_ np = py::module_::import("numpy");
  const bool steps = !x0.is_none() || !dx.is_none() || !y0.is_none() || !dy.is_none();
  const bool axes = !x.is_none() || !y.is_none();
  const bool placed = !transform.is_none();
  if (steps + axes + placed != 1 ||
      (steps && (x0.is_none() || dx.is_none() || y0.is_none() || dy.is_none())) ||
      (axes && (x.is_none() || y.is_none())))
    throw py::type_error(
        "from_arrays takes z and either x0, dx, y0 and dy, or x and y, or transform");
  double gt[6] = {0, 0, 0, 0, 0, 0};
  if (placed) {
    using Values = py::array_t<double, py::array::c_style | py::array::forcecast>;
    auto given = Values::ensure(plain_array(np, transform));
    if (!given)
      throw py::error_already_set();
    if (given.ndim() != 1 || given.size() != 6 ||
        !std::all_of(given.data(), given.data() + 6, [](double v) { return std::isfinite(v); }))
      throw py::value_error("transform must be a GDAL geotransform, six finite numbers");
    std::copy(given.data(), given.data() + 6, gt);
    if (gt[2] != 0 || gt[4] != 0)
      throw py::value_error("transform is rotated (" +
                            py::repr(py::float_(gt[2])).cast<std::string>() + " and " +
                            py::repr(py::float_(gt[4])).cast<std::string>() +
                            "), where the lookup takes rows along x and columns along y");
    if (gt[1] == 0 || gt[5] == 0)
      throw py::value_error("transform has a step of 0");
  }
  using Values = py::array_t<double, py::array::c_style | py::array::forcecast>;
  auto zs = Values::ensure(np.attr("ascontiguousarray")(plain_array(np, z)));
  if (!zs)
    throw py::error_already_set();
  if (zs.ndim() != 2 || zs.shape(0) < 1 || zs.shape(1) < 1)
    throw py::value_error("z must be a 2-D array of shape (ny, nx), nx and ny at least 1");
  const py::ssize_t ny = zs.shape(0), nx = zs.shape(1);
  if (nx > INT32_MAX || ny > INT32_MAX || nx * ny > INT32_MAX)
    throw py::value_error("a grid has at most 2147483647 nodes");
  const std::size_t count = static_cast<std::size_t>(nx * ny);
  // The coordinates of each node, as (ny, nx) arrays.
  py::object xs, ys;
  double step[4] = {0, 0, 0, 0}; // x0, dx, y0, dy
  if (steps) {
    const py::object given[] = {x0, dx, y0, dy};
    for (int i = 0; i < 4; ++i)
      if (step[i] = py::float_(given[i]).cast<double>(); !std::isfinite(step[i]))
        throw py::value_error("x0, dx, y0 and dy must be finite numbers");
    if (step[1] == 0 || step[3] == 0)
      throw py::value_error("dx and dy must not be 0");
  } else if (axes) {
    xs = plain_array(np, x);
    ys = plain_array(np, y);
    if (py::len(xs.attr("shape")) == 1 && py::len(ys.attr("shape")) == 1) {
      py::tuple grids = np.attr("meshgrid")(xs, ys);
      xs = grids[0];
      ys = grids[1];
    }
    const py::tuple shape = py::make_tuple(ny, nx);
    if (!py::object(xs.attr("shape")).equal(shape) || !py::object(ys.attr("shape")).equal(shape))
      throw py::value_error("x and y must be axes of nx and ny values, or arrays of z's shape " +
                            py::repr(shape).cast<std::string>());
  }
  auto xv = axes ? Values::ensure(np.attr("ascontiguousarray")(xs)) : Values();
  auto yv = axes ? Values::ensure(np.attr("ascontiguousarray")(ys)) : Values();
  if (axes && (!xv || !yv))
    throw py::error_already_set();
  auto *l = new LoadedGrid;
  Grid g;
  g.loaded = share(l);
  l->nx = static_cast<std::int32_t>(nx);
  l->ny = static_cast<std::int32_t>(ny);
  l->nodes_read = count;
  const double *zv = zs.data();
  // Nodes on axes, as steps and a transform place them and as x and y
  // arrays do where every node has its column's x and its row's y, bit for
  // bit, are held as z and the axes; others whole.
  bool on_axes = !axes;
  if (axes) {
    const double *xa = xv.data(), *ya = yv.data();
    on_axes = true;
    for (py::ssize_t k = nx; k < nx * ny && on_axes; ++k)
      on_axes = std::memcmp(&xa[k], &xa[k % nx], sizeof(double)) == 0;
    for (py::ssize_t k = 0; k < nx * ny && on_axes; ++k)
      on_axes = std::memcmp(&ya[k], &ya[k - k % nx], sizeof(double)) == 0;
  }
  if (on_axes) {
    l->z = static_cast<double *>(std::malloc(count * sizeof(double)));
    l->x_axis = static_cast<double *>(std::malloc(static_cast<std::size_t>(nx) * sizeof(double)));
    l->y_axis = static_cast<double *>(std::malloc(static_cast<std::size_t>(ny) * sizeof(double)));
    if (l->z == nullptr || l->x_axis == nullptr || l->y_axis == nullptr)
      throw std::bad_alloc();
    std::copy(zv, zv + count, l->z);
    if (placed)
      place_axes(l->x_axis, l->y_axis, l->nx, l->ny, gt);
    for (py::ssize_t c = 0; c < nx && !placed; ++c)
      l->x_axis[c] = steps ? step[0] + static_cast<double>(c) * step[1] : xv.data()[c];
    for (py::ssize_t r = 0; r < ny && !placed; ++r)
      l->y_axis[r] = steps ? step[2] + static_cast<double>(r) * step[3] : yv.data()[r * nx];
  } else {
    l->nodes = static_cast<GridNode *>(std::malloc(count * sizeof(GridNode)));
    if (l->nodes == nullptr)
      throw std::bad_alloc();
    for (std::size_t k = 0; k < count; ++k)
      l->nodes[k] = GridNode(xv.data()[k], yv.data()[k], zv[k]);
  }
  std::vector<std::string> said;
  if (!nodata.is_none()) {
    const double missing = py::float_(nodata).cast<double>();
    if (mark_missing(l, count, missing) == 0)
      said.push_back(nodata_unmatched(py::repr(py::float_(missing)).cast<std::string>()));
  }
  // A grid of one row or column has no cell, which is no fault of x and y.
  if (axes && nx > 1 && ny > 1)
    if (const std::string irregular = irregularity(grid_view(*l), "nan"); !irregular.empty())
      throw py::value_error("x and y make no regular grid: " + irregular);
  say_all(said, "arrays");
  return g;
}

// Whether two grids have the same size, nodes read and nodes, bit for bit,
// however each holds them.
bool same_nodes(const LoadedGrid &l, const LoadedGrid &r) {
  if (l.nx != r.nx || l.ny != r.ny || l.nodes_read != r.nodes_read)
    return false;
  const std::size_t count = node_count(l);
  if (l.nodes != nullptr && r.nodes != nullptr)
    return std::memcmp(l.nodes, r.nodes, count * sizeof(GridNode)) == 0;
  const GridView a = grid_view(l), b = grid_view(r);
  auto bits = [](double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
  };
  const std::size_t nx = static_cast<std::size_t>(l.nx);
  for (std::size_t k = 0; k < count; ++k) {
    const auto c = static_cast<std::ptrdiff_t>(k % nx), row = static_cast<std::ptrdiff_t>(k / nx);
    const double ax = a.nodes != nullptr ? a.nodes[k].x : grid_x(a, c);
    const double bx = b.nodes != nullptr ? b.nodes[k].x : grid_x(b, c);
    const double ay = a.nodes != nullptr ? a.nodes[k].y : grid_y(a, row);
    const double by = b.nodes != nullptr ? b.nodes[k].y : grid_y(b, row);
    if (bits(ax) != bits(bx) || bits(ay) != bits(by) || bits(grid_z(a, k)) != bits(grid_z(b, k)))
      return false;
  }
  return true;
}

py::bytes bytes_of(const void *p, std::size_t n) {
  return py::bytes(static_cast<const char *>(p), n);
}

// A Grid's state: nx, ny, nodes_read, its name and its nodes' bytes; or,
// for a grid on axes, the bytes of the axes and of z, and z's type; then its
// coordinate system's WKT. (Earlier modules' states, of a grid's nodes,
// end with their bytes.)
py::tuple grid_state(const Grid &g) {
  const LoadedGrid &l = loaded_of(g);
  const std::size_t count = node_count(l);
  const py::object region =
      l.has_region ? py::object(py::make_tuple(l.region[0], l.region[1], l.region[2], l.region[3]))
                   : py::object(py::none());
  if (l.nodes != nullptr)
    return py::make_tuple(l.nx, l.ny, l.nodes_read, python_name(g.name),
                          bytes_of(l.nodes, count * sizeof(GridNode)), l.crs, region);
  return py::make_tuple(l.nx, l.ny, l.nodes_read, python_name(g.name),
                        bytes_of(l.x_axis, l.nx * sizeof(double)),
                        bytes_of(l.y_axis, l.ny * sizeof(double)),
                        l.z32 != nullptr ? bytes_of(l.z32, count * sizeof(float))
                                         : bytes_of(l.z, count * sizeof(double)),
                        l.z32 != nullptr ? "f4" : "f8", l.crs, region);
}

// A whole number from a state, within [least, most]; false otherwise.
bool state_number(const py::handle &v, long long least, long long most, long long *n) {
  if (!py::isinstance<py::int_>(v))
    return false;
  int overflow = 0;
  *n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  return overflow == 0 && !PyErr_Occurred() && *n >= least && *n <= most;
}

// The grid a state describes, every field checked, so that no state makes a
// grid whose nodes are not all there.
Grid grid_from_state(const py::tuple &t) {
  const char refused[] = "not the state of a gridtools.Grid";
  long long nx = 0, ny = 0, nodes_read = 0;
  const bool on_axes = t.size() == 10;
  if ((t.size() != 5 && t.size() != 7 && !on_axes) || !state_number(t[0], 1, INT32_MAX, &nx) ||
      !state_number(t[1], 1, INT32_MAX, &ny) || (!on_axes && nx * ny > INT32_MAX) ||
      !state_number(t[2], 0, nx * ny, &nodes_read) ||
      !(py::isinstance<py::str>(t[3]) || py::isinstance<py::bytes>(t[3])))
    throw py::value_error(refused);
  for (std::size_t i = 4; i < (on_axes ? 7u : 5u); ++i)
    if (!py::isinstance<py::bytes>(t[i]))
      throw py::value_error(refused);
  const std::size_t count = static_cast<std::size_t>(nx * ny);
  const bool float32 = on_axes && py::isinstance<py::str>(t[7]) && t[7].cast<std::string>() == "f4";
  if (on_axes && !float32 && !(py::isinstance<py::str>(t[7]) && t[7].cast<std::string>() == "f8"))
    throw py::value_error(refused);
  // Each block of bytes, and the size it must have.
  struct Block {
    std::size_t at, size;
  };
  const std::vector<Block> blocks =
      on_axes ? std::vector<Block>{{4, static_cast<std::size_t>(nx) * sizeof(double)},
                                   {5, static_cast<std::size_t>(ny) * sizeof(double)},
                                   {6, count * (float32 ? sizeof(float) : sizeof(double))}}
              : std::vector<Block>{{4, count * sizeof(GridNode)}};
  for (const Block &b : blocks)
    if (t[b.at].cast<std::string_view>().size() != b.size)
      throw py::value_error(refused);
  auto *l = new LoadedGrid;
  Grid g;
  g.loaded = share(l);
  l->nx = static_cast<std::int32_t>(nx);
  l->ny = static_cast<std::int32_t>(ny);
  l->nodes_read = static_cast<std::size_t>(nodes_read);
  g.name = file_system_path(t[3]);
  if (t.size() > 5) {
    const py::handle crs = t[t.size() - 2], region = t[t.size() - 1];
    if (!py::isinstance<py::str>(crs))
      throw py::value_error(refused);
    l->crs = crs.cast<std::string>();
    if (!region.is_none()) {
      try {
        region_of(py::reinterpret_borrow<py::object>(region), l->region);
      } catch (const py::value_error &) {
        throw py::value_error(refused);
      }
      l->has_region = true;
    }
  }
  auto copy = [&](const Block &b) {
    void *p = std::malloc(b.size);
    if (p == nullptr)
      throw std::bad_alloc();
    std::memcpy(p, t[b.at].cast<std::string_view>().data(), b.size);
    return p;
  };
  if (!on_axes) {
    l->nodes = static_cast<GridNode *>(copy(blocks[0]));
    return g;
  }
  l->x_axis = static_cast<double *>(copy(blocks[0]));
  l->y_axis = static_cast<double *>(copy(blocks[1]));
  if (float32)
    l->z32 = static_cast<float *>(copy(blocks[2]));
  else
    l->z = static_cast<double *>(copy(blocks[2]));
  return g;
}

// Grid.__new__, as copy and unpickling call it: the Grid is made at once,
// holding no grid, so that no use of it reads memory never set.
newfunc made_by_pybind11 = nullptr;
py::object new_grid(const py::object &cls, const py::args &, const py::kwargs &) {
  py::tuple none;
  py::object self = py::reinterpret_steal<py::object>(
      made_by_pybind11(reinterpret_cast<PyTypeObject *>(cls.ptr()), none.ptr(), nullptr));
  if (!self)
    throw py::error_already_set();
  self.attr("__init__")(py::capsule(&made_by_pybind11, "gridtools.empty"));
  return self;
}

} // namespace

PYBIND11_MODULE(_gridtools, m) {
  m.doc() = "The grid readers and the bilinear lookup of gridprobe and gridsample.";
  grid_warning = PyErr_NewExceptionWithDoc(
      "gridtools.GridWarning",
      "What the programs say on standard error about a file they accept: partly read, cut "
      "short, corrupt, not the regular grid the lookup assumes, or read up to a failed read.",
      PyExc_UserWarning, nullptr);
  m.attr("GridWarning") = py::handle(grid_warning);

  py::class_<Grid> grid_class(
      m, "Grid",
      R"(A single-surface grid: nx * ny nodes, row by row, x varying fastest.

x, y and z are read-only arrays of shape (ny, nx) that view what the Grid
holds, not copies of it. A grid whose nodes lie on axes (a raster, an ESRI
ASCII grid, and a text grid or XYZ file where every node has its column's
x and its row's y, bit for bit) holds z and the axes alone: x and y are
the axes broadcast, costing no memory a node. Any other grid, and a text
grid only partly read, holds x, y and z of every node. x
and y are float64; z is float64, or float32 for a raster band whose every
value a float32 holds (Byte, Int16, UInt16, Float32), sampled as the
float64 it widens to. z is nan at nodes the file did not give and at
nodata nodes, and sample gives nan in their cells. A Grid stays as it was
loaded, and pickles, so that it can be sent to other processes. Grids come
from load, load_xyz and Grid.from_arrays.)");
  grid_class.def(py::init([](const py::capsule &) { return Grid{}; }))
      .def_property_readonly(
          "nx", [](const Grid &g) { return loaded_of(g).nx; }, "Nodes per row.")
      .def_property_readonly(
          "ny", [](const Grid &g) { return loaded_of(g).ny; }, "Rows.")
      .def_property_readonly(
          "shape",
          [](const Grid &g) {
            const LoadedGrid &l = loaded_of(g);
            return py::make_tuple(l.ny, l.nx);
          },
          "(ny, nx), the shape of x, y and z.")
      .def_property_readonly(
          "bounds",
          [](const Grid &g) {
            const GridView v = view_of(g);
            return py::make_tuple(py::make_tuple(grid_x(v, 0), grid_x(v, v.nx - 1)),
                                  py::make_tuple(grid_y(v, 0), grid_y(v, v.ny - 1)));
          },
          "((x0, x1), (y0, y1)): x of the first and last nodes of row 0, y of the first nodes of "
          "the first and last rows, the rectangle within which sample answers.")
      .def_property_readonly(
          "spacing",
          [](const Grid &g) {
            const GridView v = view_of(g);
            return py::make_tuple(v.nx > 1 ? grid_x(v, 1) - grid_x(v, 0) : 0.0,
                                  v.ny > 1 ? grid_y(v, 1) - grid_y(v, 0) : 0.0);
          },
          "(dx, dy), the steps of the first two columns and rows, which the lookup takes for "
          "every cell; 0 along a side of one node.")
      .def(
          "__eq__",
          [](const Grid &a, const py::object &other) -> py::object {
            if (!py::isinstance<Grid>(other))
              return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            return py::bool_(same_nodes(loaded_of(a), loaded_of(other.cast<const Grid &>())));
          },
          "Whether two grids have the same size, nodes read and nodes, bit for bit.")
      .def(
          "__hash__",
          [](const Grid &g) {
            const LoadedGrid &l = loaded_of(g);
            return py::hash(py::make_tuple(l.nx, l.ny, l.nodes_read));
          },
          "A hash that equal grids share.")
      .def_property_readonly(
          "crs",
          [](const Grid &g) -> py::object {
            const std::string &wkt = loaded_of(g).crs;
            return wkt.empty() ? py::object(py::none()) : py::object(py::str(wkt));
          },
          "The grid's coordinate system as WKT, or None where it has none.")
      .def_property_readonly(
          "nodes_read", [](const Grid &g) { return loaded_of(g).nodes_read; },
          "Nodes the file's records filled: nx * ny for a complete file.")
      .def_property_readonly(
          "name",
          [](const Grid &g) {
            loaded_of(g);
            return python_name(g.name);
          },
          "The file the grid was read from, as os.fsdecode gives its name; '' from arrays.")
      .def_property_readonly(
          "x", [](const Grid &g) { return grid_field(g, 'x'); }, "x of every node, shape (ny, nx).")
      .def_property_readonly(
          "y", [](const Grid &g) { return grid_field(g, 'y'); }, "y of every node, shape (ny, nx).")
      .def_property_readonly(
          "z", [](const Grid &g) { return grid_field(g, 'z'); }, "z of every node, shape (ny, nx).")
      .def(
          "__array__",
          [](const Grid &g, const py::object &dtype, const py::object &copy) {
            py::object z = grid_field(g, 'z');
            if (!dtype.is_none() || (!copy.is_none() && copy.cast<bool>()))
              return py::object(
                  z.attr("astype")(dtype.is_none() ? py::object(z.attr("dtype")) : dtype));
            return z;
          },
          py::arg("dtype") = py::none(), py::arg("copy") = py::none(),
          "The heights z, as numpy.asarray(grid) gives them (read only unless copied).")
      .def_static("from_arrays", &from_arrays, py::arg("z"), py::arg("x0") = py::none(),
                  py::arg("dx") = py::none(), py::arg("y0") = py::none(),
                  py::arg("dy") = py::none(), py::kw_only(), py::arg("x") = py::none(),
                  py::arg("y") = py::none(), py::arg("transform") = py::none(),
                  py::arg("nodata") = py::none(),
                  R"(A Grid of the heights z, an array of shape (ny, nx), row r of y.

Node (r, c) is at x = x0 + c * dx, y = y0 + r * dy; or, given x and y instead,
at x[c], y[r] for axes of nx and ny values, or at x[r, c], y[r, c] for arrays
of z's shape, which must make a regular grid (ValueError otherwise); or,
given transform, a GDAL geotransform gt, at the centre of cell (r, c), x =
gt[0] + (c + 0.5) * gt[1] and y = gt[3] + (r + 0.5) * gt[5], exactly as load
places a raster's nodes (a rotated one is refused). nan in z, a masked
element of a masked array, and with nodata the nodes whose z is that value
(or the same float32) are missing: sample gives nan in their cells. From a
GDAL raster band, equal to load of the same file:

    Grid.from_arrays(band.ReadAsArray(), transform=dataset.GetGeoTransform(),
                     nodata=band.GetNoDataValue())

z is copied, as doubles; the Grid does not keep the arrays. Nodes on axes
(steps, a transform, or x and y whose every node has its column's x and its
row's y) are held as z and the axes, 8 bytes a node; others whole.)")
      .def("sample", &sample, py::arg("x"), py::arg("y") = py::none(),
           py::arg("threads") = py::none(), py::kw_only(), py::arg("method") = "bilinear",
           py::arg("fill_value") = std::numeric_limits<double>::quiet_NaN(),
           py::arg("to_edge") = false, py::arg("crs") = py::none(),
           R"(z at the points (x, y), as gridsample gives it, bit for bit.

x and y are array-likes (or scalars) broadcast together as numpy does; the
result is float64 of their shape. Or one array of points of shape (..., 2),
as SciPy's interpolators take them, x then y in its last axis: the result
has the shape without that axis. A masked array's masked points give nan. Inside the rectangle of the first and last
nodes z is gridprobe's bilinear lookup, and nan outside it and in a cell with
a corner the file did not give. The GIL is
released while it works; large inputs are shared among all the cores the
process may use, or at most `threads`, with the same result on any number.

method is gridsample's --method: 'bilinear' (or GDAL's 'linear'), the
default; 'nearest', the nearest node's z (a point half way between two
takes the later, as GDAL takes the pixel of a point on a border), out to
half a step beyond the outer nodes; or 'bicubic' (or 'cubic'), Keys' cubic
convolution with a = -0.5, GDAL's cubic and GMT's -nc, not SciPy's cubic
spline, the edges extended linearly. fill_value is z for points outside
(nan by default); points beside missing nodes stay nan. to_edge takes
bilinear and bicubic out to half a step beyond the outer nodes, as
--pixel-edge does. With crs (as load takes it: 'EPSG:4326' for GPS
longitudes and latitudes), the points are in that coordinate system and
are taken into the grid's (Grid.crs), x being longitude or easting, as
gridsample --points-crs takes them; a point the transformation cannot take
gives nan.)")
      .def("__repr__",
           [](const Grid &g) {
             if (!g.loaded)
               return std::string("<gridtools.Grid holding no grid>");
             return "<gridtools.Grid " + std::to_string(g.loaded->nx) + " x " +
                    std::to_string(g.loaded->ny) + " from " +
                    (g.name.empty() ? std::string("arrays")
                                    : py::repr(python_name(g.name)).cast<std::string>()) +
                    ">";
           })
      // Pickled at every protocol as protocol 2 pickles it: made by
      // Grid.__new__, then given its state.
      .def("__reduce__",
           [](const py::object &self) {
             return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                                   py::make_tuple(py::type::of(self)),
                                   grid_state(self.cast<const Grid &>()));
           })
      .def("__getstate__", &grid_state);
  // Bound under another name: pybind11 takes a function it binds as
  // __setstate__ for a constructor, which a Grid made by __new__ has had.
  grid_class.attr("__setstate__") = py::cpp_function(
      [](Grid &g, const py::tuple &t) { g = grid_from_state(t); }, py::is_method(grid_class),
      py::name("set_state"), py::arg("state"), "Takes the state a pickled Grid holds.");
  made_by_pybind11 = reinterpret_cast<PyTypeObject *>(grid_class.ptr())->tp_new;
  grid_class.def_static("__new__", &new_grid);

  m.def(
      "load", &load, py::arg("path"), py::arg("nodata") = py::none(), py::arg("band") = 1,
      py::arg("raw") = false, py::arg("crs") = py::none(), py::arg("region") = py::none(),
      R"(Reads a grid as gridsample does: a single-surface grid file as gridprobe reads it, an ESRI ASCII grid, or band `band` of a raster GDAL reads.

A grid file is the header "n_x n_y", then "x y z" records; an ESRI ASCII
grid (told from its first word, ncols or another of its header) has its
nodes at its cells' centres, rows north to south, and its NODATA_value
nodes missing. Either is plain text, or gzip, zstd or xz data, from a file
or a pipe. A file that holds no text (a GeoTIFF, netCDF, HDF5, ...) is read
through GDAL, where the module was built with it (reads_rasters): nodes at
the cells' centres from the geotransform, the band's nodata missing. path is a str, bytes or os.PathLike. A file that
cannot be opened raises OSError (FileNotFoundError, PermissionError, ...),
one the readers refuse ValueError with the reason; what the programs say
about a file they accept becomes a gridtools.GridWarning. With nodata, the
nodes whose z is that value (or the same float32, as GDAL matches a float32
band) are missing, as gridsample --nodata makes them: z is nan there and
sample gives nan in their cells; a GridWarning says when no node matched.
A band with a scale or offset gives raw * scale + offset, its nodata matched
on the raw value first; raw=True keeps the values as stored. The grid's
coordinate system (Grid.crs) is a raster's own, an ESRI ASCII grid's .prj
beside it, or crs, as GDAL's OSRSetFromUserInput takes it (EPSG:32632, a
PROJ string, WKT), which takes its place. With region, (xmin, xmax,
ymin, ymax), as gridsample --region: points outside it are outside, and of
a raster only the cells it touches (two more on each side) are read.)");
  m.def(
      "load_bands", &load_bands, py::arg("path"), py::arg("nodata") = py::none(),
      py::arg("raw") = false, py::arg("crs") = py::none(),
      R"(Every band of a raster, as load reads each: a list of Grids, band 1 first; a text grid's one.)");
  m.attr("__version__") = GRIDTOOLS_VERSION;
  m.attr("reads_rasters") = rasters_readable();
  m.def("_load_quietly", &load_quietly, py::arg("path"), py::arg("nodata") = py::none(),
        py::arg("band") = 1, py::arg("raw") = false,
        "load(path), and the lines it would warn of, as (grid, [line, ...]).");
  m.def(
      "load_xyz", &load_xyz, py::arg("path"), py::arg("nodata") = py::none(), py::arg("band") = 1,
      py::arg("raw") = false,
      R"(Reads a headerless "x y z" grid as GDAL's XYZ driver writes it, as gridsample --xyz does; nodata, band and rasters as for load.)");
  m.def(
      "load_pair", &load_pair, py::arg("path"),
      R"(Reads a surface-pair file as surfview does: (x, y, z1, z2), float32 arrays of shape (ny, nx).)");
}
