#include "compress.h"
#include "support.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string prompt = "For load from file data.txt input 0 or input filename\n";
const std::string opened = prompt + "file open\n";

std::string result_block(const std::string &ans) {
  return "x:  2.000000\ny:   3.500000\nans:   " + ans + "\n";
}

// The 4 x 5 grid x = 0..3, y = 0..4, z = x + 10y, with the z text of record
// `odd` replaced by odd_z and, if cut_at >= 0, the text ending after the x and
// y of record cut_at.
std::string grid_4x5(int odd = -1, const std::string &odd_z = "", int cut_at = -1) {
  std::ostringstream s;
  s << "4 5\n";
  for (int k = 0; k < 20; ++k) {
    int c = k % 4, r = k / 4;
    s << c << ' ' << r;
    if (k == cut_at)
      return s.str();
    s << ' ' << (k == odd ? odd_z : std::to_string(c + 10 * r)) << '\n';
  }
  return s.str();
}

std::string example_file(const std::string &name) {
  std::stringstream s;
  s << std::ifstream(EXAMPLES_DIR "/" + name).rdbuf();
  return s.str();
}

// A grid of 5 columns and 4 rows, z = x + 10y, under the header "4 5".
std::string swapped_5x4() {
  std::string s = "4 5\n";
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 5; ++c)
      s += std::to_string(c) + " " + std::to_string(r) + " " + std::to_string(c + 10 * r) + "\n";
  return s;
}

struct Session {
  const char *what;
  std::map<std::string, std::string> files; // written to the working directory
  std::string input;
  std::string output;
  // The gist of the one line on standard error, which names the program and
  // the file; empty: nothing may be said there.
  std::string warning = "";
  std::vector<std::string> args = {};
};

void PrintTo(const Session &c, std::ostream *os) { *os << c.what; }

const std::string long_name(4000, 'n');

// The 4 x 5 grid compressed as kind, with its bytes changed by damage.
std::string compressed_4x5(const std::string &kind, std::string (*damage)(std::string) = nullptr) {
  std::string data = compressed(kind, grid_4x5());
  return damage != nullptr ? damage(data) : data;
}

