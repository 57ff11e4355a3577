// Load benchmark: the readers against a plain fscanf reader, a plain mmap +
// std::from_chars loop, cat reading the file to /dev/null and, where python3
// has them, numpy.loadtxt and pandas.read_csv, on generated grids written
// with six decimals and with 17 significant digits.
//
//   load_bench [DIR] [--sizes 500,1000,2000,4000] [--runs N] | --help
//
// Grids are written to DIR (default bench-data) once and reused. Every run is
// a fresh process, so its peak resident memory is the reader's own; runs of
// the readers are interleaved and the median is reported. The readers are
// run on all the cores this process may use, on two and on one, and through a
// named pipe fed by cat, against cat draining such a pipe to /dev/null. The
// six-decimal grids are read again compressed with gzip, zstd and xz, against
// each kind's command-line decompressor writing to /dev/null and, for gzip,
// numpy.loadtxt of the .gz. Then two cores are held to their ceiling: two
// one-core processes loading the two halves of a grid at once. Then copies
// of the six-decimal grids without their header line are read as GDAL's XYZ
// files are (--xyz), against the grids with it. Last, a 2 x 2 grid followed
// by 400 MB of records shows what a long tail the header never asks for
// costs.
#include "console.h"
#include "fscanf_reader.h"
#include "gridfile.h"
#include "lookup.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

enum Kind { single_surface, surface_pair };
enum Digits { six_decimals, seventeen_digits };

std::string grid_path(const std::string &dir, Kind kind, Digits digits, int n) {
  return dir + "/" + (kind == single_surface ? "grid" : "pair") + std::to_string(n) +
         (digits == six_decimals ? "" : "-17") + ".txt";
}

// A smooth surface on [0, 10) x [0, 10), with six decimals as measuring
// software writes it, or with 17 significant digits as repr and %.17g write
// doubles.
void write_grid(const std::string &path, Kind kind, Digits digits, int n) {
  FILE *f = std::fopen(path.c_str(), "w");
  std::fprintf(f, "%d %d\n", n, n);
  const char *three = digits == six_decimals ? "%.6f %.6f %.6f\n" : "%.17g %.17g %.17g\n";
  const char *four = digits == six_decimals ? "%.6f %.6f %.6f %.6f\n" : "%.17g %.17g %.17g %.17g\n";
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      double x = 10.0 * c / n, y = 10.0 * r / n;
      double z = 128 + 100 * std::sin(x) * std::cos(y);
      if (kind == single_surface)
        std::fprintf(f, three, x, y, z);
      else
        std::fprintf(f, four, x, y, z, 256 - z);
    }
  std::fclose(f);
}

// The path of a grid of n x n nodes, written first where it is not there
// yet: each section makes what it reads, whichever runs first.
std::string written_grid(const std::string &dir, Kind kind, Digits digits, int n) {
  const std::string path = grid_path(dir, kind, digits, n);
  if (!std::filesystem::exists(path))
    write_grid(path, kind, digits, n);
  return path;
}

// The heights of write_grid's six-decimal grid as an ESRI ASCII grid, rows
// from the north, cells centred on its nodes.
void write_ascii_grid(const std::string &path, int n) {
  FILE *f = std::fopen(path.c_str(), "w");
  const double step = 10.0 / n;
  std::fprintf(f, "ncols %d\nnrows %d\nxllcenter 0\nyllcenter 0\ncellsize %.17g\n", n, n, step);
  for (int r = n - 1; r >= 0; --r)
    for (int c = 0; c < n; ++c) {
      double x = 10.0 * c / n, y = 10.0 * r / n;
      std::fprintf(f, c + 1 < n ? "%.6f " : "%.6f\n", 128 + 100 * std::sin(x) * std::cos(y));
    }
  std::fclose(f);
}

// A 2 x 2 grid, then records to about 400 MB that are never asked for.
void write_long_tail(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "w");
  std::fprintf(f, "2 2\n");
  for (long long k = 0; k < 400000000 / 32; ++k)
    std::fprintf(f, "%.6f %.6f %.6f\n", 1.0 * (k % 2), 1.0 * (k / 2 % 2), 123.456789);
  std::fclose(f);
}

// ours_xyz reads a headerless copy of a grid with --xyz's reader, and
// ours_ascii its heights as an ESRI ASCII grid; ours_with_header the grid
// they were made from, whose name each is less its four-letter ending.
enum How {
  ours,
  ours_halves,
  ours_xyz,
  ours_ascii,
  ours_with_header,
  fscanf_reader,
  from_chars_loop,
  cat_file,
  pipe_drain,
  python,
  command
};

