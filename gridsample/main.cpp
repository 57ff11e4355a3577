// gridsample: gridprobe's bilinear lookup at any points. Loads a
// single-surface grid file named on the command line and prints "x y z" for
// the point given as arguments, or for every pair of numbers on standard
// input, as they come.
#include "blocks.h"
#include "budget.h"
#include "gridfile.h"
#include "lookup.h"
#include "points.h"
#include "rawfile.h"
#include "records.h"
#include "workers.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char usage[] =
    "Usage: gridsample [OPTION]... FILE [X Y]\n"
    "Print z at (X, Y), or at every pair x y read from standard input, by the\n"
    "bilinear lookup of gridprobe over the single-surface grid FILE, one line\n"
    "\"x y z\" a point. z is nan where the point lies outside the rectangle\n"
    "spanned by the first and last nodes. The points may be separated by white\n"
    "space, commas or semicolons; a first line of column names is skipped.\n"
    "\n"
    "  -n, --nodata VALUE  nodes whose z is VALUE are missing: z is nan in their cells\n"
    "      --xyz           FILE holds \"x y z\" records with no header, as GDAL's XYZ\n"
    "                      driver writes them, rows of one y, x varying fastest\n"
    "  -h, --help          show this help and exit\n"
    "      --version       show the version and exit\n";

int bad_usage(const char *why) {
  say_line(nullptr, "%s", why);
  std::fprintf(stderr, "Try '%s --help' for more information.\n", program_name());
  return 2;
}

// The lines printed, gathered here and handed to stdout in blocks.
char pending[1 << 16];
std::size_t pending_length = 0;

void hand_on_lines() {
  write_answered(); // the lines of a block answered before these
  put_output(pending, pending_length);
  pending_length = 0;
}

void print_point(const Point &point) {
  if (sizeof pending - pending_length < longest_line)
    hand_on_lines();
  pending_length = static_cast<std::size_t>(put_line(pending + pending_length, point) - pending);
}

// A number given as an argument, read as the grid's numbers are.
bool argument_number(const char *text, double *v) {
  const char *end = text + std::strlen(text);
  return *text != '\0' && scan_double(text, end, v) == end;
}

// The points read and not yet answered: a pipeline, in which each point's
// cell is fetched from memory some points before it is looked up, so that the
// waits for memory overlap. They are answered some at a time, each step for
// all of those before the next step, as one point's steps do not wait on
// another's and the processor can then overlap them.
const unsigned depth = 32, answered_together = 16;
Point waiting[depth];
unsigned first_waiting = 0, count_waiting = 0;

void answer_oldest(unsigned n) {
  for (unsigned k = 0; k < n; ++k)
    look_up(&waiting[(first_waiting + k) % depth]);
  for (unsigned k = 0; k < n; ++k)
    print_point(waiting[(first_waiting + k) % depth]);
  first_waiting = (first_waiting + n) % depth;
  count_waiting -= n;
}

// Before a read of the points waits for more: every point read is answered.
void answer_all() {
  while (count_waiting > 0)
    answer_oldest(std::min(count_waiting, answered_together));
  hand_on_lines();
}

// Pairs from standard input until it ends. Returns the exit status.
int sample_input() {
  // On several cores, text at hand in plenty (a file, a pipe kept full) is
  // answered in blocks; what trickles in, one point at a time as it comes.
  const unsigned threads = usable_cores();
  TextBuffer in;
  if (!open_text(&in, 0, threads > 1 ? text_buffer_size : one_core_buffer_size)) {
    say_line(nullptr, "not enough memory");
    return 1;
  }
  in.as_it_comes = true;
  in.before_wait = answer_all;
  in.commas_separate = true;
  bool too_long;
  std::string names = text_skip_names_line(&in, &too_long);
  if (too_long) {
    say_line("-", "line 1: \"%s\" is not a number, and the line runs on beyond %zu KB",
             names.c_str(), longest_names_line / 1024);
    close_text(&in);
    return 2;
  }
  if (!names.empty())
    say_line("-", "the first line, \"%s\", holds no numbers: skipped as column names",
             names.c_str());
  start_blocks(threads);
  int status = 0;
  ReadStop stop;
  for (;;) {
    if (block_pays(&in)) {
      // Points answered one at a time come first; a block before this one
      // is written while this one is read.
      if (count_waiting > 0 || pending_length > 0)
        answer_all();
      answer_block(&in);
      if (ferror_unlocked(stdout))
        break;
    }
    // Read into the next place in the pipeline, which answering all the
    // points there before a read that waits leaves where it is.
    if (count_waiting == depth)
      answer_oldest(answered_together);
    Point &p = waiting[(first_waiting + count_waiting) % depth];
    // Once a write has failed, reading on would only throw the points away;
    // output_status says why at the end.
    if (ferror_unlocked(stdout))
      break;
    int got = read_number(&in, &p.x, &stop, &p.x_digits);
    if (got == 0 && in.source.error == 0)
      break;
    if (got == 1)
      got = read_number(&in, &p.y, &stop, &p.y_digits);
    if (got != 1) {
      answer_all();
      if (got == 0 && in.source.error != 0) {
        say_line("-", "read error: %s", std::strerror(in.source.error));
        status = 1;
        break;
      }
      if (got == 0)
        say_line("-", "the input ends with an x that has no y");
      else
        say_line("-", "line %llu: \"%s\" is not a number",
                 static_cast<unsigned long long>(stop.line), stop.word.c_str());
      status = 2;
      break;
    }
    ++count_waiting;
    locate(&p);
    if (p.inside)
      prefetch_cell(sampled, p.cell);
  }
  answer_all();
  stop_blocks();
  close_text(&in);
  return status;
}

} // namespace