const Session runs[] = {
    {"the shipped sample, by default",
     {{"data.txt", example_file("data.txt")}},
     "0\n",
     opened + result_block("37.000000")},
    {"a typed name",
     {{"product.txt", "3 3 0 2 0 1 2 2 2 2 4 0 3 0 1 3 3 2 3 6 0 4 0 1 4 4 2 4 8"}},
     "product.txt\n",
     opened + result_block("7.000000")},
    {"arguments, which it takes none of",
     {{"data.txt", grid_4x5()}},
     "0\n",
     opened + result_block("37.000000"),
     "'data.txt' ignored: the data file is chosen at the prompt, 0 for data.txt or its name\n",
     {"data.txt"}},
    {"an answer followed by more text",
     {{"data.txt", grid_4x5()}},
     "0 and more\n",
     opened + result_block("37.000000")},
    {"a missing file", {}, "missing.txt\n", prompt + "missing.txt file don't exist\n"},
    {"a missing default file", {}, "0\n", prompt + "data.txt file don't exist\n"},
    {"a 4000-character name", {}, long_name + "\n", prompt + long_name + " file don't exist\n"},
    {"input closed before the name", {}, "", prompt, "no file name given"},
    {"a directory",
     {{"grids/keep", ""}},
     "grids\n",
     opened,
     "grids: cannot be read as a grid file"},
    {"an empty file", {{"g", ""}}, "g\n", opened, "g: no grid size at the start of the file"},
    {"a device that never ends",
     {},
     "/dev/zero\n",
     opened,
     "/dev/zero: no grid size at the start of the file"},
    {"a header that is not a number",
     {{"g", "four five"}},
     "g\n",
     opened,
     "g: no grid size at the start of the file"},
    {"binary garbage",
     {{"g", std::string("\x7f"
                        "ELF\x02\x01\x01\0\xff\xfe\x80",
                        11)}},
     "g\n",
     opened,
     "g: no grid size at the start of the file"},
    {"zero columns", {{"g", "0 5 1 2 3"}}, "g\n", opened, "g: grid size must be at least 1 x 1"},
    {"negative rows", {{"g", "4 -5 1 2 3"}}, "g\n", opened, "g: grid size must be at least 1 x 1"},
    {"a node count beyond 32 bits",
     {{"g", "65536 65536"}},
     "g\n",
     opened,
     "g: grid size too large, more than 2147483647 nodes"},
    {"a header only",
     {{"g", "4 5"}},
     "g\n",
     opened + result_block("0.000000"),
     "g: only 0 of 20 nodes read: the text ends there"},
    {"a record cut short",
     {{"g", grid_4x5(-1, "", 18)}},
     "g\n",
     opened + result_block("16.000000"),
     "g: only 18 of 20 nodes read: the text ends there"},
    {"a file cut short, 12 of 20 records",
     {{"g", grid_4x5(-1, "", 12)}},
     "g\n",
     opened + result_block("0.000000"),
     "g: only 12 of 20 nodes read: the text ends there"},
    {"a stray word",
     {{"g", grid_4x5(9, "zero")}},
     "g\n",
     opened + result_block("0.000000"),
     "g: only 9 of 20 nodes read: \"zero\" on line 11 is not a number"},
    {"a stray word with control bytes",
     {{"g", grid_4x5(3, "\x1b]0;title\x07\x1b[31mX\x80\x7f")}},
     "g\n",
     opened + result_block("0.000000"),
     "g: only 3 of 20 nodes read: \"\\x1b]0;title\\x07\\x1b[31mX\\x80\\x7f\" on line 5 is not a "
     "number"},
    {"a stray word of 41 characters, quoted to 40",
     {{"g", grid_4x5(3, std::string(40, 'w') + "W")}},
     "g\n",
     opened + result_block("0.000000"),
     "g: only 3 of 20 nodes read: \"" + std::string(40, 'w') + "\" on line 5 is not a number"},
    {"a stray NUL byte",
     {{"g", grid_4x5(3, std::string(1, '\0'))}},
     "g\n",
     opened + result_block("0.000000"),
     "g: only 3 of 20 nodes read: \"\\x00\" on line 5 is not a number"},
    {"a body written with commas",
     {{"g", "4 5\n0,0,0\n1,0,1\n"}},
     "g\n",
     opened + result_block("0.000000"),
     "g: only 0 of 20 nodes read: \"0,0,0\" on line 2 is not a number; separated by commas: this "
     "file needs white space between numbers\n"},
    {"a TIFF image",
     {{"g", std::string("II*\0\x08\0\0\0", 8)}},
     "g\n",
     opened,
     "g: no grid size at the start of the file: it holds a TIFF image (GeoTIFF perhaps), which is "
     "not read: gdal_translate -of XYZ turns a raster into x y z text, which gridsample --xyz "
     "reads\n"},
    {"a header written with commas",
     {{"g", "4,5\n0,0,0\n"}},
     "g\n",
     opened,
     "g: no grid size at the start of the file: separated by commas: this file needs white space "
     "between numbers\n"},
    {"x y z records with no header, under a line of names",
     {{"g", "x y z\n0.5 1.5 3\n1 1.5 4\n"}},
     "g\n",
     opened,
     "g: no grid size at the start of the file: it starts as a headerless x y z file does, which "
     "gridsample --xyz reads\n"},
    {"a grid whose rows are not evenly spaced",
     {{"g", "3 3 0 0 0 1 0 1 2 0 2 0 1 10 1 1 11 2 1 12 0 2.5 25 1 2.5 26 2 2.5 27"}},
     "g\n",
     opened + result_block("0.000000"),
     "g: node (0, 2) at x = 0, y = 2.5 is off the regular grid the lookup assumes"},
    {"a 5 x 4 grid whose header says 4 5",
     {{"g", swapped_5x4()}},
     "g\n",
     opened + result_block("0.000000"),
     "g: the step along y is 0: the lookup assumes a regular grid and gives 0 everywhere; it is "
     "regular as a grid of 5 x 4 nodes: the header may give n_x and n_y the wrong way round\n"},
    {"a surface-pair file",
     {{"g", example_file("test.txt")}},
     "g\n",
     opened + result_block("54.404187"),
     "g: node (1, 0) at x = 186.1803, y = 0.1333 is off the regular grid the lookup assumes, which "
     "puts it at x = 186.1803, y = 0, by 0.0217 of a step in y (steps 186.1803 and 6.1333 from the "
     "first two columns and rows); "
     "read 4 numbers a node, its numbers make a regular grid: it may be a surface-pair file, which "
     "holds 4 numbers a node where 3 are read\n"},
    {"a zero step along x",
     {{"g", "2 2 1 0 0 1 0 1 1 1 10 1 1 11"}},
     "g\n",
     opened + result_block("0.000000"),
     "g: the step along x is 0: the lookup assumes a regular grid"},
    {"a single row",
     {{"g", "3 1 0 0 0 1 0 1 2 0 2"}},
     "g\n",
     opened + result_block("0.000000"),
     "g: a grid of 3 x 1 nodes has no cell"},
    {"a name longer than any path",
     {},
     std::string(5000, 'n') + "\n",
     prompt,
     "file name too long, more than 4095 characters"},
    {"a NaN height", {{"g", grid_4x5(14, "nan")}}, "g\n", opened + result_block("nan")},
    {"an infinite height", {{"g", grid_4x5(14, "-inf")}}, "g\n", opened + result_block("-inf")},
    {"an exponent above range",
     {{"g", grid_4x5(14, "1e999")}},
     "g\n",
     opened + result_block("inf")},
    {"an exponent below range",
     {{"g", grid_4x5(14, "1e-999")}},
     "g\n",
     opened + result_block("21.000000")},
    {"the shipped sample gzip'd under its own name",
     {{"data.txt", compressed("gzip", example_file("data.txt"))}},
     "0\n",
     opened + result_block("37.000000")},
    {"a zstd grid", {{"g", compressed_4x5("zstd")}}, "g\n", opened + result_block("37.000000")},
    {"an xz grid", {{"g", compressed_4x5("xz")}}, "g\n", opened + result_block("37.000000")},
    {"plain text named .gz", {{"g.gz", grid_4x5()}}, "g.gz\n", opened + result_block("37.000000")},
    {"two gzip members, as pigz and bgzip write them",
     {{"g",
       compressed("gzip", grid_4x5().substr(0, 30)) + compressed("gzip", grid_4x5().substr(30))}},
     "g\n",
     opened + result_block("37.000000")},
    {"a zstd skippable frame of magic 0x184D2A51 first",
     {{"g", std::string("\x51\x2a\x4d\x18\0\0\0\0", 8) + compressed_4x5("zstd")}},
     "g\n",
     opened + result_block("37.000000")},
    {"xz stream padding between two streams",
     {{"g", compressed("xz", grid_4x5().substr(0, 9)) + std::string(4, '\0') +
                compressed("xz", grid_4x5().substr(9))}},
     "g\n",
     opened + result_block("37.000000")},
    {"zstd data after a gzip member",
     {{"g",
       compressed("gzip", grid_4x5().substr(0, 9)) + compressed("zstd", grid_4x5().substr(9))}},
     "g\n",
     opened + result_block("0.000000"),
     "g: garbage after the gzip data; only 0 of 20 nodes read\n"},
    {"gzip data cut short",
     {{"g", compressed_4x5("gzip", [](std::string d) { return d.substr(0, d.size() / 2); })}},
     "g\n",
     opened + result_block("0.000000"),
     "g: gzip data cut short; only "},
    {"xz data whose check of its text is wrong",
     {{"g", compressed_4x5("xz", [](std::string d) { return d.replace(d.size() - 28, 1, "~"); })}},
     "g\n",
     opened + result_block("37.000000"),
     "g: xz data corrupt; the nodes read may be wrong\n"},
    {"gzip data with a flipped byte",
     {{"g", compressed_4x5("gzip", [](std::string d) { return d.replace(d.size() / 2, 1, "~"); })}},
     "g\n",
     opened + result_block("0.000000"),
     "g: gzip data corrupt"},
    {"zstd data with garbage after every record",
     {{"g", compressed_4x5("zstd", [](std::string d) { return d + "garbage"; })}},
     "g\n",
     opened + result_block("37.000000")},
    {"gzip data with garbage after part of the records",
     {{"g", compressed("gzip", grid_4x5(-1, "", 12)) + "garbage"}},
     "g\n",
     opened + result_block("0.000000"),
     "g: garbage after the gzip data; only 12 of 20 nodes read"},
    {"an empty gzip stream",
     {{"g", compressed("gzip", "")}},
     "g\n",
     opened,
     "g: no grid size at the start of the file"},
    {"gzip data cut inside its header",
     {{"g", compressed_4x5("gzip", [](std::string d) { return d.substr(0, 6); })}},
     "g\n",
     opened,
     "g: gzip data cut short\n"},
    {"a grid left of the point",
     {{"g", "2 2 0 0 1 1 0 2 0 1 3 1 1 4"}},
     "g\n",
     opened + result_block("0.000000"),
     "g: the point (2, 3.5) lies outside the grid's nodes, x from 0 to 1 and y from 0 to 1: the "
     "lookup gives 0 there; 'gridsample g X Y' gives z at any point\n"},
    {"a grid below the point, a step beyond its last row",
     {{"g", "2 3 0 0 1 4 0 2 0 1.5 3 4 1.5 4 0 3 5 4 3 6"}},
     "g\n",
     opened + result_block("6.166667"),
     "g: the point (2, 3.5) lies outside the grid's nodes, x from 0 to 4 and y from 0 to 3: the "
     "lookup extrapolates from the last cell there; 'gridsample g X Y' gives z at any point\n"},
    {"coordinates rounded to 4 decimals",
     {{"g", "4 2 0 0 1 0.0008 0 1 0.0017 0 1 0.0025 0 1 0 0.0008 1 0.0008 0.0008 1 0.0017 0.0008 1 "
            "0.0025 0.0008 1"}},
     "g\n",
     opened + result_block("0.000000"),
     "g: node (2, 0) at x = 0.0017, y = 0 is off the regular grid the lookup assumes, which puts "
     "it at x = 0.0016, y = 0, by 0.125 of a step in x (steps 8e-04 and 8e-04 from the first "
     "two columns and rows); every node is within the rounding of coordinates written with 4 "
     "decimals: the coordinates are rounded in the file\n"},
    // Rounding moves no node by half a step or more.
    {"whole numbers off by whole steps",
     {{"g", "3 2 0 0 1 1 0 2 5 0 3 0 1 4 1 1 5 5 1 6"}},
     "g\n",
     opened + result_block("0.000000"),
     "g: node (2, 0) at x = 5, y = 0 is off the regular grid the lookup assumes, which puts it at "
     "x = 2, y = 0, by 3 of a step in x (steps 1 and 1 from the first two columns and rows)\n"},
};

