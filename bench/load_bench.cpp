// Load benchmark: the readers against a plain fscanf reader and, where
// python3 has them, numpy.loadtxt and pandas.read_csv, on generated grids.
//
//   load_bench [DIR] [--sizes 500,1000,2000,4000] [--runs N]
//
// Grids are written to DIR (default bench-data) once and reused. Every run is
// a fresh process, so its peak resident memory is the reader's own; runs of
// the readers are interleaved and the median is reported.
#include "fscanf_reader.h"
#include "gridfile.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

enum Kind { single_surface, surface_pair };

std::string grid_path(const std::string &dir, Kind kind, int n) {
  return dir + "/" + (kind == single_surface ? "grid" : "pair") + std::to_string(n) + ".txt";
}

// A smooth surface on [0, 10) x [0, 10) with six decimals, as measuring
// software writes it.
void write_grid(const std::string &path, Kind kind, int n) {
  FILE *f = std::fopen(path.c_str(), "w");
  std::fprintf(f, "%d %d\n", n, n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      double x = 10.0 * c / n, y = 10.0 * r / n;
      double z = 128 + 100 * std::sin(x) * std::cos(y);
      if (kind == single_surface)
        std::fprintf(f, "%.6f %.6f %.6f\n", x, y, z);
      else
        std::fprintf(f, "%.6f %.6f %.6f %.6f\n", x, y, z, 256 - z);
    }
  std::fclose(f);
}

struct Reader {
  const char *name;
  Kind kind;
  bool python;
  const char *code; // python: reads sys.argv[1]
};

const Reader readers[] = {
    {"load_grid", single_surface, false, nullptr},
    {"fscanf %lf", single_surface, false, nullptr},
    {"numpy.loadtxt", single_surface, true,
     "import numpy, sys; numpy.loadtxt(sys.argv[1], skiprows=1, dtype=numpy.float64)"},
    {"pandas.read_csv", single_surface, true,
     "import pandas, sys; pandas.read_csv(sys.argv[1], sep=' ', header=None, skiprows=1, "
     "dtype='float64', engine='c')"},
    {"load_surface_pair", surface_pair, false, nullptr},
    {"fscanf %f", surface_pair, false, nullptr},
    {"numpy.loadtxt", surface_pair, true,
     "import numpy, sys; numpy.loadtxt(sys.argv[1], skiprows=1, dtype=numpy.float32)"},
    {"pandas.read_csv", surface_pair, true,
     "import pandas, sys; pandas.read_csv(sys.argv[1], sep=' ', header=None, skiprows=1, "
     "dtype='float32', engine='c')"},
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs inside the measuring child: loads path once with reader r and returns
// the seconds it took.
double load_once(const Reader &r, const std::string &path) {
  double start = now();
  if (std::strcmp(r.name, "load_grid") == 0 || std::strcmp(r.name, "load_surface_pair") == 0) {
    // The dialogue reads the file name from standard input.
    int answer[2];
    if (pipe(answer) != 0)
      _exit(2);
    std::string line = path + "\n";
    if (write(answer[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      _exit(2);
    close(answer[1]);
    dup2(answer[0], 0);
    start = now();
    int result = r.kind == single_surface ? load_grid() : load_surface_pair();
    if (result != 1)
      _exit(3);
  } else {
    FILE *f = std::fopen(path.c_str(), "r");
    ScanfGrid g;
    ScanfPair p;
    if (!(r.kind == single_surface ? scanf_read_grid(f, &g) : scanf_read_pair(f, &p)))
      _exit(3);
    std::fclose(f);
  }
  return now() - start;
}

struct Sample {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;
};

Sample measure(const Reader &r, const std::string &path) {
  int report[2];
  if (pipe(report) != 0)
    return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    int quiet = open("/dev/null", O_WRONLY);
    if (r.python) {
      dup2(report[1], 1);
      std::string code = std::string("import time; t = time.monotonic(); ") + r.code +
                         "; print(time.monotonic() - t)";
      execlp("python3", "python3", "-c", code.c_str(), path.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    dup2(quiet, 1);
    char text[64];
    int n = std::snprintf(text, sizeof text, "%.9f\n", load_once(r, path));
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
  s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && got > 0;
  s.seconds = std::atof(text);
  s.peak_mib = usage.ru_maxrss / 1024.0;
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

} // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0); // each row as it is measured
  std::string dir = "bench-data";
  std::vector<int> sizes{500, 1000, 2000, 4000};
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      for (char *p = argv[++i]; *p != '\0';) {
        sizes.push_back(static_cast<int>(std::strtol(p, &p, 10)));
        if (*p == ',')
          ++p;
      }
    } else {
      dir = a;
    }
  }
  std::filesystem::create_directories(dir);
  bool numpy = python_has("numpy"), pandas = python_has("pandas");
  std::printf("load benchmark: median of %d interleaved runs, each a fresh process; %ld cores\n",
              runs, sysconf(_SC_NPROCESSORS_ONLN));
  if (!numpy || !pandas)
    std::printf("(python3-numpy / python3-pandas not installed: those rows are left out)\n");

  for (Kind kind : {single_surface, surface_pair}) {
    // ns per node of each reader at each size, for the growth report.
    std::vector<std::pair<std::string, std::vector<double>>> growth;
    std::printf("\n%s files\n", kind == single_surface ? "single-surface" : "surface-pair");
    std::printf("  %-11s %-18s %9s %8s %10s %10s %10s\n", "grid", "reader", "seconds", "MB/s",
                "peak MiB", "vs fscanf", "ns/node");
    for (int n : sizes) {
      std::string path = grid_path(dir, kind, n);
      if (!std::filesystem::exists(path))
        write_grid(path, kind, n);
      double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
      std::vector<const Reader *> chosen;
      for (const Reader &r : readers)
        if (r.kind == kind && (!r.python || (r.code[7] == 'n' ? numpy : pandas)))
          chosen.push_back(&r);
      std::vector<std::vector<double>> seconds(chosen.size()), peaks(chosen.size());
      for (int run = 0; run < runs; ++run)
        for (std::size_t i = 0; i < chosen.size(); ++i) {
          Sample s = measure(*chosen[i], path);
          if (s.ok) {
            seconds[i].push_back(s.seconds);
            peaks[i].push_back(s.peak_mib);
          }
        }
      double baseline = median(seconds[1]);
      char grid[32];
      std::snprintf(grid, sizeof grid, "%dx%d", n, n);
      for (std::size_t i = 0; i < chosen.size(); ++i) {
        double t = median(seconds[i]);
        double per_node = t * 1e9 / (static_cast<double>(n) * n);
        std::printf("  %-11s %-18s %9.3f %8.0f %10.1f %9.2fx %10.1f\n", i == 0 ? grid : "",
                    chosen[i]->name, t, mb / t, median(peaks[i]), baseline / t, per_node);
        if (growth.size() <= i)
          growth.push_back({chosen[i]->name, {}});
        growth[i].second.push_back(per_node);
      }
      std::printf("  %-11s (%.1f MB)\n", "", mb);
    }
    // Linear growth keeps the time per node flat from the smallest grid on.
    std::printf("  growth, time per node against the %dx%d grid:\n", sizes[0], sizes[0]);
    for (const auto &[name, per_node] : growth) {
      std::printf("    %-18s", name.c_str());
      for (double v : per_node)
        std::printf(" %6.2fx", v / per_node[0]);
      std::printf("\n");
    }
  }
  return 0;
}