// Nodes whose z is `missing` are made NaN, which the lookup carries into
// every cell they are a corner of.
void mark_missing(double missing) {
  for (std::size_t k = 0; k < nodes_read; ++k)
    if (grid[k].z == missing)
      grid[k].z = std::numeric_limits<double>::quiet_NaN();
}

int main(int argc, char **argv) {
  note_program_name(argv[0]);
  std::vector<const char *> words;
  bool options = true, xyz = false, has_nodata = false;
  double nodata = 0;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (options && std::strcmp(a, "--") == 0) {
      options = false;
    } else if (options && std::strcmp(a, "--xyz") == 0) {
      xyz = true;
    } else if (options && (std::strcmp(a, "-n") == 0 || std::strcmp(a, "--nodata") == 0 ||
                           std::strncmp(a, "--nodata=", 9) == 0)) {
      const char *value = std::strncmp(a, "--nodata=", 9) == 0 ? a + 9
                          : i + 1 < argc                       ? argv[++i]
                                                               : nullptr;
      if (value == nullptr)
        return bad_usage((std::string("option '") + a + "' needs a value").c_str());
      if (!argument_number(value, &nodata))
        return bad_usage(
            (std::string("'") + value + "', the nodata value, is not a number").c_str());
      has_nodata = true;
    } else if (options && (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0)) {
      std::fputs(usage, stdout);
      return output_status();
    } else if (options && std::strcmp(a, "--version") == 0) {
      std::puts("gridsample " GRIDTOOLS_VERSION);
      return output_status();
    } else if (double v; options && a[0] == '-' && a[1] != '\0' && !argument_number(a, &v)) {
      return bad_usage((std::string("unknown option '") + a + "'").c_str());
    } else {
      words.push_back(a);
    }
  }
  // A number first, where no file has that name, is a point given before
  // the grid file, or without it.
  double v;
  if (!words.empty() && argument_number(words[0], &v) && access(words[0], F_OK) != 0)
    return bad_usage(
        (std::string("'") + words[0] + "' is a number, not a grid file: the grid file comes first")
            .c_str());
  if (words.size() != 1 && words.size() != 3)
    return bad_usage(words.empty() ? "no grid file given" : "give a point as two numbers, X Y");
  double x = 0, y = 0;
  if (words.size() == 3)
    for (int i = 0; i < 2; ++i)
      if (!argument_number(words[1 + i], i == 0 ? &x : &y))
        return bad_usage((std::string("'") + words[1 + i] + "' is not a number").c_str());

  static char out[1 << 16];
  std::setvbuf(stdout, out, _IOFBF, sizeof out);
  // A pipe holds 64 KB by default, and the lines of a block wait on its
  // reader every 64 KB; a larger one, where the system allows it, takes
  // fewer turns.
  struct stat st;
  if (fstat(1, &st) == 0 && S_ISFIFO(st.st_mode))
    widen_pipe(1);
  if ((xyz ? load_xyz_named(words[0]) : load_grid_named(words[0])) != 1)
    return 1;
  if (has_nodata)
    mark_missing(nodata);
  warn_if_not_regular("nan");
  sampled = loaded_grid();
  // A grid cut short by a read error or by damaged data is answered as far
  // as it was read, but the run is no success.
  int status = load_error != 0 || load_damaged ? 1 : 0;
  if (words.size() == 3) {
    Point p{x, y, {}, {}, false, {}, 0};
    locate(&p);
    look_up(&p);
    print_point(p);
    hand_on_lines();
  } else {
    int sampled = sample_input();
    status = sampled != 0 ? sampled : status;
  }
  release_grid();
  int written = output_status();
  return written != 0 ? written : status;
}
