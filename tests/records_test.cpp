#include "records.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// Splitting the text across threads must store exactly what reading one
// record after another stores: the same nodes, bit for bit, and the same
// count, wherever the pieces are cut and whatever odd words the text holds.
struct Filled {
  std::size_t stored;
  std::vector<GridNode> grid;
  std::vector<SurfaceNode> a, b;
};

Filled fill_both(const std::string &text, std::size_t count, unsigned pieces) {
  Filled f;
  f.grid.assign(count, GridNode(0, 0, 0));
  f.a.assign(count, SurfaceNode(0, 0, 0));
  f.b.assign(count, SurfaceNode(0, 0, 0));
  const char *p = text.data(), *end = p + text.size();
  f.stored = fill_grid(p, end, f.grid.data(), count, pieces);
  std::size_t pair = fill_surface_pair(p, end, f.a.data(), f.b.data(), count, pieces);
  f.stored = f.stored * 1000 + pair; // both counts in one number to compare
  return f;
}

bool same(const Filled &x, const Filled &y) {
  auto bytes = [](const auto &v) { return v.size() * sizeof v[0]; };
  return x.stored == y.stored && std::memcmp(x.grid.data(), y.grid.data(), bytes(x.grid)) == 0 &&
         std::memcmp(x.a.data(), y.a.data(), bytes(x.a)) == 0 &&
         std::memcmp(x.b.data(), y.b.data(), bytes(x.b)) == 0;
}

// Numbers of every kind, separated by every kind of white space, with now
// and then a word that is not exactly one number.
std::string random_text(std::mt19937 &rng, int words) {
  const char *plain[] = {"0", "-1.5", "+2", "128.000001", "3e2", "1e-3", ".5", "7.", "-0"};
  const char *other[] = {
      "inf", "-nan", "0x1p3", "1e400", "12345678901234567890123", "1e30", "16777217.000000001"};
  const char *odd[] = {"1e+x", "abc", "nan(2)", "-", "0x", "1.5.5", "infix", "3,5", "1e5e5"};
  const char *space[] = {" ", "\n", "\t", "  ", "\r\n", "\v", "\f"};
  std::string text;
  for (int w = 0; w < words; ++w) {
    int kind = static_cast<int>(rng() % 100);
    text += kind < 85 ? plain[rng() % 9] : kind < 97 ? other[rng() % 7] : odd[rng() % 9];
    text += space[rng() % 7];
  }
  return text;
}

TEST(Records, PiecesStoreWhatOneRecordAfterAnotherStores) {
  std::mt19937 rng(11);
  int faults = 0;
  for (int round = 0; round < 300 && faults < 5; ++round) {
    int words = static_cast<int>(rng() % 300);
    std::string text = random_text(rng, words);
    if (rng() % 4 == 0)
      text.resize(rng() % (text.size() + 1)); // cut anywhere, inside a number too
    std::size_t count = rng() % 120 + 1;
    Filled one = fill_both(text, count, 1);
    for (unsigned pieces : {2u, 3u, 7u}) {
      if (!same(fill_both(text, count, pieces), one)) {
        ADD_FAILURE() << pieces << " pieces, " << count << " records differ on:\n" << text;
        ++faults;
      }
    }
  }
  EXPECT_EQ(faults, 0);
}

TEST(Records, OddWordsAndEndsOfText) {
  struct Case {
    const char *text;
    std::size_t count, grid_stored;
  } cases[] = {
      {"1 2 3 4 5 6 7 8 9", 3, 3},
      {"1 2 3 4 5 6 7 8", 3, 2},               // the last record cut short is not stored
      {"1 2 3 4 5 1e+x 7 8 9 10 11 12", 4, 2}, // "1e+" reads as 1, then "x" stops
      {"1 2 3 4 5 6 seven 8 9", 3, 2},
      {"abc 1 2 3", 1, 0},
      {"1 2 3 4 5 6 7 8 9 extra words", 3, 3}, // never read
      {"", 2, 0},
      {"   \n\t ", 2, 0},
  };
  for (const Case &c : cases) {
    std::string text = c.text;
    for (unsigned pieces : {1u, 2u, 4u, 7u}) {
      std::vector<GridNode> nodes(c.count, GridNode(0, 0, 0));
      EXPECT_EQ(fill_grid(text.data(), text.data() + text.size(), nodes.data(), c.count, pieces),
                c.grid_stored)
          << c.text << " in " << pieces << " pieces";
      for (std::size_t k = c.grid_stored; k < c.count; ++k)
        EXPECT_TRUE(nodes[k].x == 0 && nodes[k].y == 0 && nodes[k].z == 0)
            << c.text << ": node " << k << " must stay zero";
    }
  }
}

// Small texts are read in one piece: threads would only cost time there.
TEST(Records, SmallTextsInOnePiece) {
  EXPECT_EQ(pieces_for(0), 1u);
  EXPECT_EQ(pieces_for(100000), 1u);
}

} // namespace
