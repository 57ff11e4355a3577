// gridtools._gridtools: the Python face of the grid readers and the lookup.
// It converts arguments, calls the library and turns what it gives back into
// numpy arrays, exceptions and warnings; the reading and the arithmetic are
// the library's, as in the programs.
#include "gridfile.h"
#include "lookup.h"
#include "workers.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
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

struct Grid {
  Shared loaded;
  std::string name;
};

GridView view_of(const Grid &g) {
  const LoadedGrid &l = *g.loaded;
  return {l.nodes, l.nx, l.ny, l.nodes_read};
}

// The path as the file system takes it: str, bytes or os.PathLike.
std::string file_system_path(const py::object &path) {
  return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

// Loads without the GIL; raises as the programs refuse, and warns as they
// warn on standard error.
Shared load_layout(const py::object &path, GridLayout layout, std::string *name) {
  const std::string p = file_system_path(path);
  *name = py::str(py::module_::import("os").attr("fsdecode")(path));
  auto *g = new LoadedGrid;
  bool loaded;
  {
    py::gil_scoped_release release;
    loaded = load_grid_path(p.c_str(), layout, g);
  }
  Shared s = share(g);
  if (!loaded) {
    if (g->open_error != 0) {
      errno = g->open_error;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
      throw py::error_already_set();
    }
    throw py::value_error(*name + ": " + g->said.front());
  }
  std::vector<std::string> said = g->said;
  if (layout != GridLayout::surface_pair) {
    const std::string irregular = irregularity({g->nodes, g->nx, g->ny, g->nodes_read}, "nan");
    if (!irregular.empty())
      said.push_back(irregular);
  }
  for (const std::string &line : said)
    if (PyErr_WarnEx(grid_warning, (*name + ": " + line).c_str(), 2) != 0)
      throw py::error_already_set();
  return s;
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
  py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return view;
}

Grid load(const py::object &path) {
  Grid g;
  g.loaded = load_layout(path, GridLayout::single_surface, &g.name);
  return g;
}

Grid load_xyz(const py::object &path) {
  Grid g;
  g.loaded = load_layout(path, GridLayout::headerless_xyz, &g.name);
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

// z at points [from, to) of x and y: the cells of a few points are found
// and fetched toward the cache before they are read, so that the waits for
// memory overlap.
void sample_range(const GridView &g, const double *x, const double *y, double *z, std::size_t from,
                  std::size_t to) {
  const std::size_t batch = 16;
  GridCell cells[batch];
  bool inside[batch];
  for (std::size_t k = from; k < to; k += batch) {
    const std::size_t n = std::min(batch, to - k);
    for (std::size_t i = 0; i < n; ++i) {
      inside[i] = find_cell_within_nodes(g, x[k + i], y[k + i], &cells[i]);
      if (inside[i])
        prefetch_cell(g, cells[i]);
    }
    for (std::size_t i = 0; i < n; ++i)
      z[k + i] = inside[i] ? interpolate_in_cell(g, cells[i], x[k + i], y[k + i])
                           : std::numeric_limits<double>::quiet_NaN();
  }
}

py::object sample(const Grid &grid, const py::object &x, const py::object &y,
                  const py::object &threads) {
  py::module_ np = py::module_::import("numpy");
  py::tuple both = np.attr("broadcast_arrays")(np.attr("asarray")(x, "float64"),
                                               np.attr("asarray")(y, "float64"));
  auto xs = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(both[0]);
  auto ys = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(both[1]);
  if (!xs || !ys)
    throw py::error_already_set();
  std::vector<py::ssize_t> shape(xs.shape(), xs.shape() + xs.ndim());
  py::array_t<double> zs(shape);
  const std::size_t count = static_cast<std::size_t>(xs.size());
  unsigned most = usable_cores();
  if (!threads.is_none()) {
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
  const double *px = xs.data(), *py_ = ys.data();
  double *pz = zs.mutable_data();
  {
    py::gil_scoped_release release;
    run_parts(parts, [&](unsigned part) {
      sample_range(g, px, py_, pz, count * part / parts, count * (part + 1) / parts);
    });
  }
  if (zs.ndim() == 0)
    return zs[py::tuple()];
  return zs;
}

py::tuple grid_state(const Grid &g) {
  const LoadedGrid &l = *g.loaded;
  const std::size_t count = static_cast<std::size_t>(l.nx) * static_cast<std::size_t>(l.ny);
  return py::make_tuple(
      l.nx, l.ny, l.nodes_read, g.name,
      py::bytes(reinterpret_cast<const char *>(l.nodes), count * sizeof(GridNode)));
}

Grid grid_from_state(const py::tuple &t) {
  if (t.size() != 5)
    throw py::value_error("not the state of a gridtools.Grid");
  auto *l = new LoadedGrid;
  Grid g;
  g.loaded = share(l);
  l->nx = t[0].cast<std::int32_t>();
  l->ny = t[1].cast<std::int32_t>();
  l->nodes_read = t[2].cast<std::size_t>();
  g.name = t[3].cast<std::string>();
  std::string nodes = t[4].cast<std::string>();
  const std::size_t count = static_cast<std::size_t>(l->nx) * static_cast<std::size_t>(l->ny);
  if (l->nx < 1 || l->ny < 1 || nodes.size() != count * sizeof(GridNode) || l->nodes_read > count)
    throw py::value_error("not the state of a gridtools.Grid");
  l->nodes = static_cast<GridNode *>(std::malloc(nodes.size()));
  if (l->nodes == nullptr)
    throw std::bad_alloc();
  std::memcpy(l->nodes, nodes.data(), nodes.size());
  return g;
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

  py::class_<Grid>(m, "Grid",
                   R"(A single-surface grid: nx * ny nodes, row by row, x varying fastest.

x, y and z are read-only float64 arrays of shape (ny, nx) that view the
nodes, not copies of them; nodes the file did not fill are 0. A Grid stays
as it was loaded, and pickles, so that it can be sent to other processes.)")
      .def_property_readonly(
          "nx", [](const Grid &g) { return g.loaded->nx; }, "Nodes per row.")
      .def_property_readonly(
          "ny", [](const Grid &g) { return g.loaded->ny; }, "Rows.")
      .def_property_readonly(
          "nodes_read", [](const Grid &g) { return g.loaded->nodes_read; },
          "Nodes the file's records filled: nx * ny for a complete file.")
      .def_property_readonly(
          "name", [](const Grid &g) { return g.name; }, "The file the grid was read from.")
      .def_property_readonly(
          "x",
          [](const Grid &g) {
            return field<double>(g.loaded, g.loaded->nodes, offsetof(GridNode, x));
          },
          "x of every node, shape (ny, nx).")
      .def_property_readonly(
          "y",
          [](const Grid &g) {
            return field<double>(g.loaded, g.loaded->nodes, offsetof(GridNode, y));
          },
          "y of every node, shape (ny, nx).")
      .def_property_readonly(
          "z",
          [](const Grid &g) {
            return field<double>(g.loaded, g.loaded->nodes, offsetof(GridNode, z));
          },
          "z of every node, shape (ny, nx).")
      .def("sample", &sample, py::arg("x"), py::arg("y"), py::arg("threads") = py::none(),
           R"(z at the points (x, y), as gridsample gives it, bit for bit.

x and y are array-likes (or scalars) broadcast together as numpy does; the
result is float64 of their shape. Inside the rectangle of the first and last
nodes z is gridprobe's bilinear lookup, and nan outside it. The GIL is
released while it works; large inputs are shared among all the cores the
process may use, or at most `threads`, with the same result on any number.)")
      .def("__repr__",
           [](const Grid &g) {
             return "<gridtools.Grid " + std::to_string(g.loaded->nx) + " x " +
                    std::to_string(g.loaded->ny) + " from " +
                    py::repr(py::str(g.name)).cast<std::string>() + ">";
           })
      .def(py::pickle(&grid_state, &grid_from_state));

  m.def("load", &load, py::arg("path"), R"(Reads a single-surface grid file as gridprobe does.

The header "n_x n_y", then "x y z" records; plain text, or gzip, zstd or xz
data, from a file or a pipe. path is a str, bytes or os.PathLike. A file that
cannot be opened raises OSError (FileNotFoundError, PermissionError, ...),
one the readers refuse ValueError with the reason; what the programs say
about a file they accept becomes a gridtools.GridWarning.)");
  m.def(
      "load_xyz", &load_xyz, py::arg("path"),
      R"(Reads a headerless "x y z" grid as GDAL's XYZ driver writes it, as gridsample --xyz does.)");
  m.def(
      "load_pair", &load_pair, py::arg("path"),
      R"(Reads a surface-pair file as surfview does: (x, y, z1, z2), float32 arrays of shape (ny, nx).)");
}
