/*
 * Answers the file-name prompt of load_grid and load_surface_pair through load_with. The tests
 * write small grids into the scratch directory, then compare the printed text, the result and the
 * grid left in held_. Loops whose loads succeed release held_ before the next round.
 */
#include "console.h"
#include "in_scratch_dir.h"
#include "support.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using Dialogue = InScratchDir;

TEST_F(Dialogue, ChoosesTheFileByTheFirstCharacterOfTheWord) {
  // The last number differs in each file, so the single node's z tells which was opened:
  // "0grid.txt" must give 9 from data.txt, not 3 from its namesake.
  write_file("data.txt", "1 1 7 8 9");
  write_file("a0", "1 1 4 5 6");
  write_file("0grid.txt", "1 1 1 2 3");
  struct Case {
    const char *answer;
    double z;
  } cases[] = {{"0\n", 9}, {"00\n", 9}, {"0grid.txt\n", 9}, {"  \n\t a0\n", 6}};
  for (const Case &c : cases) {
    int result;
    EXPECT_EQ(load_with(load_grid, c.answer, &result), std::string(prompt) + "file open\n");
    // Stops the test on a failed load, as the next line reads nodes[0].
    ASSERT_EQ(result, 1) << c.answer;
    EXPECT_EQ(held_.loaded.nodes[0].z, c.z) << c.answer;
    release_grid(&held_);
  }
}

TEST_F(Dialogue, LeavesStandardInputJustBehindTheWord) {
  write_file("data.txt", "1 1 7 8 9");
  int result;
  load_with(load_grid, "0 and more\nnext line", &result);
  EXPECT_EQ(result, 1);
  // The space that ends the word stays unread too.
  EXPECT_EQ(rest_of_stdin(), " and more\nnext line");
}

TEST_F(Dialogue, TakesLongNamesWhole) {
  std::string name = "d/" + std::string(19, 'n');
  std::filesystem::create_directory("d");
  write_file(name, "1 1 1 2 3");
  // Resolves to the file written above, so one file serves names of 21 and 28 characters.
  std::string long_name = "d/../d/./" + std::string(19, 'n'); // 28 characters
  for (const std::string &n : {name, long_name}) {
    int result;
    EXPECT_EQ(load_with(load_grid, n + "\n", &result), std::string(prompt) + "file open\n");
    EXPECT_EQ(result, 1) << n;
    release_grid(&held_);
  }
}

TEST_F(Dialogue, FailsWithoutTouchingTheState) {
  struct Case {
    const char *answer;
    const char *said;
    const char *error; // on standard error
  } cases[] = {
      {"missing.txt\n", "missing.txt file don't exist\n", ""},
      {"0\n", "data.txt file don't exist\n", ""},
      {"", "", "no file name given\n"},
      {" \n\n", "", "no file name given\n"},
  };
  // Nothing is released between cases: each failed load must leave held_ empty.
  for (const Case &c : cases) {
    int result;
    EXPECT_EQ(load_with(load_grid, c.answer, &result), std::string(prompt) + c.said);
    EXPECT_EQ(err_, c.error);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(held_.loaded.nx, 0);
    EXPECT_EQ(held_.loaded.ny, 0);
    EXPECT_EQ(held_.loaded.nodes, nullptr);
  }
  int result;
  // For a surface pair, "0" picks test.txt rather than data.txt.
  EXPECT_EQ(load_with(load_surface_pair, "0\n", &result),
            std::string(prompt) + "test.txt file don't exist\n");
  EXPECT_EQ(held_.loaded.a, nullptr);
}

} // namespace
