#include "compress.h"
#include "fill_support.h"
#include "fscanf_reader.h"
#include "records.h"
#include "source.h"
#include "words.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Reads "count 1" + text as a grid file and as a surface-pair file.
Filled fill_both(const std::string &body, std::size_t count, const ReadOptions &o,
                 bool through_pipe = false) {
  return fill_file(std::to_string(count) + " 1 " + body, count, o, through_pipe);
}

Filled with_fscanf(const std::string &body, std::size_t count) {
  std::string text = std::to_string(count) + " 1 " + body;
  Filled f;
  f.grid.assign(count, GridNode(0, 0, 0));
  f.a.assign(count, SurfaceNode(0, 0, 0));
  f.b.assign(count, SurfaceNode(0, 0, 0));
  FILE *file = fmemopen(text.data(), text.size(), "r");
  ScanfGrid g;
  scanf_read_grid(file, &g, &text);
  std::fclose(file);
  std::copy(g.nodes.begin(), g.nodes.end(), f.grid.begin());
  f.grid_stored = g.nodes.size();
  file = fmemopen(text.data(), text.size(), "r");
  ScanfPair p;
  scanf_read_pair(file, &p, &text);
  std::fclose(file);
  std::copy(p.a.begin(), p.a.end(), f.a.begin());
  std::copy(p.b.begin(), p.b.end(), f.b.begin());
  f.pair_stored = p.a.size();
  return f;
}

// Numbers of every kind, separated by every kind of white space, with now
// and then (odd_share in a hundred) a word that is not exactly one number.
std::string random_text(std::mt19937 &rng, int words, int odd_share = 3) {
  const char *plain[] = {"0", "-1.5", "+2", "128.000001", "3e2", "1e-3", ".5", "7.", "-0"};
  const char *other[] = {
      "inf", "-nan", "0x1p3", "1e400", "12345678901234567890123", "1e30", "16777217.000000001"};
  const char *odd[] = {"1e+x", "abc", "nan(2)", "-", "0x", "1.5.5", "infix", "3,5", "1e5e5"};
  const char *space[] = {" ", "\n", "\t", "  ", "\r\n", "\v", "\f"};
  std::string text;
  for (int w = 0; w < words; ++w) {
    int kind = static_cast<int>(rng() % 100);
    text += kind < 85                ? plain[rng() % 9]
            : kind < 100 - odd_share ? other[rng() % 7]
                                     : odd[rng() % 9];
    text += space[rng() % 7];
  }
  return text;
}

TEST(Records, BuffersAndPiecesStoreWhatFscanfStores) {
  std::mt19937 rng(11);
  int faults = 0;
  for (int round = 0; round < 300 && faults < 5; ++round) {
    int words = static_cast<int>(rng() % 300);
    std::string text = random_text(rng, words);
    if (rng() % 4 == 0)
      text.resize(rng() % (text.size() + 1)); // cut anywhere, inside a number too
    std::size_t count = rng() % 120 + 1;
    Filled want = with_fscanf(text, count);
    for (ReadOptions o :
         {options(1 << 16, 1), options(13, 1), options(64, 3), options(4096, 2), options(4096, 7),
          in_two_parts(4096), in_two_parts(13), in_two_parts(13, true)}) {
      if (!same(fill_both(text, count, o), want)) {
        ADD_FAILURE() << o.buffer_size << "-byte buffers, " << o.threads << " threads, " << count
                      << " records differ on:\n"
                      << text;
        ++faults;
      }
    }
  }
  EXPECT_EQ(faults, 0);
}