struct Reader {
  const char *name;
  How how;
  unsigned cores;      // 0: all this process may use
  bool pipe;           // read through a named pipe fed by cat
  const char *code[2]; // python, by kind: reads sys.argv[1]; command: a shell command,
                       // the file's name following it, its output to /dev/null
};

const Reader readers[] = {
    {"ours, all cores", ours, 0, false, {}},
    {"ours, 2 cores", ours, 2, false, {}},
    {"ours, 1 core", ours, 1, false, {}},
    {"ours, named pipe", ours, 0, true, {}},
    {"fscanf", fscanf_reader, 1, false, {}},
    {"from_chars loop", from_chars_loop, 1, false, {}},
    {"cat >/dev/null", cat_file, 0, false, {}},
    {"cat, pipe drained", pipe_drain, 0, true, {}},
    {"numpy.loadtxt",
     python,
     0,
     false,
     {"import numpy, sys; numpy.loadtxt(sys.argv[1], skiprows=1, dtype=numpy.float64)",
      "import numpy, sys; numpy.loadtxt(sys.argv[1], skiprows=1, dtype=numpy.float32)"}},
    {"pandas.read_csv",
     python,
     0,
     false,
     {"import pandas, sys; pandas.read_csv(sys.argv[1], sep=' ', header=None, skiprows=1, "
      "dtype='float64', engine='c')",
      "import pandas, sys; pandas.read_csv(sys.argv[1], sep=' ', header=None, skiprows=1, "
      "dtype='float32', engine='c')"}},
};

// Compressed copies of the six-decimal single-surface grids (gzip, BGZF as
// bgzip writes it, zstd in one frame and in pzstd's, and xz), each kind
// made by its usual command (xz in blocks, so that a threaded decoder has
// work to share), read by ours and by the fastest command-line decompressor
// alone.
struct Compression {
  const char *kind, *suffix, *compress;
  std::vector<Reader> readers;
};

const Compression compressions[] = {
    {"gzip",
     ".gz",
     "gzip -6 -c",
     {{"ours, all cores", ours, 0, false, {}},
      {"ours, 1 core", ours, 1, false, {}},
      {"igzip -dc", command, 0, false, {"igzip -dc"}},
      {"gzip -dc", command, 0, false, {"gzip -dc"}},
      {"numpy.loadtxt",
       python,
       0,
       false,
       {"import numpy, sys; numpy.loadtxt(sys.argv[1], skiprows=1, dtype=numpy.float64)"}}}},
    {"bgzf",
     ".bgz",
     "bgzip -c",
     {{"ours, all cores", ours, 0, false, {}},
      {"ours, 1 core", ours, 1, false, {}},
      {"igzip -dc", command, 0, false, {"igzip -dc"}},
      {"bgzip -dc -@ all", command, 0, false, {"bgzip -dc -@ $(nproc)"}}}},
    {"zstd",
     ".zst",
     "zstd -q -3 -c",
     {{"ours, all cores", ours, 0, false, {}},
      {"ours, 1 core", ours, 1, false, {}},
      {"zstd -dc", command, 0, false, {"zstd -q -dc"}}}},
    {"pzstd",
     ".pz.zst",
     "pzstd -q -c",
     {{"ours, all cores", ours, 0, false, {}},
      {"ours, 1 core", ours, 1, false, {}},
      {"zstd -dc", command, 0, false, {"zstd -q -dc"}},
      {"ours, named pipe", ours, 0, true, {}}}},
    {"xz",
     ".xz",
     "xz -T0 -6 -c",
     {{"ours, all cores", ours, 0, false, {}},
      {"ours, 1 core", ours, 1, false, {}},
      {"xz -dc -T0", command, 0, false, {"xz -dc -T0"}},
      {"xz -dc -T1", command, 0, false, {"xz -dc -T1"}},
      {"ours, named pipe", ours, 0, true, {}}}},
};

// The same six-decimal grids with their header line left out, read as GDAL's
// XYZ files are, against the grids with the header.
const Reader xyz_readers[] = {
    {"--xyz, all cores", ours_xyz, 0, false, {}},
    {"--xyz, 1 core", ours_xyz, 1, false, {}},
    {"header, all cores", ours_with_header, 0, false, {}},
    {"header, 1 core", ours_with_header, 1, false, {}},
};

