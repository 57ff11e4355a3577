/*
 * Tests the two loaders, load_grid and load_surface_pair, from the answer typed at the prompt to
 * the nodes left in held_.loaded. Each test writes its text to a file or pipe, runs a loader
 * through load_with, then checks the return value (1 for a load, -1 for a refusal), the console
 * text and the stored nodes. The answer "0" makes load_grid read data.txt and load_surface_pair
 * read test.txt, so tests giving that answer must write to those names. held_ is reused when a
 * test loads more than once, so successful loads are followed by release_grid before the next one.
 */
#include "console.h"
#include "fscanf_reader.h"
#include "gridfile.h"
#include "in_scratch_dir.h"
#include "support.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct GridCase {
  const char *what;
  const char *text;
  int nx, ny;
  std::vector<GridNode> nodes; // all nx * ny of them
};

// gtest finds this by argument type when it describes a parameter; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const GridCase &c, std::ostream *os) { *os << c.what; }

// x runs fastest and z numbers the records, so node k is (k % 3, k / 3, k + 1). Node 4 is (1, 1,
// 5), and a node stored in the wrong place shows up by its z.
const std::vector<GridNode> six{{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {0, 1, 4}, {1, 1, 5}, {2, 1, 6}};

// Line breaks carry no meaning, only the order of the numbers does. A record counts once all three
// numbers are read: in "last record cut short" the trailing "2 0" must leave node 2 at (0, 0, 0),
// not (2, 0, 0). A word that is no number ends the reading, so the 3 0 1 4 after "zero" are not
// used either.
const GridCase grid_cases[] = {
    {"one record per line", "3 2\n0 0 1\n1 0 2\n2 0 3\n0 1 4\n1 1 5\n2 1 6\n", 3, 2, six},
    {"all on one line", "3 2 0 0 1 1 0 2 2 0 3 0 1 4 1 1 5 2 1 6", 3, 2, six},
    {"one number per line", "3\n2\n0\n0\n1\n1\n0\n2\n2\n0\n3\n0\n1\n4\n1\n1\n5\n2\n1\n6\n", 3, 2,
     six},
    {"records past the last node", "3 2 0 0 1 1 0 2 2 0 3 0 1 4 1 1 5 2 1 6 9 9 9 8 8 8", 3, 2,
     six},
    {"four records of six",
     "3 2 0 0 1 1 0 2 2 0 3 0 1 4",
     3,
     2,
     {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {0, 1, 4}, {0, 0, 0}, {0, 0, 0}}},
    {"last record cut short",
     "3 2 0 0 1 1 0 2 2 0",
     3,
     2,
     {{0, 0, 1}, {1, 0, 2}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
    {"text in the middle",
     "3 2 0 0 1 1 0 2 2 zero 3 0 1 4",
     3,
     2,
     {{0, 0, 1}, {1, 0, 2}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
    {"a surface-pair file, three numbers at a time",
     "2 1\n0 1 2 3\n4 5 6 7\n",
     2,
     1,
     {{0, 1, 2}, {3, 4, 5}}},
    {"header only", "2 1", 2, 1, {{0, 0, 0}, {0, 0, 0}}},
    {"signs, exponents, infinities",
     "1 2 +1.5e1 -0 inf -.5 0x10 nan",
     1,
     2,
     {{15, -0.0, INFINITY}, {-0.5, 16, NAN}}},
};

// Compares bits because == would take -0.0 for 0.0 and would find a NaN unequal to itself.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class GridReader : public InScratchDir, public testing::WithParamInterface<GridCase> {};

TEST_P(GridReader, FillsTheNodesInFileOrder) {
  const GridCase &c = GetParam();
  write_file("data.txt", c.text);
  int result;
  EXPECT_EQ(load_with(load_grid, "0\n", &result), std::string(prompt) + "file open\n");
  // These are ASSERTs because the loop below indexes nodes, which is only valid after a successful
  // load of the expected size.
  ASSERT_EQ(result, 1);
  ASSERT_EQ(held_.loaded.nx, c.nx);
  ASSERT_EQ(held_.loaded.ny, c.ny);
  for (std::size_t k = 0; k < c.nodes.size(); ++k) {
    const GridNode &got = held_.loaded.nodes[k], &want = c.nodes[k];
    EXPECT_TRUE(same_bits(got.x, want.x) && same_bits(got.y, want.y) && same_bits(got.z, want.z))
        << c.what << ": node " << k << " is (" << got.x << ", " << got.y << ", " << got.z << ")";
  }
}

// Test names are made from what, and gtest requires them to differ within a suite, so each case
// needs its own description.
INSTANTIATE_TEST_SUITE_P(Layouts, GridReader, testing::ValuesIn(grid_cases),
                         [](const auto &info) { return case_name(info.param.what); });

using SurfacePairReader = InScratchDir;

TEST_F(SurfacePairReader, SplitsEachRecordIntoBothSurfaces) {
  // The last record has three of its four numbers. Neither surface may take it, though 1 1 7 would
  // be enough for a node of the first, so node 3 is zero in both.
  write_file("test.txt", "2 2\n0 0 1 2\n1 0 3 4\n0 1 5 6\n1 1 7");
  int result;
  EXPECT_EQ(load_with(load_surface_pair, "0\n", &result), std::string(prompt) + "file open\n");
  ASSERT_EQ(result, 1);
  ASSERT_EQ(held_.loaded.nx, 2);
  ASSERT_EQ(held_.loaded.ny, 2);
  const float a[4][3] = {{0, 0, 1}, {1, 0, 3}, {0, 1, 5}, {0, 0, 0}};
  const float b[4][3] = {{0, 0, 2}, {1, 0, 4}, {0, 1, 6}, {0, 0, 0}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(held_.loaded.a[k].x, a[k][0]);
    EXPECT_EQ(held_.loaded.a[k].y, a[k][1]);
    EXPECT_EQ(held_.loaded.a[k].z, a[k][2]) << k;
    EXPECT_EQ(held_.loaded.b[k].x, b[k][0]);
    EXPECT_EQ(held_.loaded.b[k].y, b[k][1]);
    EXPECT_EQ(held_.loaded.b[k].z, b[k][2]) << k;
  }
}

struct RefusedCase {
  const char *what;
  const char *text;
  const char *said; // on standard error, after "<program>: <file name>"
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.what; }

// The limit applies to the product of the sizes, not just to each one: 65536 x 65536 is 2^32,
// which 32-bit arithmetic would wrap to 0.
const RefusedCase refused_cases[] = {
    {"empty file", "", ": no grid size at the start of the file\n"},
    {"one number only", "3", ": no grid size at the start of the file\n"},
    {"header not a number", "three two 1 2 3", ": no grid size at the start of the file\n"},
    {"a lone sign", "- 2", ": no grid size at the start of the file\n"},
    {"zero columns", "0 5 1 2 3", ": grid size must be at least 1 x 1\n"},
    {"negative rows", "3 -1 1 2 3", ": grid size must be at least 1 x 1\n"},
    {"beyond an int", "99999999999 1", ": grid size too large, more than 2147483647 nodes\n"},
    {"node count beyond 32 bits", "65536 65536",
     ": grid size too large, more than 2147483647 nodes\n"},
};

class RefusedFile : public InScratchDir, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFile, LeavesTheStateEmpty) {
  const RefusedCase &c = GetParam();
  for (int (*load)(HeldGrid *) : {load_grid, load_surface_pair}) {
    // The same text goes under both names, so whichever loader runs finds it.
    write_file("data.txt", c.text);
    write_file("test.txt", c.text);
    int result;
    std::string name = load == load_grid ? "data.txt" : "test.txt";
    EXPECT_EQ(load_with(load, "0\n", &result), std::string(prompt) + "file open\n") << c.what;
    EXPECT_EQ(err_, name + c.said) << c.what;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(held_.loaded.nx, 0);
    EXPECT_EQ(held_.loaded.ny, 0);
    EXPECT_EQ(held_.loaded.nodes, nullptr);
    EXPECT_EQ(held_.loaded.a, nullptr);
    EXPECT_EQ(held_.loaded.b, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Headers, RefusedFile, testing::ValuesIn(refused_cases),
                         [](const auto &info) { return case_name(info.param.what); });

TEST_F(InScratchDir, RefusesADirectory) {
  std::filesystem::create_directory("grids");
  int result;
  // A directory can be opened for reading, so "file open" is still printed; the refusal comes
  // after that.
  EXPECT_EQ(load_with(load_grid, "grids\n", &result), std::string(prompt) + "file open\n");
  EXPECT_EQ(err_, "grids: cannot be read as a grid file\n");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(held_.loaded.nodes, nullptr);
}

// A pipe is read through the same buffers as a file, with the same
// result as the same text in a file.
TEST_F(InScratchDir, ReadsAPipeAsAFile) {
  // Five whole records and the start of a sixth: "2 1" lacks its z, so the last node stays zero by
  // either route.
  const std::string text = "3 2\n0 0 1.5e1\n1 0 -0\n2 0 0x1p-3\n0 1 1e400\n1 1 nan 2 1";
  write_file("grid.txt", text);
  int result;
  load_with(load_grid, "grid.txt\n", &result);
  ASSERT_EQ(result, 1);
  // A copy is needed, as release_grid gives up the loaded nodes and the second load reuses held_.
  std::vector<GridNode> from_file(held_.loaded.nodes, held_.loaded.nodes + 6);
  release_grid(&held_);

  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  // Opening a pipe to write blocks until a reader opens it, so writing from this thread before the
  // load would hang.
  std::thread writer([&] { write_file("pipe", text); });
  EXPECT_EQ(load_with(load_grid, "pipe\n", &result), std::string(prompt) + "file open\n");
  writer.join();
  ASSERT_EQ(result, 1);
  ASSERT_EQ(held_.loaded.nx, 3);
  ASSERT_EQ(held_.loaded.ny, 2);
  EXPECT_EQ(std::memcmp(held_.loaded.nodes, from_file.data(), 6 * sizeof(GridNode)), 0);
}

// The iterator's own descriptor on /proc/self/fd is counted too. That adds the same to every
// count, so only differences between two calls mean anything.
int open_descriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator{}));
}

// Whatever happens to the load, the data file is closed afterwards.
TEST_F(InScratchDir, ClosesTheFileOnEveryPath) {
  write_file("grid.txt", "2 1 0 0 1 1 0 2");
  write_file("empty.txt", "");
  write_file("refused.txt", "0 5 1 2 3");
  std::filesystem::create_directory("grids");
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  // The pipe comes last and once: a reader that kept it open would make the
  // next writer's data go astray.
  const struct {
    const char *answer;
    int (*load)(HeldGrid *);
  } cases[] = {{"grid.txt", load_grid},    {"grid.txt", load_surface_pair},
               {"empty.txt", load_grid},   {"empty.txt", load_surface_pair},
               {"refused.txt", load_grid}, {"refused.txt", load_surface_pair},
               {"grids", load_grid},       {"grids", load_surface_pair},
               {"missing", load_grid},     {"pipe", load_grid}};
  for (const auto &[answer, load] : cases) {
    {
      std::thread writer;
      if (std::string(answer) == "pipe")
        writer = std::thread([] { write_file("pipe", "2 1 0 0 1 1 0 2"); });
      int before = open_descriptors(), result;
      load_with(load, std::string(answer) + "\n", &result);
      // Joined before counting again, because the writer shares this process's descriptors and its
      // end of the pipe would be counted while open. For the other answers no thread was started,
      // and join would throw.
      if (writer.joinable())
        writer.join();
      EXPECT_EQ(open_descriptors(), before) << answer;
      release_grid(&held_);
    }
  }
}

// What the readers store must be what fscanf stores from the same text: the
// same values, bit for bit, and the same number of complete records.
TEST_F(InScratchDir, StoresWhatFscanfStores) {
  const std::string tokens[] = {"1e",        "1e+",     "1e+x",     "0x",
                                "0x1p",      "0x.p1",   "0x1.8p1",  ".",
                                "-.",        "+.5",     "nan(1)",   "-nan",
                                "infinity",  "infinit", "infx",     "INF",
                                "1e400",     "-1e-400", "4.9e-324", "1.7976931348623158e308",
                                "0x1p-1075", "00012",   "1.5.5",    "1e5e5",
                                "--1",       "+-1",     "1,5",      "9" + std::string(40, '9')};
  for (const std::string &t : tokens) {
    // The token is the second number of the first record, so one read as two numbers shifts all
    // that follow: "1.5.5" gives 1, 1.5, .5 and then 2, 3, 4. With "1,5" the reading stops at the
    // comma, before any record is complete. A token read as one number makes 13 in all: four grid
    // records, but only three of the pair's.
    std::string text = "2 2\n1 " + t + " 2 3 4 5 6 7 8 9 10 11 12";
    write_file("data.txt", text);
    write_file("test.txt", text);

    ScanfGrid want;
    FILE *f = std::fopen("data.txt", "r");
    ASSERT_TRUE(scanf_read_grid(f, &want));
    std::fclose(f);
    int result;
    load_with(load_grid, "0\n", &result);
    ASSERT_EQ(result, 1);
    for (std::size_t k = 0; k < 4; ++k) {
      // The reference may hold fewer than four records; the nodes past its end must be zero in the
      // loaded grid.
      GridNode w = k < want.nodes.size() ? want.nodes[k] : GridNode(0, 0, 0);
      EXPECT_TRUE(same_bits(held_.loaded.nodes[k].x, w.x) &&
                  same_bits(held_.loaded.nodes[k].y, w.y) &&
                  same_bits(held_.loaded.nodes[k].z, w.z))
          << t << ": node " << k;
    }
    // Released here because the pair is loaded into the same held_.
    release_grid(&held_);

    ScanfPair want_pair;
    f = std::fopen("test.txt", "r");
    ASSERT_TRUE(scanf_read_pair(f, &want_pair));
    std::fclose(f);
    load_with(load_surface_pair, "0\n", &result);
    ASSERT_EQ(result, 1);
    for (std::size_t k = 0; k < 4; ++k) {
      SurfaceNode wa = k < want_pair.a.size() ? want_pair.a[k] : SurfaceNode(0, 0, 0);
      SurfaceNode wb = k < want_pair.b.size() ? want_pair.b[k] : SurfaceNode(0, 0, 0);
      EXPECT_EQ(std::memcmp(&held_.loaded.a[k], &wa, sizeof wa), 0) << t << ": node " << k;
      EXPECT_EQ(std::memcmp(&held_.loaded.b[k], &wb, sizeof wb), 0) << t << ": node " << k;
    }
    release_grid(&held_);
  }
}

} // namespace