// Grids whose nodes lie on axes, each axis value written in one of the
// ways that read as its bits ("1.5", "1.50", "15e-1"), read onto axes
// through every kind of buffer, piece and part: now and then a node off
// them (anywhere, the first and last included), a word that holds two
// numbers, or a text cut short. fill_file holds each reading to the nodes a
// reading into nodes stores, and to the axes where it kept them.
TEST(Records, GridsOnAxesReadAsTheirNodes) {
  std::mt19937 rng(23);
  const char *ways[][3] = {{"1.5", "1.50", "15e-1"},
                           {"-2", "-2.0", "-0.2e1"},
                           {"0", "0.000", "0e5"},
                           {"-0", "-0.0", "-0e0"},
                           {"7.25", "7.250", "725e-2"}};
  for (int round = 0; round < 120; ++round) {
    const std::size_t nx = rng() % 9 + 1, ny = rng() % 9 + 1, count = nx * ny;
    std::vector<int> column(nx), row(ny);
    for (auto &c : column)
      c = static_cast<int>(rng() % 5);
    for (auto &r : row)
      r = static_cast<int>(rng() % 5);
    const std::size_t off = rng() % 3 == 0 ? rng() % count : count;
    std::string text = std::to_string(nx) + " " + std::to_string(ny) + "\n";
    for (std::size_t k = 0; k < count; ++k) {
      const char *x = ways[column[k % nx]][rng() % 3], *y = ways[row[k / nx]][rng() % 3];
      text += std::string(k == off && rng() % 2 ? "9" : x) + " " + (k == off ? "8" : y) + " " +
              std::to_string(rng() % 1000) + (rng() % 4 == 0 ? "\n" : "  ");
    }
    if (rng() % 5 == 0)
      text.insert(text.find(' ', rng() % text.size()) + 1, "1.5.5 ");
    if (rng() % 5 == 0)
      text.resize(text.size() - rng() % (text.size() / 2));
    for (ReadOptions o : {options(1 << 16, 1), options(13, 1), options(64, 3), options(4096, 7),
                          in_two_parts(4096), in_two_parts(17)})
      for (bool pipe : {false, true})
        if (!pipe || o.two_parts_from == 0)
          fill_file(text, count, o, pipe);
  }
}

// The text read as an ESRI ASCII grid's heights, count of them, after the
// header the grid's reading passes over: the heights, and where it stopped.
std::pair<std::vector<double>, ReadStop> fill_heights_of(const std::string &body, std::size_t count,
                                                         const ReadOptions &o) {
  const int fd = text_fd(std::to_string(count) + " 1 " + body);
  ByteSource source;
  EXPECT_TRUE(open_source(&source, fd));
  TextBuffer t;
  EXPECT_TRUE(open_text(&t, std::move(source), o.buffer_size));
  std::int64_t columns, rows;
  EXPECT_TRUE(read_header(&t, &columns, &rows));
  std::vector<double> z(count, 0.0);
  const ReadStop r = fill_heights(&t, z.data(), count, o);
  close_text(&t);
  close(fd);
  return {z, r};
}

// Texts of as many numbers as the grid or the pair asks for, read from both
// ends on two threads, where they meet anywhere; and the same texts with a
// word too many or too few, an odd word anywhere, or words after the
// records, which must be read as one reading reads them: the nodes, and
// where and why the reading stopped.
TEST(Records, BothEndsMeetWhereOneReadingWouldRead) {
  std::mt19937 rng(5);
  int faults = 0;
  for (int round = 0; round < 400 && faults < 5; ++round) {
    const std::size_t count = rng() % 40 + 1;
    std::string text = random_text(rng, static_cast<int>(count * (round % 2 == 0 ? 3 : 4)), 0);
    switch (rng() % 6) {
    case 1: // an odd word anywhere
      text.insert(text.find(' ', rng() % text.size()) + 1, rng() % 2 ? "1.5.5 " : "1e+x ");
      break;
    case 2: // a word too many
      text += "7 ";
      break;
    case 3: // one too few
      text.resize(text.find_last_not_of(" \n\t\r\v\f", text.size() - 2) + 1);
      text.resize(text.find_last_of(" \n\t\r\v\f") + 1);
      break;
    case 4:
      text += "# the end\n";
      break;
    }
    const Filled want = with_fscanf(text, count);
    for (ReadOptions o : {in_two_parts(1), in_two_parts(13), in_two_parts(64), in_two_parts(4096),
                          in_two_parts(13, true)}) {
      // A word is quoted as far as the buffer holds it.
      const Filled got = fill_both(text, count, o),
                   one = fill_both(text, count, options(o.buffer_size, 1));
      const ReadStop &r = got.grid_result, &w = one.grid_result;
      // And as heights alone, three or four a record.
      const std::size_t heights = count * (round % 2 == 0 ? 3 : 4);
      const auto got_z = fill_heights_of(text, heights, o),
                 one_z = fill_heights_of(text, heights, options(o.buffer_size, 1));
      if (!same(got, want) || r.numbers != w.numbers || r.stopped_at_word != w.stopped_at_word ||
          r.word != w.word || r.line != w.line || r.wanted_end_offset != w.wanted_end_offset ||
          std::memcmp(got_z.first.data(), one_z.first.data(), heights * sizeof(double)) != 0 ||
          got_z.second.numbers != one_z.second.numbers || got_z.second.line != one_z.second.line) {
        ADD_FAILURE() << o.buffer_size << "-byte buffers, " << count << " records differ on:\n"
                      << text;
        ++faults;
      }
    }
  }
  EXPECT_EQ(faults, 0);
}

