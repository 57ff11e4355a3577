#include "gridfile.h"

#include "numscan.h"
#include "records.h"

#include <cstdlib>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

std::int32_t n_x = 0;
std::int32_t n_y = 0;
GridNode *grid = nullptr;
SurfaceNode *surface_a = nullptr;
SurfaceNode *surface_b = nullptr;

namespace {

// An open data file. A regular file is mapped and read in memory, from
// records on; anything else (a pipe, a device such as /dev/zero) is read
// through the stream itself, number by number, so that it never costs more
// memory than the nodes it fills.
struct FileText {
  FILE *file = nullptr;
  std::string name;
  void *mapping = nullptr;
  std::size_t mapped = 0;
  const char *records = nullptr; // just past the header, in the mapping
  const char *end = nullptr;
};

void map_text(FileText *t, const struct stat &st) {
  if (!S_ISREG(st.st_mode) || st.st_size == 0)
    return;
  std::size_t size = static_cast<std::size_t>(st.st_size);
  void *m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fileno(t->file), 0);
  if (m == MAP_FAILED)
    return;
  t->mapping = m;
  t->mapped = size;
  t->records = static_cast<const char *>(m);
  t->end = t->records + size;
}

void close_text(FileText *t) {
  if (t->mapping != nullptr)
    munmap(t->mapping, t->mapped);
  std::fclose(t->file);
}

// "%d%d", with values beyond an int kept apart so that they can be refused.
bool read_header(FileText *t, std::int64_t *columns, std::int64_t *rows) {
  if (t->mapping == nullptr) {
    long long c, r;
    if (std::fscanf(t->file, "%lld%lld", &c, &r) != 2)
      return false;
    *columns = c;
    *rows = r;
    return true;
  }
  const char *p = scan_whole(t->records, t->end, columns);
  if (p != nullptr)
    p = scan_whole(p, t->end, rows);
  if (p == nullptr)
    return false;
  t->records = p;
  return true;
}

// Runs the dialogue, opens the file and reads its header. On success *t is
// open just past the header and *nodes holds n_x * n_y. On failure the reason
// has been printed and nothing is left open.
bool open_grid_file(const char *default_name, FileText *t, std::int32_t *nx, std::int32_t *ny,
                    std::size_t *nodes) {
  t->file = open_data_file(default_name, &t->name);
  if (t->file == nullptr)
    return false;
  const char *name = t->name.c_str();
  struct stat st;
  if (fstat(fileno(t->file), &st) != 0 || S_ISDIR(st.st_mode)) {
    std::printf("%s: cannot be read as a grid file\n", name);
    close_text(t);
    return false;
  }
  map_text(t, st);
  std::int64_t columns = 0, rows = 0;
  if (!read_header(t, &columns, &rows))
    std::printf("%s: no grid size at the start of the file\n", name);
  else if (columns < 1 || rows < 1)
    std::printf("%s: grid size must be at least 1 x 1\n", name);
  else if (columns > INT32_MAX || rows > INT32_MAX || columns * rows > INT32_MAX)
    std::printf("%s: grid size too large, more than 2147483647 nodes\n", name);
  else {
    *nx = static_cast<std::int32_t>(columns);
    *ny = static_cast<std::int32_t>(rows);
    *nodes = static_cast<std::size_t>(columns * rows);
    return true;
  }
  close_text(t);
  return false;
}

// Zeroed memory for count nodes: a large block comes as untouched pages, so a
// header that promises more nodes than the file holds costs no memory.
template <typename Node> Node *allocate_nodes(std::size_t count) {
  return static_cast<Node *>(std::calloc(count, sizeof(Node)));
}

int refuse_for_memory(FileText *t, std::int32_t nx, std::int32_t ny) {
  std::printf("%s: not enough memory for a grid of %d x %d nodes\n", t->name.c_str(), nx, ny);
  close_text(t);
  return -1;
}

} // namespace

int load_grid() {
  FileText text;
  std::int32_t nx, ny;
  std::size_t count;
  if (!open_grid_file("data.txt", &text, &nx, &ny, &count))
    return -1;
  GridNode *nodes = allocate_nodes<GridNode>(count);
  if (nodes == nullptr)
    return refuse_for_memory(&text, nx, ny);
  n_x = nx;
  n_y = ny;
  grid = nodes;

  if (text.mapping != nullptr)
    fill_grid(text.records, text.end, grid, count,
              pieces_for(static_cast<std::size_t>(text.end - text.records)));
  else
    stream_grid(text.file, grid, count);
  close_text(&text);
  return 1;
}

int load_surface_pair() {
  FileText text;
  std::int32_t nx, ny;
  std::size_t count;
  if (!open_grid_file("test.txt", &text, &nx, &ny, &count))
    return -1;
  SurfaceNode *a = allocate_nodes<SurfaceNode>(count);
  SurfaceNode *b = a != nullptr ? allocate_nodes<SurfaceNode>(count) : nullptr;
  if (b == nullptr) {
    std::free(a);
    return refuse_for_memory(&text, nx, ny);
  }
  n_x = nx;
  n_y = ny;
  surface_a = a;
  surface_b = b;

  if (text.mapping != nullptr)
    fill_surface_pair(text.records, text.end, surface_a, surface_b, count,
                      pieces_for(static_cast<std::size_t>(text.end - text.records)));
  else
    stream_surface_pair(text.file, surface_a, surface_b, count);
  close_text(&text);
  return 1;
}

void release_grid() {
  std::free(grid);
  grid = nullptr;
  n_x = 0;
  n_y = 0;
}
