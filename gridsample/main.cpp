// gridsample: gridprobe's bilinear lookup at any points. Loads a
// single-surface grid file named on the command line and prints "x y z" for
// the point given as arguments, or for every pair of numbers on standard
// input, as they come.
#include "gridfile.h"
#include "lookup.h"
#include "records.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char usage[] = "Usage: gridsample FILE [X Y]\n"
                     "Print z at (X, Y), or at every pair x y read from standard input, by the\n"
                     "bilinear lookup of gridprobe over the single-surface grid FILE, one line\n"
                     "\"x y z\" a point. z is nan where the point lies outside the grid.\n"
                     "\n"
                     "  --help     show this help and exit\n"
                     "  --version  show the version and exit\n";

int bad_usage(const char *why) {
  std::fprintf(stderr, "gridsample: %s\nTry 'gridsample --help' for more information.\n", why);
  return 2;
}

// Appends v in the shortest form that reads back to the same double; z is
// nan for a point the lookup finds outside the grid.
char *put_number(char *out, double v) { return std::to_chars(out, out + 32, v).ptr; }

void print_point(double x, double y) {
  double z;
  char line[128], *p = line;
  p = put_number(p, x);
  *p++ = ' ';
  p = put_number(p, y);
  *p++ = ' ';
  if (lookup_at(x, y, &z)) {
    p = put_number(p, z);
  } else {
    std::memcpy(p, "nan", 3);
    p += 3;
  }
  *p++ = '\n';
  fwrite_unlocked(line, 1, static_cast<std::size_t>(p - line), stdout); // one thread writes
}

// A number given as an argument, read as the grid's numbers are.
bool argument_number(const char *text, double *v) {
  const char *end = text + std::strlen(text);
  return *text != '\0' && scan_double(text, end, v) == end;
}

// Pairs from standard input until it ends. Returns the exit status. Points
// already in the buffer are taken a batch at a time, their cells fetched from
// memory together before they are looked up; a batch never waits for input,
// so each point is answered as soon as it has come.
int sample_input() {
  TextBuffer in;
  if (!open_text(&in, 0, std::size_t{1} << 20)) {
    std::fprintf(stderr, "gridsample: not enough memory\n");
    return 1;
  }
  in.as_it_comes = true;
  const int batch_size = 16;
  double batch[batch_size][2];
  int status = 0;
  for (bool more = true; more;) {
    int n = 0;
    while (n < batch_size && (n == 0 || in.text.end - in.text.p >= 128)) {
      std::string word;
      std::uint64_t line = 0;
      int got = read_number(&in, &batch[n][0], &word, &line);
      if (got == 1)
        got = read_number(&in, &batch[n][1], &word, &line);
      else if (got == 0) {
        more = false;
        break;
      }
      if (got == 0)
        std::fprintf(stderr, "gridsample: -: the input ends with an x that has no y\n");
      else if (got < 0)
        std::fprintf(stderr, "gridsample: -: line %llu: \"%s\" is not a number\n",
                     static_cast<unsigned long long>(line), word.c_str());
      if (got != 1) {
        status = 2;
        more = false;
        break;
      }
      prefetch_cell(batch[n][0], batch[n][1]);
      ++n;
    }
    for (int k = 0; k < n; ++k)
      print_point(batch[k][0], batch[k][1]);
  }
  close_text(&in);
  return status;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<const char *> words;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (options && std::strcmp(a, "--") == 0) {
      options = false;
    } else if (options && std::strcmp(a, "--help") == 0) {
      std::fputs(usage, stdout);
      return output_status();
    } else if (options && std::strcmp(a, "--version") == 0) {
      std::puts("gridsample " GRIDTOOLS_VERSION);
      return output_status();
    } else if (options && a[0] == '-' && a[1] != '\0' && a[1] != '.' &&
               (a[1] < '0' || a[1] > '9')) {
      return bad_usage((std::string("unknown option '") + a + "'").c_str());
    } else {
      words.push_back(a);
    }
  }
  if (words.size() != 1 && words.size() != 3)
    return bad_usage(words.empty() ? "no grid file given" : "give a point as two numbers, X Y");
  double x = 0, y = 0;
  if (words.size() == 3)
    for (int i = 0; i < 2; ++i)
      if (!argument_number(words[1 + i], i == 0 ? &x : &y))
        return bad_usage((std::string("'") + words[1 + i] + "' is not a number").c_str());

  static char out[1 << 16];
  std::setvbuf(stdout, out, _IOFBF, sizeof out);
  if (load_grid_named(words[0]) != 1)
    return 1;
  warn_if_not_regular();
  int status = 0;
  if (words.size() == 3)
    print_point(x, y);
  else
    status = sample_input();
  release_grid();
  int written = output_status();
  return written != 0 ? written : status;
}
