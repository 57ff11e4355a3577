#include "compress.h"
#include "fscanf_reader.h"
#include "records.h"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// However the text is cut into buffers and pieces, the readers must store
// exactly what fscanf stores reading one record after another: the same
// nodes, bit for bit, and the same count.
struct Filled {
  std::size_t grid_stored = 0, pair_stored = 0;
  std::vector<GridNode> grid;
  std::vector<SurfaceNode> a, b;
  ReadStop grid_result{}; // all zero where the header was not read
};

// An unnamed file holding text, read from its start; or, through_pipe, the
// reading end of a pipe that holds the text and then ends.
int text_fd(const std::string &text, bool through_pipe = false) {
  if (through_pipe) {
    // Written by a thread of its own, as a pipe holds less than a large
    // text, and the reader may stop before the end.
    std::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    std::thread([text, fd = ends[1]] {
      for (std::size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
          break;
        done += static_cast<std::size_t>(n);
      }
      close(fd);
    }).detach();
    return ends[0];
  }
  int fd = memfd_create("records-test", 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// Reads a grid file's bytes as a grid file and as a surface-pair file of
// count nodes, compressed data known by its first bytes. *damage, if given,
// gets what the grid's reading found wrong with the data.
Filled fill_file(const std::string &file, std::size_t count, const ReadOptions &o,
                 bool through_pipe = false, std::string *damage = nullptr, bool commas = false) {
  Filled f;
  f.grid.assign(count, GridNode(0, 0, 0));
  f.a.assign(count, SurfaceNode(0, 0, 0));
  f.b.assign(count, SurfaceNode(0, 0, 0));
  std::int64_t columns, rows;
  for (int pair = 0; pair < 2; ++pair) {
    int fd = text_fd(file, through_pipe);
    ByteSource source;
    EXPECT_TRUE(open_source(&source, fd));
    TextBuffer t;
    EXPECT_TRUE(open_text(&t, source, o.buffer_size));
    t.commas_separate = commas;
    if (read_header(&t, &columns, &rows)) {
      if (pair == 0) {
        f.grid_result = fill_grid(&t, f.grid.data(), count, o);
        f.grid_stored = f.grid_result.stored;
      } else {
        f.pair_stored = fill_surface_pair(&t, f.a.data(), f.b.data(), count, o).stored;
      }
    }
    if (pair == 0 && damage != nullptr)
      *damage = t.source.damage;
    close_text(&t);
    close(fd);
  }
  return f;
}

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

bool same(const Filled &x, const Filled &y) {
  auto bytes = [](const auto &v) { return v.size() * sizeof v[0]; };
  return x.grid_stored == y.grid_stored && x.pair_stored == y.pair_stored &&
         std::memcmp(x.grid.data(), y.grid.data(), bytes(x.grid)) == 0 &&
         std::memcmp(x.a.data(), y.a.data(), bytes(x.a)) == 0 &&
         std::memcmp(x.b.data(), y.b.data(), bytes(x.b)) == 0;
}

ReadOptions options(std::size_t buffer_size, unsigned threads) {
  return {buffer_size, threads, 1, 1}; // split every buffer, however small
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
    for (ReadOptions o : {options(1 << 16, 1), options(13, 1), options(64, 3), options(4096, 2),
                          options(4096, 7)}) {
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
        for (unsigned threads : {1u, 3u}) {
          for (bool pipe : {false, true}) {
            if (!same(fill_both(body, count, options(buffer, threads), pipe), want)) {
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
    for (ReadOptions o : {options(1 << 16, 1), options(5, 1), options(1 << 16, 4)}) {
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

// What a source gives of a file's bytes, read in pieces of odd sizes to its
// end, and what it found wrong.
struct Decoded {
  std::string text, damage;
  bool corrupt = false, cut = false;
};

Decoded decode_all(const std::string &file, bool through_pipe) {
  int fd = text_fd(file, through_pipe);
  ByteSource source;
  EXPECT_TRUE(open_source(&source, fd));
  Decoded d;
  char piece[7919];
  for (std::size_t n, ask = 1; (n = source_read(&source, piece, ask)) > 0; ask = ask * 3 % 7919)
    d.text.append(piece, n);
  d.damage = source.damage;
  d.corrupt = source.corrupt;
  d.cut = source.cut;
  close_source(&source);
  close(fd);
  return d;
}

// A grid of count nodes, its last number cut in two by the end of a zstd
// block or xz chunk somewhere, and with lines that differ.
std::string grid_text(std::size_t count) {
  std::string text = std::to_string(count) + " 1\n";
  char line[80];
  for (std::size_t k = 0; k < count; ++k)
    text.append(line, static_cast<std::size_t>(std::snprintf(line, sizeof line, "%zu %.6f %.6f\n",
                                                             k, k * 0.25, std::sin(k * 0.1))));
  return text;
}

// Compressed grids read as their text: the source gives the text, or where
// the data is damaged a beginning of it and what was wrong; the nodes are
// those of the text it gave, read as plain text, bit for bit, up to its last
// white space where the damage cut it.
TEST(Compressed, ReadAsTheTextTheyHold) {
  const std::size_t count = 20000; // 600 KB of text: several blocks
  const std::string text = grid_text(count);
  enum Gives { whole, beginning, anything };
  struct Case {
    const char *what;
    std::string (*data)(const std::string &kind, const std::string &text);
    Gives gives;
    const char *damage; // after "<kind> data "; null: none
    bool corrupt;
  } cases[] = {
      {"one stream", [](auto &k, auto &t) { return compressed(k, t); }, whole, nullptr, false},
      {"several streams, cut inside a number",
       [](auto &k, auto &t) {
         return compressed(k, t.substr(0, 1001)) + compressed(k, "") +
                compressed(k, t.substr(1001));
       },
       whole, nullptr, false},
      {"cut in the middle",
       [](auto &k, auto &t) {
         std::string c = compressed(k, t);
         return c.substr(0, c.size() / 2);
       },
       beginning, "cut short", false},
      {"cut in the trailer",
       [](auto &k, auto &t) {
         std::string c = compressed(k, t);
         return c.substr(0, c.size() - 2);
       },
       whole, "cut short", false},
      {"flipped bytes",
       [](auto &k, auto &t) {
         std::string c = compressed(k, t);
         c[c.size() / 2] ^= 0x55;
         c[c.size() / 2 + 7] ^= 0x55;
         return c;
       },
       anything, "corrupt", true},
      {"garbage after the end", [](auto &k, auto &t) { return compressed(k, t) + "1 2 3\n"; },
       whole, "garbage", false},
      {"an empty stream", [](auto &k, auto &) { return compressed(k, ""); }, whole, nullptr, false},
  };
  for (const char *kind : {"gzip", "zstd", "xz"}) {
    for (const Case &c : cases) {
      const bool empty = std::string(c.what) == "an empty stream";
      const std::string data = c.data(kind, text), want = empty ? "" : text;
      const std::string what = std::string(kind) + ", " + c.what;
      for (bool pipe : {false, true}) {
        Decoded d = decode_all(data, pipe);
        if (c.gives == whole) {
          EXPECT_TRUE(d.text == want) << what << ": " << d.text.size() << " bytes given";
        } else if (c.gives == beginning) {
          EXPECT_TRUE(d.text.size() < want.size() && want.compare(0, d.text.size(), d.text) == 0)
              << what << ": " << d.text.size() << " bytes given";
        }
        std::string damage = c.damage == nullptr ? "" : kind;
        if (c.damage != nullptr && std::string(c.damage) == "garbage")
          damage = std::string("garbage after the ") + kind;
        damage += c.damage == nullptr ? "" : " data";
        if (c.damage != nullptr && std::string(c.damage) != "garbage")
          (damage += " ") += c.damage;
        EXPECT_EQ(d.damage.rfind(damage, 0), 0u) << what << ": " << d.damage;
        EXPECT_EQ(d.damage.empty(), damage.empty()) << what << ": " << d.damage;
        EXPECT_EQ(d.corrupt, c.corrupt) << what;
        if (empty)
          continue;
        for (ReadOptions o : {options(1 << 20, 1), options(1 << 16, 4), options(4099, 3)}) {
          std::string damage;
          Filled got = fill_file(data, count, o, pipe, &damage);
          std::string read = d.text;
          if (d.cut)
            read.erase(read.find_last_of(" \n") + 1);
          EXPECT_TRUE(same(got, fill_file(read, count, o))) << what << ", " << o.buffer_size;
          if (c.gives == beginning) {
            EXPECT_LT(got.grid_stored, count) << what;
          }
          if (got.grid_stored < count && !got.grid_result.stopped_at_word) { // it was reached
            EXPECT_EQ(damage, d.damage) << what;
          }
        }
      }
    }
  }
}

// Compressed data cut at every offset: each node read is the node of the
// whole text, never a number cut short ("4.062" of "4.0625", "-" of "-4"),
// and a grid that ends early ends through the damage, which names it.
TEST(Compressed, CutAtEveryOffset) {
  const std::string text = "3 2\n0 0 -4.0625\n1 0 2.25\n2 0 -3\n0 1 1.5e1\n1 1 -0.125\n2 1 7\n";
  const std::size_t count = 6;
  const Filled whole = fill_file(text, count, options(1 << 20, 1));
  ASSERT_EQ(whole.grid_stored, count);
  for (const char *kind : {"gzip", "zstd", "xz"}) {
    const std::string data = compressed(kind, text);
    // From the sixth byte on, where every kind is known by its first bytes.
    for (std::size_t cut = 6; cut < data.size(); ++cut) {
      for (bool pipe : {false, true}) {
        std::string damage;
        Filled got = fill_file(data.substr(0, cut), count, options(1 << 20, 1), pipe, &damage);
        const std::string what = std::string(kind) + " cut at " + std::to_string(cut);
        for (std::size_t k = 0; k < got.grid_stored; ++k)
          EXPECT_EQ(std::memcmp(&got.grid[k], &whole.grid[k], sizeof(GridNode)), 0)
              << what << ", node " << k;
        if (got.grid_stored < count) {
          EXPECT_FALSE(got.grid_result.stopped_at_word)
              << what << ": \"" << got.grid_result.word << "\"";
          EXPECT_NE(damage, "") << what;
        }
      }
    }
  }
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

} // namespace
