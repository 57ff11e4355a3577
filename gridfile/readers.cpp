#include "gridfile.h"

#include "numscan.h"
#include "records.h"

#include <cstdlib>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::int32_t n_x = 0;
std::int32_t n_y = 0;
GridNode *grid = nullptr;
SurfaceNode *surface_a = nullptr;
SurfaceNode *surface_b = nullptr;

namespace {

// The text of an open data file: a read-only mapping of a regular file, or,
// for anything that cannot be mapped (a pipe, say), a copy read into memory.
struct FileText {
  FILE *file = nullptr;
  std::string name;
  const char *begin = nullptr;
  const char *end = nullptr;
  void *mapping = nullptr;
  std::size_t mapped = 0;
  std::vector<char> copy;
};

bool read_text(FileText *t) {
  int fd = fileno(t->file);
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
    return false;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    void *m = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
                   MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (m != MAP_FAILED) {
      madvise(m, static_cast<std::size_t>(st.st_size), MADV_SEQUENTIAL);
      t->mapping = m;
      t->mapped = static_cast<std::size_t>(st.st_size);
      t->begin = static_cast<const char *>(m);
      t->end = t->begin + t->mapped;
      return true;
    }
  }
  char chunk[1 << 16];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, t->file)) > 0)
    t->copy.insert(t->copy.end(), chunk, chunk + got);
  if (std::ferror(t->file))
    return false;
  t->begin = t->copy.data();
  t->end = t->begin + t->copy.size();
  return true;
}

void close_text(FileText *t) {
  if (t->mapping != nullptr)
    munmap(t->mapping, t->mapped);
  std::fclose(t->file);
}

// Runs the dialogue, takes in the file and reads its header. On success *t is
// open, *nodes holds n_x * n_y and the returned position is just past the
// header. On failure the reason has been printed and nothing is left open.
const char *open_grid_file(const char *default_name, FileText *t, std::int32_t *nx,
                           std::int32_t *ny, std::size_t *nodes) {
  t->file = open_data_file(default_name, &t->name);
  if (t->file == nullptr)
    return nullptr;
  const char *name = t->name.c_str();
  if (!read_text(t)) {
    std::printf("%s: cannot be read as a grid file\n", name);
    close_text(t);
    return nullptr;
  }
  std::int64_t columns = 0, rows = 0;
  const char *p = scan_whole(t->begin, t->end, &columns);
  if (p != nullptr)
    p = scan_whole(p, t->end, &rows);
  if (p == nullptr)
    std::printf("%s: no grid size at the start of the file\n", name);
  else if (columns < 1 || rows < 1)
    std::printf("%s: grid size must be at least 1 x 1\n", name);
  else if (columns > INT32_MAX || rows > INT32_MAX || columns * rows > INT32_MAX)
    std::printf("%s: grid size too large, more than 2147483647 nodes\n", name);
  else {
    *nx = static_cast<std::int32_t>(columns);
    *ny = static_cast<std::int32_t>(rows);
    *nodes = static_cast<std::size_t>(columns * rows);
    return p;
  }
  close_text(t);
  return nullptr;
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
  const char *p = open_grid_file("data.txt", &text, &nx, &ny, &count);
  if (p == nullptr)
    return -1;
  GridNode *nodes = allocate_nodes<GridNode>(count);
  if (nodes == nullptr)
    return refuse_for_memory(&text, nx, ny);
  n_x = nx;
  n_y = ny;
  grid = nodes;

  fill_grid(p, text.end, grid, count, pieces_for(static_cast<std::size_t>(text.end - p)));
  close_text(&text);
  return 1;
}

int load_surface_pair() {
  FileText text;
  std::int32_t nx, ny;
  std::size_t count;
  const char *p = open_grid_file("test.txt", &text, &nx, &ny, &count);
  if (p == nullptr)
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

  fill_surface_pair(p, text.end, surface_a, surface_b, count,
                    pieces_for(static_cast<std::size_t>(text.end - p)));
  close_text(&text);
  return 1;
}

void release_grid() {
  std::free(grid);
  grid = nullptr;
  n_x = 0;
  n_y = 0;
}