// Every place a buffer can end: inside a number, its sign, its exponent,
// "nan(" and "inf", right after white space, and a word longer than a buffer;
// from a file, read ahead in chunks, and from a pipe, read ahead in order,
// where the word cut at a buffer's end must come first in the next.
TEST(Records, BufferEdgesAnywhere) {
  const std::string bodies[] = {
      "1 -2.5 3e-2 +4 -5e+6 7.25",
      "nan(1) 2 3 inf 5 infinity 7 -nan 9",
      "0x1.8p1 2 3 0x1p-3 0x.p1",
      "1    2\n\n\n3\t\t\t4 5 6   ",
      "1e+x 2 3",
      "1.5.5 2 3 4",
      "123456789012345678901234567890.5 1e400 1e-400",
      "1 2 3,5 4",
  };
  int faults = 0;
  for (const std::string &body : bodies) {
    for (std::size_t count : {1u, 2u, 3u}) {
      Filled want = with_fscanf(body, count);
      for (std::size_t buffer = 1; buffer <= body.size() + 8; ++buffer) {
        for (unsigned threads : {1u, 3u, 2u}) {
          // Two threads: a file is read in two parts.
          const ReadOptions o = threads == 2 ? in_two_parts(buffer) : options(buffer, threads);
          for (bool pipe : {false, true}) {
            if (!same(fill_both(body, count, o, pipe), want)) {
              ADD_FAILURE() << "\"" << body << "\" with " << count << " records, " << buffer
                            << "-byte buffers, " << threads << " threads"
                            << (pipe ? ", through a pipe" : "");
              ++faults;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(faults, 0);
}

// Words far longer than the buffer are read whole, with counts that cannot
// overflow and in one pass.
TEST(Records, WordsLongerThanTheBuffer) {
  const std::string bodies[] = {
      std::string(3 << 20, '7') + " 2 3 4 5 6",
      std::string("0.") + std::string(1 << 20, '0') + "1 2 3",
      std::string("1") + std::string(1 << 20, '0') + "e-1048570 2 3",
      std::string("0x1") + std::string(1 << 20, '0') + "p-4194300 2 3",
      std::string("1.") + std::string(1 << 20, '5') + ".25 3",
      std::string(1 << 20, '1') + "x 2 3",
  };
  for (const std::string &body : bodies) {
    Filled want = with_fscanf(body, 2);
    EXPECT_TRUE(same(fill_both(body, 2, options(1 << 16, 1)), want)) << body.substr(0, 20);
    EXPECT_TRUE(same(fill_both(body, 2, options(1 << 16, 4)), want)) << body.substr(0, 20);
    EXPECT_TRUE(same(fill_both(body, 2, in_two_parts(1 << 16)), want)) << body.substr(0, 20);
  }
}

TEST(Records, WhereTheReadingStopped) {
  struct Case {
    const char *text;
    std::size_t count, stored;
    std::uint64_t numbers;
    const char *word; // null: the text ended, or all records were read
    std::uint64_t line;
  } cases[] = {
      {"1 2 3 4 5 6 7 8 9", 3, 3, 9, nullptr, 0},
      {"1 2 3 4 5 6 7 8", 3, 2, 8, nullptr, 0}, // the last record cut short is not stored
      {"1 2 3\n4 5 1e+x 7 8 9 10 11 12", 4, 2, 6, "1e+x", 2}, // "1e+" reads as 1, "x" stops
      {"1 2 3\n4 5 6\n\nseven 8 9", 3, 2, 6, "seven", 4},
      {"abc 1 2 3", 1, 0, 0, "abc", 1},
      {"1 2 3 4 5 6 7 8 9 extra words", 3, 3, 9, nullptr, 0}, // never read
      {"", 2, 0, 0, nullptr, 0},
      {"   \n\t ", 2, 0, 0, nullptr, 0},
  };
  for (const Case &c : cases) {
    for (ReadOptions o :
         {options(1 << 16, 1), options(5, 1), options(1 << 16, 4), in_two_parts(1 << 16)}) {
      Filled f = fill_both(c.text, c.count, o);
      const ReadStop &r = f.grid_result;
      EXPECT_EQ(r.stored, c.stored) << c.text;
      EXPECT_EQ(r.numbers, c.numbers) << c.text;
      EXPECT_EQ(r.stopped_at_word, c.word != nullptr) << c.text;
      if (c.word != nullptr) {
        EXPECT_EQ(r.word, c.word) << c.text;
        EXPECT_EQ(r.line, c.line) << c.text;
      }
      for (std::size_t k = c.stored; k < c.count; ++k)
        EXPECT_TRUE(f.grid[k].x == 0 && f.grid[k].y == 0 && f.grid[k].z == 0)
            << c.text << ": node " << k << " must stay zero";
    }
  }
  // Six numbers in one word, more than its piece has room for, then a stray
  // "x": the rest of the word is read on, and the word is quoted whole.
  const ReadStop r = fill_both("1-1-1-1-1-1x 2 3", 3, options(1 << 16, 4)).grid_result;
  EXPECT_EQ(r.numbers, 6u);
  EXPECT_EQ(r.word, "1-1-1-1-1-1x");
  EXPECT_EQ(r.line, 1u);
}

// Where commas and semicolons separate numbers, they are blanks wherever the
// text is read: in order, ahead in chunks by several threads, or compressed.
TEST(Records, CommasSeparateWhereAsked) {
  std::mt19937 rng(7);
  const std::size_t count = 3000;
  std::string blanks = std::to_string(count) + " 1\n", commas = blanks;
  const char *separators[] = {",", ";", ", ", " ; ", "\t,"};
  for (std::size_t k = 0; k < 3 * count; ++k) {
    std::string number = std::to_string(static_cast<int>(rng() % 20000) - 10000) + "." +
                         std::to_string(rng() % 1000);
    const char *sep = k % 3 == 2 ? "\n" : separators[rng() % 5];
    blanks += number + (k % 3 == 2 ? "\n" : " ");
    commas += number + sep;
  }
  for (ReadOptions o : {options(1 << 20, 1), options(1 << 12, 4), options(4099, 3)}) {
    const Filled want = fill_file(blanks, count, o);
    ASSERT_EQ(want.grid_stored, count);
    for (const std::string &data : {commas, compressed("zstd", commas)})
      for (bool pipe : {false, true})
        EXPECT_TRUE(same(fill_file(data, count, o, pipe, nullptr, true), want))
            << o.buffer_size << ", " << o.threads << (pipe ? ", pipe" : ", file");
  }
}

// The words a split counts to place its pieces are the words the reader
// reads: every kind of white space, and bytes that are none (controls,
// bytes from 0x80), anywhere across the 64 bytes counted at a time, with
// each width of vectors.
TEST(Records, WordsCountedAsTheReaderSeesThem) {
  std::mt19937 rng(5);
  const char bytes[] = {' ',    '\t', '\n', '\v',   '\f',   '\r',   '\x08', '\x0e',
                        '\x1f', '!',  '1',  '\x7f', '\x80', '\xff', '\0'};
  for (int round = 0; round < 200; ++round) {
    std::string text(rng() % 300, ' ');
    for (char &c : text)
      c = bytes[rng() % sizeof bytes];
    const std::size_t from = rng() % (text.size() + 1);
    const char *p = text.data() + from, *end = text.data() + text.size();
    std::uint64_t words = 0;
    for (const char *w = p; w != end; w = skip_word(w, end)) {
      while (w != end && is_scan_space(*w))
        ++w;
      words += w != end;
    }
    for (bool narrow : {false, true})
      EXPECT_EQ(count_words(p, end, narrow), words) << round << (narrow ? ", narrow" : ", wide");
  }
}

} // namespace
