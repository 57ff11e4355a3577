// Compressed grid files: the sources of gzip, zstd and xz data give the text
// the data holds, or a beginning of it and the damage, however they are cut.
#include "compress.h"
#include "fill_support.h"
#include "source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <lzma.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// What a source gives of a file's bytes, read in pieces of odd sizes to its
// end, and what it found wrong.
struct Decoded {
  std::string text, damage;
  bool corrupt = false, cut = false;
};

Decoded decode_all(const std::string &file, bool through_pipe) {
  const int fd = text_fd(file, through_pipe);
  ByteSource source;
  EXPECT_TRUE(open_source(&source, fd));
  Decoded d;
  char piece[7919];
  for (std::size_t n, ask = 1; (n = source_read(&source, piece, ask)) > 0; ask = ask * 3 % 7919)
    d.text.append(piece, n);
  d.damage = source.damage.what;
  d.corrupt = source.damage.corrupt;
  d.cut = source.damage.cut;
  close_source(&source);
  close(fd);
  return d;
}

// The same read as one decoder reads it: through a pipe, on one core.
Decoded one_decoder(const std::string &file) {
  Decoded d;
  on_one_core([&] { d = decode_all(file, true); });
  return d;
}

// What a file and a pipe give against what one decoder gives, as `what`.
void expect_as_one_decoder(const std::string &data, const std::string &what) {
  const Decoded one = one_decoder(data);
  for (bool pipe : {false, true}) {
    const Decoded got = decode_all(data, pipe);
    const std::string where = what + (pipe ? ", through a pipe" : ", from a file");
    EXPECT_TRUE(got.text == one.text)
        << where << ": " << got.text.size() << " bytes against " << one.text.size();
    EXPECT_EQ(got.damage, one.damage) << where;
    EXPECT_EQ(got.corrupt, one.corrupt) << where;
    EXPECT_EQ(got.cut, one.cut) << where;
  }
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
  enum Gives { whole, beginning, anything, nothing };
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
      {"an empty stream", [](auto &k, auto &) { return compressed(k, ""); }, nothing, nullptr,
       false},
  };
  for (const char *kind : {"gzip", "zstd", "xz"}) {
    for (const Case &c : cases) {
      const bool empty = c.gives == nothing;
      const std::string data = c.data(kind, text), want = empty ? "" : text;
      const std::string what = std::string(kind) + ", " + c.what;
      for (bool pipe : {false, true}) {
        Decoded d = decode_all(data, pipe);
        if (c.gives == whole || empty) {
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

// A grid of count nodes whose text repeats, so that units large enough to
// be decoded apart compress to a few hundred bytes.
std::string repeating_grid(std::size_t count) {
  std::string text = std::to_string(count) + " 1\n";
  for (std::size_t k = 0; k < count; ++k)
    text += "12.5 -3.25 7\n";
  return text;
}

// data cut at every offset, read from a file and through a pipe (decoded
// ahead where the cores allow) against one decoder (a pipe on one core): the
// same nodes, those of the whole text, never a number cut short, and an
// early end named as one decoder names it; but where the data ends whole
// (at whole_ends, before a unit that ends inside a number) or in the first
// bytes of a unit, garbage after whole ones, the text may end cut, as the
// data says.
void expect_cut_everywhere(const std::string &data, const std::string &text, std::size_t count,
                           const std::vector<std::size_t> &whole_ends, const std::string &name) {
  const Filled whole = fill_file(text, count, options(1 << 20, 1));
  ASSERT_EQ(whole.grid_stored, count);
  for (std::size_t cut = 6; cut <= data.size(); ++cut) {
    const std::string part = data.substr(0, cut);
    std::string one_damage;
    Filled one;
    on_one_core([&] { one = fill_file(part, count, options(1 << 20, 1), true, &one_damage); });
    for (bool pipe : {false, true}) {
      std::string damage;
      const Filled got = fill_file(part, count, options(1 << 20, 1), pipe, &damage);
      const std::string what =
          name + " cut at " + std::to_string(cut) + (pipe ? ", through a pipe" : ", from a file");
      EXPECT_EQ(got.grid_stored, one.grid_stored) << what;
      for (std::size_t k = 0; k < got.grid_stored; ++k)
        EXPECT_EQ(std::memcmp(&got.grid[k], &whole.grid[k], sizeof(GridNode)), 0)
            << what << ", node " << k;
      // Once every record is read, whether the damage after them is found
      // yet hangs on how far the reading ran (the loader reads on to find it,
      // which fill_file does not).
      const bool whole_data =
          std::find(whole_ends.begin(), whole_ends.end(), cut) != whole_ends.end();
      if (got.grid_stored < count && !whole_data) {
        EXPECT_EQ(damage, one_damage) << what;
        if (damage.find("garbage after") == std::string::npos) {
          EXPECT_FALSE(got.grid_result.stopped_at_word)
              << what << ": \"" << got.grid_result.word << "\"";
        }
        EXPECT_NE(damage, "") << what;
      }
    }
  }
}

// zstd frames, decoded several at once where the cores allow, cut at every
// offset, as pzstd writes them and as zstd's own put one after another.
// Before a frame, and for pzstd's before the skippable frame ahead of it,
// the data may end whole.
TEST(Compressed, ZstdFramesCutAtEveryOffset) {
  const std::string text = repeating_grid(40000);
  for (bool like_pzstd : {false, true}) {
    const std::string data = zstd_frames(text, 150001, like_pzstd);
    std::vector<std::size_t> whole_ends = {data.size()};
    for (std::size_t at = 1; (at = data.find("\x28\xb5\x2f\xfd", at)) != std::string::npos; ++at)
      whole_ends.insert(whole_ends.end(), {at, like_pzstd ? at - 12 : at});
    expect_cut_everywhere(data, text, 40000, whole_ends, like_pzstd ? "pzstd" : "zstd frames");
  }
}

// The zstd frame at `at` with the text size its header states halved, where
// it states one.
std::string content_size_halved(std::string data, std::size_t at) {
  const unsigned char descriptor = static_cast<unsigned char>(data[at + 4]);
  const bool single_segment = (descriptor >> 5 & 1) != 0;
  const std::size_t dictionary_bytes[] = {0, 1, 2, 4};
  const std::size_t size_bytes[] = {single_segment ? 1u : 0u, 2, 4, 8};
  const std::size_t from = at + 5 + (single_segment ? 0 : 1) + dictionary_bytes[descriptor & 3],
                    bytes = size_bytes[descriptor >> 6];
  std::uint64_t size = 0;
  for (std::size_t k = bytes; k-- > 0;)
    size = size << 8 | static_cast<unsigned char>(data[from + k]);
  size = (bytes == 2 ? size + 256 : size) / 2 - (bytes == 2 ? 256 : 0);
  for (std::size_t k = 0; k < bytes; ++k)
    data[from + k] = static_cast<char>(size >> (8 * k) & 0xff);
  return data;
}

// Damaged zstd frames of a file or a pipe give what one decoder gives: the
// same text and the same damage, whichever frame it is in and whether a
// frame's text was given before it was found; and the whole text where
// nothing is wrong.
TEST(Compressed, ZstdFramesAsOneDecoderReadsThem) {
  const std::string text = grid_text(80000); // about 2 MB: 8 frames of 256 KB
  for (bool like_pzstd : {false, true}) {
    const std::string whole = zstd_frames(text, 256 * 1024, like_pzstd);
    // Where each frame starts: after its skippable frame, if any.
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; (at = whole.find("\x28\xb5\x2f\xfd", at)) != std::string::npos; ++at)
      starts.push_back(at);
    ASSERT_GE(starts.size(), 8u);
    starts.push_back(whole.size());
    std::vector<std::pair<std::string, std::string>> variants = {
        {"whole", whole}, {"garbage after it", whole + "1 2 3\n"}};
    // A frame after a larger one, stating half its text: what is given of it
    // before that is found must not hang on the frame before.
    if (!like_pzstd)
      variants.push_back(
          {"a frame after a larger one, its text's size halved",
           compressed("zstd", text.substr(0, 600000)) +
               content_size_halved(compressed("zstd", text.substr(600000, 420000)), 0)});
    for (std::size_t m : {std::size_t{0}, std::size_t{1}, std::size_t{5}, starts.size() - 2}) {
      const std::size_t at = starts[m],
                        end = starts[m + 1] - (like_pzstd && m + 2 < starts.size() ? 12 : 0);
      const std::string name = "frame " + std::to_string(m);
      variants.push_back({name + ", its data", flipped(whole, (at + end) / 2, 0x5a)});
      variants.push_back({name + ", its checksum", flipped(whole, end - 2, 0x01)});
      variants.push_back({name + ", its header", flipped(whole, at + 4, 0x20)});
      variants.push_back({name + ", its first block's size", flipped(whole, at + 8, 0x08)});
      variants.push_back(
          {name + ", garbage before it", whole.substr(0, at) + "x" + whole.substr(at)});
      std::string skippable;
      for (int k = 0; k < 70; ++k)
        skippable += std::string("\x50\x2a\x4d\x18\x01\x00\x00\x00\x00", 9);
      variants.push_back({name + ", 70 skippable frames before it",
                          whole.substr(0, at) + skippable + whole.substr(at)});
      for (std::size_t cut : {at + 1, at + 7, (at + end) / 2, end - 1})
        variants.push_back({name + ", cut at " + std::to_string(cut), whole.substr(0, cut)});
    }
    for (const auto &[what, data] : variants)
      expect_as_one_decoder(data, (like_pzstd ? "pzstd, " : "zstd, ") + what);
    EXPECT_TRUE(decode_all(whole, true).text == text);
  }
}

// A frame found damaged only once some of its text was given, as a large
// frame is, read on after by one decoder: its text is given once.
TEST(Compressed, ZstdFrameDamagedLateGivesItsTextOnce) {
  const std::string text = grid_text(300000); // about 8 MB: frames of 4 MB
  const std::string whole = zstd_frames(text, 4 << 20, false);
  const std::size_t second = whole.find("\x28\xb5\x2f\xfd", 1);
  ASSERT_NE(second, std::string::npos);
  for (std::size_t at : {second - 100, whole.size() - 100}) {
    const std::string data = flipped(whole, at, 0x5a);
    expect_as_one_decoder(data, "flipped at " + std::to_string(at));
    EXPECT_NE(decode_all(data, true).damage, "") << "flipped at " << at;
  }
}

// The blocks of an xz stream, decoded several at once where the cores allow,
// cut at every offset.
TEST(Compressed, XzBlocksCutAtEveryOffset) {
  const std::string text = repeating_grid(40000);
  const std::string data = xz_blocks(text, 150001);
  expect_cut_everywhere(data, text, 40000, {data.size()}, "xz blocks");
}

// Damaged xz blocks of a file or a pipe give what one decoder gives (a file's
// reads the stream again from its start where a block fails): the same text
// and damage, wherever the damage is (a block's data or check, the index,
// the footer), cut anywhere, with stream padding, garbage or a second
// stream after it; and the whole text where nothing is wrong.
TEST(Compressed, XzBlocksAsOneDecoderReadsThem) {
  const std::string text = grid_text(160000); // about 4 MB: blocks of 1 MB
  const std::string whole = xz_blocks(text, 1 << 20);
  const std::size_t size = whole.size();
  std::vector<std::pair<std::string, std::string>> variants = {
      {"whole", whole},
      {"stream padding after it", whole + std::string(4, '\0')},
      {"more than 64 KB of stream padding after it", whole + std::string(65540, '\0')},
      {"garbage after it", whole + "1 2 3\n"},
      {"a second stream after it", whole + compressed("xz", "9 9 9\n")},
      {"its index", flipped(whole, size - 20, 0x01)},
      {"its footer", flipped(whole, size - 6, 0x01)},
      {"its header", flipped(whole, 8, 0x01)}};
  for (std::size_t part : {1, 3, 5, 7, 9}) {
    const std::size_t at = size * part / 10;
    variants.push_back({"its data at " + std::to_string(at), flipped(whole, at, 0x5a)});
    variants.push_back({"cut at " + std::to_string(at), whole.substr(0, at)});
  }
  for (const auto &[what, data] : variants) {
    expect_as_one_decoder(data, what);
    if (what == "whole" || what.find("stream padding") != std::string::npos) {
      const Decoded file = decode_all(data, false);
      EXPECT_TRUE(file.text == text && file.damage.empty()) << what;
    }
  }
}

// xz data whose first block asks for a dictionary of (2 | code & 1) << (code
// / 2 + 11) bytes, which decodes as it did where that is no smaller.
std::string with_xz_dictionary(std::string data, unsigned char code) {
  unsigned char *h = reinterpret_cast<unsigned char *>(&data[12]);
  const std::size_t size = (h[0] + 1u) * 4;
  std::size_t at = 2;
  for (unsigned sizes : {0x40u, 0x80u})
    if (h[1] & sizes)
      while (h[at++] & 0x80) {
      }
  // The first filter: its id (LZMA2), its properties' size, its dictionary.
  EXPECT_EQ(h[at], 0x21);
  h[at + 2] = code;
  const std::uint32_t crc = lzma_crc32(h, size - 4, 0);
  for (int k = 0; k < 4; ++k)
    h[size - 4 + k] = static_cast<unsigned char>(crc >> 8 * k);
  return data;
}

// A dictionary larger than one decoder may take is refused with its size,
// however many cores there are, whether the data comes from a file or a
// pipe; one of 64 MiB is not.
TEST(Compressed, XzDictionaryBeyondTheLimitRefused) {
  const std::string text = grid_text(160000);
  const std::string blocks = xz_blocks(text, 1 << 20);
  const std::string large = with_xz_dictionary(blocks, 30), most = with_xz_dictionary(blocks, 28);
  EXPECT_EQ(one_decoder(large).damage,
            "xz data needs 129 MiB of memory to decompress, more than the 65 MiB allowed");
  expect_as_one_decoder(large, "a dictionary of 128 MiB");
  EXPECT_TRUE(one_decoder(most).text == text);
  expect_as_one_decoder(most, "a dictionary of 64 MiB");
}

// BGZF members, decoded several at once where the cores allow, give from a
// file and through a pipe what one decoder gives: the whole text, or the
// same beginning of it and the same damage.
TEST(Compressed, BgzfAsOneDecoderReadsThem) {
  const std::string text = grid_text(40000); // about 1.2 MB: 19 members
  const std::string whole = bgzf(text);
  std::vector<std::string> variants = {whole, whole + "x", whole.substr(0, whole.size() / 2)};
  for (std::size_t at : {whole.size() / 3, whole.size() - 40})
    variants.push_back(flipped(whole, at, 0x21));
  for (std::size_t k = 0; k < variants.size(); ++k) {
    expect_as_one_decoder(variants[k], "variant " + std::to_string(k));
    const Decoded file = decode_all(variants[k], false);
    if (k == 0)
      EXPECT_TRUE(file.text == text && file.damage.empty());
    else
      EXPECT_TRUE(file.text.size() <= text.size() + 1 && !file.damage.empty()) << "variant " << k;
  }
}

} // namespace