class Gridprobe : public testing::TestWithParam<Session> {};

TEST_P(Gridprobe, PrintsExactlyAndEndsWithStatusZero) {
  const Session &run = GetParam();
  std::string dir = scratch_dir();
  for (const auto &[name, content] : run.files) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
    write_file(dir + "/" + name, content);
  }
  RunResult r = run_program({GRIDPROBE, run.args, dir, {}}, run.input);
  EXPECT_EQ(r.out, run.output) << run.what;
  EXPECT_EQ(r.status, 0) << run.what;
  if (run.warning.empty()) {
    EXPECT_EQ(r.err, "") << run.what;
  } else {
    EXPECT_EQ(r.err.rfind("gridprobe: " + run.warning, 0), 0u) << run.what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.back(), '\n') << r.err;
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Runs, Gridprobe, testing::ValuesIn(runs),
                         [](const auto &info) { return case_name(info.param.what); });

// The program takes the line break behind the answer and ends; it must not
// wait for more input while standard input stays open.
TEST(GridprobeStdin, DoesNotWaitAfterItsOutput) {
  std::string dir = scratch_dir();
  write_file(dir + "/data.txt", grid_4x5());
  Child child;
  ASSERT_TRUE(start_child(&child, {GRIDPROBE, {}, dir, {}}));
  send_input(&child, "0\nnot read\n");
  EXPECT_TRUE(read_output_until(&child, "ans:", 10000));
  int status = wait_child(&child, 10000); // stdin is still open while it waits
  EXPECT_EQ(status, 0);
  EXPECT_EQ(child.out, opened + result_block("37.000000"));
  std::filesystem::remove_all(dir);
}