// Two cores against their ceiling: the grid on the first two processors, and
// two processes of one processor each loading its two halves at once.
const Reader two_core_readers[] = {
    {"ours, 2 cores", ours, 2, false, {}},
    {"two halves at once", ours_halves, 2, false, {}},
    {"ours, 1 core", ours, 1, false, {}},
};

// The same grids' heights as ESRI ASCII grids, against the grids, by the
// time a number takes.
const Reader ascii_readers[] = {
    {".asc, all cores", ours_ascii, 0, false, {}},
    {".asc, 1 core", ours_ascii, 1, false, {}},
    {"header, all cores", ours_with_header, 0, false, {}},
    {"header, 1 core", ours_with_header, 1, false, {}},
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The `cores` processors this process may run on from the first-th on.
void keep_to_cores(unsigned cores, unsigned first = 0) {
  cpu_set_t allowed, chosen;
  if (cores == 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0)
    return;
  CPU_ZERO(&chosen);
  unsigned seen = 0;
  for (int c = 0; c < CPU_SETSIZE && static_cast<unsigned>(CPU_COUNT(&chosen)) < cores; ++c)
    if (CPU_ISSET(c, &allowed) && seen++ >= first)
      CPU_SET(c, &chosen);
  sched_setaffinity(0, sizeof chosen, &chosen);
}

// The grid file at path cut into its two halves of rows, each a grid file
// of its own (path.half1, path.half2), made once.
bool make_halves(const std::string &path) {
  if (std::filesystem::exists(path + ".half2"))
    return true;
  FILE *in = std::fopen(path.c_str(), "r");
  int nx = 0, ny = 0;
  if (in == nullptr || std::fscanf(in, "%d %d\n", &nx, &ny) != 2 || ny < 2)
    return false;
  const long first_rows = ny / 2;
  char line[256];
  for (int h = 1; h <= 2; ++h) {
    const long rows = h == 1 ? first_rows : ny - first_rows;
    const std::string half = path + ".half" + std::to_string(h);
    FILE *out = std::fopen((half + ".part").c_str(), "w");
    std::fprintf(out, "%d %ld\n", nx, rows);
    for (long k = 0; k < rows * nx && std::fgets(line, sizeof line, in) != nullptr; ++k)
      std::fputs(line, out);
    std::fclose(out);
    std::filesystem::rename(half + ".part", half);
  }
  std::fclose(in);
  return true;
}

// The same records read with std::from_chars from the mapped file, one number
// after another into the nodes: the plainest fast reader there is.
template <typename Real> bool from_chars_read(const std::string &path, int width) {
  int fd = open(path.c_str(), O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0)
    return false;
  std::size_t size = static_cast<std::size_t>(st.st_size);
  void *m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (m == MAP_FAILED)
    return false;
  const char *p = static_cast<const char *>(m), *end = p + size;
  auto skip = [&] {
    while (p != end && (*p == ' ' || *p == '\n'))
      ++p;
  };
  int nx = 0, ny = 0;
  skip();
  p = std::from_chars(p, end, nx).ptr;
  skip();
  p = std::from_chars(p, end, ny).ptr;
  std::size_t count = static_cast<std::size_t>(nx) * ny * width;
  Real *values = static_cast<Real *>(std::calloc(count, sizeof(Real)));
  for (std::size_t k = 0; k < count; ++k) {
    skip();
    std::from_chars_result r = std::from_chars(p, end, values[k]);
    if (r.ec != std::errc())
      break;
    p = r.ptr;
  }
  munmap(m, size);
  close(fd);
  bool ok = values != nullptr;
  std::free(values);
  return ok;
}

// A named pipe that a child cat fills with the file at path.
std::string cat_into_fifo(const std::string &path) {
  std::string fifo = path + ".fifo-" + std::to_string(getpid());
  if (mkfifo(fifo.c_str(), 0600) != 0)
    _exit(2);
  if (fork() == 0) {
    int out = open(fifo.c_str(), O_WRONLY);
    dup2(out, 1);
    execlp("cat", "cat", path.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  return fifo;
}

// Runs inside the measuring child: loads path once with reader r and returns
// the seconds it took.
double load_once(const Reader &r, Kind kind, const std::string &path, HeldGrid *kept = nullptr) {
  HeldGrid own;
  HeldGrid *held = kept != nullptr ? kept : &own;
  keep_to_cores(r.cores);
  double start = now();
  if (r.how == pipe_drain) {
    // What the pipe itself carries: cat reading it to /dev/null.
    std::string fifo = cat_into_fifo(path);
    start = now();
    pid_t drain = fork();
    if (drain == 0) {
      execlp("cat", "cat", fifo.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    int status;
    waitpid(drain, &status, 0);
    double seconds = now() - start;
    unlink(fifo.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      _exit(3);
    return seconds;
  }
  if (r.how == ours_halves) {
    // Each half in a process of its own on one processor, both at once,
    // timed as the whole grid's load is: from the start to the end of the
    // later load, the processes' start and end left out.
    int ends[2];
    if (pipe(ends) != 0)
      _exit(2);
    start = now();
    pid_t halves[2];
    for (unsigned h = 0; h < 2; ++h)
      if ((halves[h] = fork()) == 0) {
        keep_to_cores(1, h);
        int quiet = open("/dev/null", O_WRONLY); // the dialogue's lines
        dup2(quiet, 1);
        const std::string half = path + ".half" + std::to_string(h + 1);
        HeldGrid grid;
        if (kind != single_surface || load_grid_named(&grid, half.c_str()) != 1)
          _exit(3);
        const double end = now();
        _exit(write(ends[1], &end, sizeof end) == sizeof end ? 0 : 3);
      }
    close(ends[1]);
    double last = 0, end;
    for (unsigned h = 0; h < 2; ++h)
      if (read(ends[0], &end, sizeof end) == sizeof end)
        last = std::max(last, end);
    close(ends[0]);
    bool ok = true;
    for (pid_t half : halves) {
      int status;
      ok = waitpid(half, &status, 0) == half && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    if (!ok)
      _exit(3);
    return last - start;
  }
  if (r.how == ours) {
    std::string source = r.pipe ? cat_into_fifo(path) : path;
    // The dialogue reads the file name from standard input.
    int answer[2];
    if (pipe(answer) != 0)
      _exit(2);
    std::string line = source + "\n";
    if (write(answer[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      _exit(2);
    close(answer[1]);
    dup2(answer[0], 0);
    start = now();
    int result = kind == single_surface ? load_grid(held) : load_surface_pair(held);
    double seconds = now() - start;
    if (r.pipe)
      unlink(source.c_str());
    if (result != 1)
      _exit(3);
    return seconds;
  }
  if (r.how == ours_xyz || r.how == ours_with_header) {
    int quiet = open("/dev/null", O_WRONLY); // the dialogue's lines
    dup2(quiet, 1);
    std::string source = r.how == ours_xyz ? path : path.substr(0, path.size() - 4);
    start = now();
    if (r.how == ours_xyz ? load_xyz_named(held, source.c_str()) != 1
                          : load_grid_named(held, source.c_str()) != 1)
      _exit(3);
    return now() - start;
  }
  if (r.how == ours_ascii) {
    LoadedGrid g;
    start = now();
    const bool loaded = load_grid_path(path.c_str(), GridLayout::single_surface_or_ascii_grid, &g);
    const double seconds = now() - start;
    free_loaded_grid(&g);
    if (!loaded || g.said.size() != 0)
      _exit(3);
    return seconds;
  }
  if (r.how == from_chars_loop) {
    if (!(kind == single_surface ? from_chars_read<double>(path, 3)
                                 : from_chars_read<float>(path, 4)))
      _exit(3);
    return now() - start;
  }
  FILE *f = std::fopen(path.c_str(), "r");
  ScanfGrid g;
  ScanfPair p;
  if (!(kind == single_surface ? scanf_read_grid(f, &g) : scanf_read_pair(f, &p)))
    _exit(3);
  std::fclose(f);
  return now() - start;
}

struct Sample {
  bool ok = false;
  double seconds = 0;
  double cpu = 0; // user and system seconds of the whole process
  double peak_mib = 0;
};

Sample measure(const Reader &r, Kind kind, const std::string &path) {
  int report[2];
  if (pipe(report) != 0)
    return {};
  double started = now();
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    int quiet = open("/dev/null", O_WRONLY);
    if (r.how == python) {
      dup2(report[1], 1);
      std::string code = std::string("import time; t = time.monotonic(); ") + r.code[kind] +
                         "; print(time.monotonic() - t)";
      execlp("python3", "python3", "-c", code.c_str(), path.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    dup2(quiet, 1);
    if (r.how == cat_file) {
      execlp("cat", "cat", path.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    if (r.how == command) {
      std::string line = std::string("exec ") + r.code[0] + " \"$0\"";
      execl("/bin/sh", "sh", "-c", line.c_str(), path.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    char text[64];
    int n = std::snprintf(text, sizeof text, "%.9f\n", load_once(r, kind, path));
    if (write(report[1], text, static_cast<std::size_t>(n)) != n)
      _exit(2);
    _exit(0);
  }
  close(report[1]);
  char text[256] = {};
  std::size_t got = 0;
  ssize_t n;
  while (got < sizeof text - 1 && (n = read(report[0], text + got, sizeof text - 1 - got)) > 0)
    got += static_cast<std::size_t>(n);
  close(report[0]);
  int status;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Sample s;
  // cat and commands are timed as whole processes, from start to end.
  const bool whole = r.how == cat_file || r.how == command;
  s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && (got > 0 || whole);
  s.seconds = whole ? now() - started : std::atof(text);
  s.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  s.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return s;
}

bool python_has(const char *module) {
  std::string command = std::string("python3 -c 'import ") + module + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Each chosen reader run `runs` times on path, the readers in turn, python
// ones only once where python_once (numpy takes a minute a run on the larger
// grids): the medians of seconds, CPU seconds and peak memory, in
// t, cpu and peak, and each run's seconds (NaN where it failed or was left
// out) in `seconds`.
struct Rows {
  std::vector<double> t, cpu, peak;
  std::vector<std::vector<double>> seconds;
};

Rows measure_rows(const std::vector<const Reader *> &chosen, Kind kind, const std::string &path,
                  int runs, bool python_once) {
  std::vector<std::vector<double>> seconds(chosen.size()), cpu(chosen.size()), peaks(chosen.size());
  Rows rows;
  rows.seconds.assign(chosen.size(), std::vector<double>(static_cast<std::size_t>(runs), NAN));
  for (int run = 0; run < runs; ++run)
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (python_once && chosen[i]->how == python && run > 0)
        continue;
      Sample s = measure(*chosen[i], kind, path);
      if (s.ok) {
        seconds[i].push_back(s.seconds);
        cpu[i].push_back(s.cpu);
        peaks[i].push_back(s.peak_mib);
        rows.seconds[i][static_cast<std::size_t>(run)] = s.seconds;
      }
    }
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    rows.t.push_back(median(seconds[i]));
    rows.cpu.push_back(median(cpu[i]));
    rows.peak.push_back(median(peaks[i]));
  }
  return rows;
}

// Reader i's seconds over reader j's, run by run where both ran: the median
// and range, printed as "0.57 [0.48-0.67]".
std::string paired_ratio(const Rows &rows, std::size_t i, std::size_t j) {
  std::vector<double> r;
  for (std::size_t k = 0; k < rows.seconds[i].size(); ++k)
    if (!std::isnan(rows.seconds[i][k]) && !std::isnan(rows.seconds[j][k]))
      r.push_back(rows.seconds[i][k] / rows.seconds[j][k]);
  if (r.empty())
    return "-";
  const auto [least, most] = std::minmax_element(r.begin(), r.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.2f [%.2f-%.2f]", median(r), *least, *most);
  return text;
}

// Seconds of the reader named name in the rows just measured.
double seconds_of(const std::vector<const Reader *> &chosen, const std::vector<double> &t,
                  const char *name) {
  for (std::size_t i = 0; i < chosen.size(); ++i)
    if (std::strcmp(chosen[i]->name, name) == 0)
      return t[i];
  return 0;
}

// Every reader of a table, for measure_rows.
template <std::size_t N> std::vector<const Reader *> all_of(const Reader (&table)[N]) {
  std::vector<const Reader *> chosen;
  for (const Reader &r : table)
    chosen.push_back(&r);
  return chosen;
}

// The name of a grid of n x n nodes in the tables: "2000x2000".
std::string grid_name(int n) { return std::to_string(n) + "x" + std::to_string(n); }

// Makes the file at path, where it is missing, from what `command` (a shell
// command line) writes when given text's path, kept only where it succeeds;
// whether the file is there.
bool made_from(const std::string &path, const std::string &command, const std::string &text) {
  if (std::filesystem::exists(path))
    return true;
  const std::string line =
      command + " '" + text + "' > '" + path + ".part' && mv '" + path + ".part' '" + path + "'";
  return std::system(line.c_str()) == 0;
}

} // namespace

const char usage[] =
    "usage: load_bench [DIR] [--sizes 500,1000,2000,4000] [--runs N] [--only SECTION]\n"
    "  SECTION: text, compressed, ceiling, xyz, ascii, check or tail\n";
const char *const sections[] = {"text", "compressed", "ceiling", "xyz", "ascii", "check", "tail"};

int refuse_arguments(const char *why, const std::string &what) {
  std::fprintf(stderr, "load_bench: %s: %s\n%s", why, what.c_str(), usage);
  return 2;
}

// What every section is measured with: the folder of the generated files,
// the grids' sizes, the runs of each, and the peers python3 has.
struct BenchSetup {
  std::string dir = "bench-data";
  std::vector<int> sizes{500, 1000, 2000, 4000};
  int runs = 5;
  bool numpy = false, pandas = false;
};

// The text grids, both kinds, six decimals and 17 digits, every reader.
void text_section(const BenchSetup &b) {
  for (Kind kind : {single_surface, surface_pair})
    for (Digits digits : {six_decimals, seventeen_digits}) {
      std::printf("\n%s files, %s\n", kind == single_surface ? "single-surface" : "surface-pair",
                  digits == six_decimals ? "six decimals" : "17 significant digits");
      std::printf("  %-11s %-18s %9s %8s %9s %10s %10s\n", "grid", "reader", "seconds", "MB/s",
                  "cpu s", "peak MiB", "vs fscanf");
      for (int n : b.sizes) {
        std::string path = written_grid(b.dir, kind, digits, n);
        double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
        std::vector<const Reader *> chosen;
        for (const Reader &r : readers)
          if (r.how != python || (r.code[0][7] == 'n' ? b.numpy : b.pandas))
            chosen.push_back(&r);
        Rows rows = measure_rows(chosen, kind, path, b.runs, false);
        const std::vector<double> &t = rows.t;
        double baseline = seconds_of(chosen, t, "fscanf");
        const std::string grid = grid_name(n);
        for (std::size_t i = 0; i < chosen.size(); ++i)
          std::printf("  %-11s %-18s %9.3f %8.0f %9.3f %10.1f %9.2fx\n", i == 0 ? grid.c_str() : "",
                      chosen[i]->name, t[i], mb / t[i], rows.cpu[i], rows.peak[i], baseline / t[i]);
        double all = seconds_of(chosen, t, "ours, all cores");
        double one = seconds_of(chosen, t, "ours, 1 core");
        std::printf("  %-11s %.1f MB; one core %.2fx the from_chars loop's speed; two cores "
                    "%.2fx and all cores %.2fx one core's speed; all cores %.2fx cat's time; "
                    "the pipe %.2fx a drain's time\n",
                    "", mb, seconds_of(chosen, t, "from_chars loop") / one,
                    one / seconds_of(chosen, t, "ours, 2 cores"), one / all,
                    all / seconds_of(chosen, t, "cat >/dev/null"),
                    seconds_of(chosen, t, "ours, named pipe") /
                        seconds_of(chosen, t, "cat, pipe drained"));
      }
    }
}

// The six-decimal grids compressed, against each kind's decompressor.
void compressed_section(const BenchSetup &b) {
  std::printf("\ncompressed single-surface files, six decimals\n");
  std::printf("  %-11s %-5s %-16s %9s %9s %10s %14s\n", "grid", "kind", "reader", "seconds",
              "cpu s", "peak MiB", "vs decompressor");
  for (int n : b.sizes) {
    std::string text = written_grid(b.dir, single_surface, six_decimals, n);
    for (const Compression &c : compressions) {
      std::string path = text + c.suffix;
      if (!made_from(path, c.compress, text)) {
        std::printf("  (%s could not be made: is %s installed?)\n", path.c_str(), c.kind);
        continue;
      }
      std::vector<const Reader *> chosen;
      for (const Reader &r : c.readers)
        if (r.how != python || b.numpy)
          chosen.push_back(&r);
      Rows rows = measure_rows(chosen, single_surface, path, b.runs, true);
      const std::vector<double> &t = rows.t;
      const double decompressor = t[2]; // the fastest command of the kind
      const std::string grid = grid_name(n);
      for (std::size_t i = 0; i < chosen.size(); ++i)
        std::printf("  %-11s %-5s %-16s %9.3f %9.3f %10.1f %13.2fx\n", i == 0 ? grid.c_str() : "",
                    i == 0 ? c.kind : "", chosen[i]->name, t[i], rows.cpu[i], rows.peak[i],
                    t[i] / decompressor);
      std::printf("  %-11s %.1f MB of %s data; all cores take %.2fx and one core %.2fx the time "
                  "of %s alone (run by run: %s and %s)\n",
                  "", static_cast<double>(std::filesystem::file_size(path)) / 1e6, c.kind,
                  t[0] / decompressor, t[1] / decompressor, chosen[2]->name,
                  paired_ratio(rows, 0, 2).c_str(), paired_ratio(rows, 1, 2).c_str());
    }
  }
}

// Two cores against two one-core processes loading the halves at once.
void ceiling_section(const BenchSetup &b) {
  std::printf("\ntwo cores against their ceiling, six decimals: the grid on two processors, "
              "and its two halves loaded at once by two one-processor processes\n");
  std::printf("  %-11s %-20s %9s %9s %10s\n", "grid", "reader", "seconds", "cpu s", "peak MiB");
  for (int n : b.sizes) {
    std::string path = written_grid(b.dir, single_surface, six_decimals, n);
    if (!make_halves(path))
      continue;
    const std::vector<const Reader *> chosen = all_of(two_core_readers);
    Rows rows = measure_rows(chosen, single_surface, path, b.runs, false);
    const std::vector<double> &t = rows.t;
    const std::string grid = grid_name(n);
    for (std::size_t i = 0; i < chosen.size(); ++i)
      std::printf("  %-11s %-20s %9.3f %9.3f %10.1f\n", i == 0 ? grid.c_str() : "", chosen[i]->name,
                  t[i], rows.cpu[i], rows.peak[i]);
    std::printf("  %-11s two cores %.2fx one core's speed, the halves at once %.2fx: two cores "
                "reach %.2f of that ceiling (run by run: %s)\n",
                "", t[2] / t[0], t[2] / t[1], t[1] / t[0], paired_ratio(rows, 1, 0).c_str());
  }
}

// The grids without their header, read as GDAL's XYZ.
void xyz_section(const BenchSetup &b) {
  std::printf("\nheaderless x y z files (--xyz), six decimals, against the same grids with "
              "their header\n");
  std::printf("  %-11s %-18s %9s %9s %10s %12s\n", "grid", "reader", "seconds", "cpu s", "peak MiB",
              "vs header");
  for (int n : b.sizes) {
    std::string text = written_grid(b.dir, single_surface, six_decimals, n), path = text + ".xyz";
    if (!made_from(path, "tail -n +2", text))
      continue;
    const std::vector<const Reader *> chosen = all_of(xyz_readers);
    Rows rows = measure_rows(chosen, single_surface, path, b.runs, false);
    const std::vector<double> &t = rows.t;
    const std::string grid = grid_name(n);
    for (std::size_t i = 0; i < chosen.size(); ++i)
      std::printf("  %-11s %-18s %9.3f %9.3f %10.1f %11.2fx\n", i == 0 ? grid.c_str() : "",
                  chosen[i]->name, t[i], rows.cpu[i], rows.peak[i], t[i] / t[i < 2 ? i + 2 : i]);
    std::printf("  %-11s --xyz takes %.2fx the time of the header's read on all cores, %.2fx on "
                "one\n",
                "", t[0] / t[2], t[1] / t[3]);
  }
}

// The same heights as ESRI ASCII grids, time per number.
void ascii_section(const BenchSetup &b) {
  std::printf("\nESRI ASCII grids, the same six-decimal heights, against the grids with x y z "
              "records: time per number\n");
  std::printf("  %-11s %-18s %9s %9s %10s %16s\n", "grid", "reader", "seconds", "cpu s", "peak MiB",
              "s/number vs grid");
  for (int n : b.sizes) {
    std::string text = written_grid(b.dir, single_surface, six_decimals, n), path = text + ".asc";
    if (!std::filesystem::exists(path))
      write_ascii_grid(path, n);
    const std::vector<const Reader *> chosen = all_of(ascii_readers);
    Rows rows = measure_rows(chosen, single_surface, path, b.runs, false);
    const std::vector<double> &t = rows.t;
    // A grid file holds three numbers a node, the .asc one.
    auto per_number = [&](std::size_t i) { return t[i] / (chosen[i]->how == ours_ascii ? 1 : 3); };
    const std::string grid = grid_name(n);
    for (std::size_t i = 0; i < chosen.size(); ++i)
      std::printf("  %-11s %-18s %9.3f %9.3f %10.1f %15.2fx\n", i == 0 ? grid.c_str() : "",
                  chosen[i]->name, t[i], rows.cpu[i], rows.peak[i],
                  per_number(i) / per_number(i < 2 ? i + 2 : i));
  }
}

// What gridprobe's check for a regular grid costs against the load itself.
void check_section(const BenchSetup &b) {
  std::string largest = written_grid(b.dir, single_surface, six_decimals, b.sizes.back());
  std::vector<double> load_s, check_s;
  for (int run = 0; run < b.runs; ++run) {
    int report[2];
    if (pipe(report) != 0)
      break;
    pid_t pid = fork();
    if (pid == 0) {
      int quiet = open("/dev/null", O_WRONLY); // the dialogue's lines and the warnings
      dup2(quiet, 1);
      dup2(quiet, 2);
      HeldGrid held;
      double loaded = load_once(readers[0], single_surface, largest, &held);
      double start = now();
      if (std::string note = irregularity(grid_view(held.loaded), "0"); !note.empty())
        warn(&held, "%s", note.c_str());
      double checked = now() - start;
      char text[64];
      int n = std::snprintf(text, sizeof text, "%.9f %.9f\n", loaded, checked);
      _exit(write(report[1], text, static_cast<std::size_t>(n)) == n ? 0 : 2);
    }
    close(report[1]);
    char text[64] = {};
    ssize_t n = read(report[0], text, sizeof text - 1);
    close(report[0]);
    waitpid(pid, nullptr, 0);
    double a = 0, b = 0;
    if (n > 0 && std::sscanf(text, "%lf %lf", &a, &b) == 2) {
      load_s.push_back(a);
      check_s.push_back(b);
    }
  }
  std::printf("\nregular-grid check on the %dx%d grid: %.4f s against a load of %.3f s (%.1f %%)\n",
              b.sizes.back(), b.sizes.back(), median(check_s), median(load_s),
              100 * median(check_s) / median(load_s));
}

// A 2 x 2 grid followed by a long tail of records the header never asks for.
void tail_section(const BenchSetup &b) {
  std::string tail = b.dir + "/tail.txt";
  if (!std::filesystem::exists(tail))
    write_long_tail(tail);
  std::vector<double> seconds, cpu, peaks;
  for (int run = 0; run < b.runs; ++run) {
    Sample s = measure(readers[0], single_surface, tail);
    seconds.push_back(s.seconds);
    cpu.push_back(s.cpu);
    peaks.push_back(s.peak_mib);
  }
  std::printf("\n2 x 2 grid followed by %.0f MB of records: %.3f s, %.3f s of cpu, peak %.1f MiB\n",
              static_cast<double>(std::filesystem::file_size(tail)) / 1e6, median(seconds),
              median(cpu), median(peaks));
}

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0); // each row as it is measured
  BenchSetup b;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    } else if (a == "--runs" && i + 1 < argc) {
      char *end;
      long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || n < 1 || n > 1000)
        return refuse_arguments("runs must be a whole number from 1 to 1000", argv[i]);
      b.runs = static_cast<int>(n);
    } else if (a == "--sizes" && i + 1 < argc) {
      b.sizes.clear();
      for (char *p = argv[++i];;) {
        char *end;
        long n = std::strtol(p, &end, 10);
        if (end == p || n < 2 || n > 20000 || (*end != ',' && *end != '\0'))
          return refuse_arguments("sizes must be whole numbers from 2 to 20000, split by commas",
                                  argv[i]);
        b.sizes.push_back(static_cast<int>(n));
        if (*end == '\0')
          break;
        p = end + 1;
      }
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
      if (std::find(std::begin(sections), std::end(sections), only) == std::end(sections))
        return refuse_arguments("no such section", only);
    } else if (a == "--runs" || a == "--sizes" || a == "--only") {
      return refuse_arguments("a value must follow", a);
    } else if (a.size() > 1 && a[0] == '-') {
      return refuse_arguments("unknown option", a);
    } else {
      b.dir = a;
    }
  }
  std::filesystem::create_directories(b.dir);
  b.numpy = python_has("numpy");
  b.pandas = python_has("pandas");
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::printf("load benchmark: median of %d interleaved runs, each a fresh process; %d cores\n",
              b.runs, CPU_COUNT(&allowed));
  if (!b.numpy || !b.pandas)
    std::printf("(python3-numpy / python3-pandas not installed: those rows are left out)\n");

  const std::pair<const char *, void (*)(const BenchSetup &)> run_sections[] = {
      {"text", text_section}, {"compressed", compressed_section}, {"ceiling", ceiling_section},
      {"xyz", xyz_section},   {"ascii", ascii_section},           {"check", check_section},
      {"tail", tail_section}};
  for (const auto &[name, section] : run_sections)
    if (only.empty() || only == name)
      section(b);
  return 0;
}