// A result that cannot be written is no success.
TEST(GridprobeOutput, WriteErrorIsReported) {
  std::string dir = scratch_dir();
  write_file(dir + "/data.txt", grid_4x5());
  Launch launch{GRIDPROBE, {}, dir, {}};
  launch.stdout_path = "/dev/full";
  RunResult r = run_program(launch, "0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "gridprobe: write error: No space left on device\n");
  std::filesystem::remove_all(dir);
}

// An answer that never ends is refused once it is longer than any path,
// without taking memory for the rest.
TEST(GridprobeStdin, EndlessAnswer) {
  Launch launch{"/bin/sh", {"-c", std::string("exec \"") + GRIDPROBE + "\" < /dev/zero"}, "", {}};
  RunResult r = run_program(launch, "");
  EXPECT_EQ(r.out, prompt);
  EXPECT_EQ(r.err, "gridprobe: file name too long, more than 4095 characters\n");
  EXPECT_EQ(r.status, 0);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(r.peak_kib, 20 * 1024);
#endif
}

// A header that promises far more nodes than the file holds costs no memory
// beyond what the file fills.
TEST(GridprobeMemory, HugeHeaderInATinyFile) {
  std::string dir = scratch_dir();
  write_file(dir + "/g", "20000 20000\n0 0 1\n1 0 2\n"); // 9.6 GB of nodes if touched
  RunResult r = run_program({GRIDPROBE, {}, dir, {}}, "g\n");
  EXPECT_EQ(r.out, opened + result_block("0.000000"));
  EXPECT_EQ(r.status, 0);
#ifndef __SANITIZE_ADDRESS__ // the sanitizer's shadow of the grid is memory of its own
  EXPECT_LT(r.peak_kib, 200 * 1024);
#endif
  std::filesystem::remove_all(dir);
}

// Four records are all a 2 x 2 header asks for: the text after them is
// never read, so a long tail costs neither memory nor time.
TEST(GridprobeMemory, LongTailIsNeverRead) {
  std::string dir = scratch_dir();
  // Written piece by piece: the test's own memory would count in the child's
  // peak until it starts the program.
  std::ofstream file(dir + "/g", std::ios::binary);
  file << "2 2\n0 0 1\n1 0 2\n0 1 3\n1 1 4\n";
  std::string records;
  for (int k = 0; k < 100000; ++k)
    records += "0.500000 0.500000 123.456789\n";
  for (int k = 0; k < 35; ++k)
    file << records; // 100 MB
  file.close();
  RunResult r = run_program({GRIDPROBE, {}, dir, {}}, "g\n");
  EXPECT_EQ(r.out, opened + result_block("0.000000"));
  EXPECT_EQ(r.status, 0);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(r.peak_kib, 48 * 1024);
#endif
  std::filesystem::remove_all(dir);
}

// Numbers of one digit each, as dense as text can hold them, in a file large
// enough to be split across the cores, many values to a buffer: the load
// still takes no more than the bound; so too beside an xz dictionary of
// 32 MB (-8). Every node is (1, 2, 3), so the lookup gives 0.
TEST(GridprobeMemory, DenseNumbersStayWithinTheBound) {
  std::string dir = scratch_dir();
  const std::size_t nodes = 2000 * 3334; // 160 MB of nodes, 40 MB of text
  std::string text = "2000 3334\n";
  text.reserve(nodes * 6 + 16);
  for (std::size_t k = 0; k < nodes; ++k)
    text += "1 2 3\n";
  write_file(dir + "/g", text);
  write_file(dir + "/g.xz", compressed("xz", text, 8));
  // Freed before the program starts, whose peak would count it.
  std::string().swap(text);
  for (const char *name : {"g", "g.xz"}) {
    RunResult r = run_program({GRIDPROBE, {}, dir, {}}, std::string(name) + "\n");
    EXPECT_EQ(r.out, opened + result_block("0.000000")) << name;
    EXPECT_EQ(r.status, 0) << name;
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(r.peak_kib, static_cast<long>(nodes * 3 * sizeof(double) / 1024) + 64 * 1024) << name;
#endif
  }
  std::filesystem::remove_all(dir);
}

// The same for compressed data that expands a thousandfold: 1 GB of records
// in 1 MB gzip members. Decompression stops with the reading.
TEST(GridprobeMemory, LongCompressedTailIsNeverRead) {
  std::string dir = scratch_dir();
  std::string records;
  for (int k = 0; k < 35000; ++k)
    records += "0.500000 0.500000 123.456789\n"; // 1 MB
  std::ofstream file(dir + "/g", std::ios::binary);
  file << compressed("gzip", "2 2\n0 0 1\n4 0 2\n0 4 3\n4 4 4\n");
  const std::string member = compressed("gzip", records);
  for (int k = 0; k < 1000; ++k)
    file << member;
  file.close();
  RunResult r = run_program({GRIDPROBE, {}, dir, {}}, "g\n");
  EXPECT_EQ(r.out, opened + result_block("3.250000"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(r.peak_kib, 48 * 1024);
  EXPECT_LT(r.cpu_seconds, 0.25);
#endif
  std::filesystem::remove_all(dir);
}

// A compressed grid through a named pipe reads as it does from a file, each
// kind in several streams, with more text than the pipe holds.
TEST(GridprobeFifo, CompressedGridsThroughANamedPipe) {
  std::signal(SIGPIPE, SIG_IGN); // the program may stop reading before the writer ends
  std::string grid = "40 25\n";
  for (int r = 0; r < 25; ++r)
    for (int c = 0; c < 40; ++c)
      grid += std::to_string(c) + ".000000 " + std::to_string(r) + ".000000 " +
              std::to_string(c * r) + ".125000\n";
  grid += std::string(200000, ' ') + "1 2 3\n"; // never needed
  for (const char *kind : {"gzip", "zstd", "xz"}) {
    std::string dir = scratch_dir();
    ASSERT_EQ(mkfifo((dir + "/g").c_str(), 0600), 0);
    const std::string data =
        compressed(kind, grid.substr(0, 5000)) + compressed(kind, grid.substr(5000));
    std::thread writer([&] {
      std::ofstream fifo(dir + "/g", std::ios::binary); // opens once the program does
      fifo << data;
    });
    RunResult r = run_program({GRIDPROBE, {}, dir, {}}, "g\n");
    writer.join();
    EXPECT_EQ(r.out, opened + result_block("7.125000")) << kind;
    EXPECT_EQ(r.err, "") << kind;
    EXPECT_EQ(r.status, 0) << kind;
    std::filesystem::remove_all(dir);
  }
}

// Another process cuts the file short while it loads, as a writer rewriting
// it would: whenever that happens, the load ends normally with what it read.
// The file is large enough (40 MB, over 4 MB) to be read in chunks where the
// process has three cores or more.
TEST(GridprobeFileChanges, TruncatedWhileItLoads) {
  std::string dir = scratch_dir();
  std::string text = "1400 1400\n";
  char record[64];
  for (int r = 0; r < 1400; ++r)
    for (int c = 0; c < 1400; ++c)
      text.append(record, static_cast<std::size_t>(std::snprintf(
                              record, sizeof record, "%d %d %d.123456\n", c, r, c + 10 * r)));
  for (int delay_ms : {0, 2, 10, 40}) {
    write_file(dir + "/g", text);
    Child child;
    ASSERT_TRUE(start_child(&child, {GRIDPROBE, {}, dir, {}}));
    send_input(&child, "g\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ASSERT_EQ(truncate((dir + "/g").c_str(), 5000), 0);
    close_input(&child);
    EXPECT_EQ(wait_child(&child, 20000), 0) << delay_ms << " ms";
    EXPECT_EQ(child.out.substr(0, opened.size()), opened) << delay_ms << " ms";
    EXPECT_NE(child.out.find("\nans:   "), std::string::npos) << child.out;
  }
  std::filesystem::remove_all(dir);
}

// A read that fails part way through the file (a bad sector) is said as a
// read error; what was read before it stands, as for a file that ends there.
TEST(GridprobeFileChanges, ReadErrorPartWay) {
  std::string dir = scratch_dir();
  std::string text = grid_4x5(), cut = grid_4x5(-1, "", 12);
  write_file(dir + "/g", text);
  Launch launch{GRIDPROBE, {}, dir, preload_env(FAILING_READ, {})};
  launch.env.push_back("FAILING_READ_AFTER=" + std::to_string(cut.size()));
  RunResult r = run_program(launch, "g\n");
  EXPECT_EQ(r.out, opened + result_block("0.000000"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "gridprobe: g: read error: Input/output error; only 12 of 20 nodes read\n");
  launch.env.back() = "FAILING_READ_AFTER=2"; // inside the header
  r = run_program(launch, "g\n");
  EXPECT_EQ(r.out, opened);
  EXPECT_EQ(r.err, "gridprobe: g: read error: Input/output error\n");
  std::filesystem::remove_all(dir);
}

TEST(GridprobeMemory, MoreThanTheMachineHas) {
  std::ifstream mode_file("/proc/sys/vm/overcommit_memory");
  int mode = 0;
  mode_file >> mode;
  if (mode == 1)
    GTEST_SKIP() << "this kernel grants every allocation (overcommit_memory = 1)";
  std::string dir = scratch_dir();
  write_file(dir + "/g", "46340 46340\n0 0 1\n"); // 51 GB of nodes
  RunResult r = run_program({GRIDPROBE, {}, dir, {}}, "g\n");
  EXPECT_EQ(r.out, opened);
  EXPECT_EQ(r.err, "gridprobe: g: not enough memory for a grid of 46340 x 46340 nodes\n");
  EXPECT_EQ(r.status, 0);
  std::filesystem::remove_all(dir);
}

} // namespace
