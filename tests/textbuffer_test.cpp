// The text buffer's read-ahead, driven as the readers drive it: the whole
// words at hand are taken, what follows is read into the other buffer
// meanwhile (in chunks by any thread, or in order, or on a reading thread of
// its own), and that buffer's text becomes the text at hand. However the
// text is cut into buffers, chunks and reads, the words come whole and in
// order, and the text ends where it ends.
#include "compress.h"
#include "source.h"
#include "textbuffer.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::vector<std::string> words_of(const char *p, const char *end) {
  std::vector<std::string> words;
  while (p != end) {
    while (p != end && is_scan_space(*p))
      ++p;
    const char *w = p;
    while (p != end && !is_scan_space(*p))
      ++p;
    if (p != w)
      words.emplace_back(w, p);
  }
  return words;
}

enum class From { file, pipe, slow_pipe, split_pipe };

// A descriptor to read bytes from: an unnamed file, or a pipe that a thread
// fills, all at once, a few bytes at a time with pauses, or the first
// split_at bytes and, after a pause, the rest.
int source_fd(From from, const std::string &bytes, std::size_t split_at = 0) {
  if (from == From::file) {
    int fd = memfd_create("textbuffer-test", 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    lseek(fd, 0, SEEK_SET);
    return fd;
  }
  std::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  std::thread([bytes, fd = ends[1], slow = from == From::slow_pipe, split_at] {
    for (std::size_t done = 0, k = 0; done < bytes.size(); ++k) {
      std::size_t piece = slow ? 1 + k % 7 : bytes.size() - done;
      if (split_at > 0 && done == 0)
        piece = split_at;
      ssize_t n = write(fd, bytes.data() + done, std::min(piece, bytes.size() - done));
      if (n <= 0)
        break;
      done += static_cast<std::size_t>(n);
      if (slow || split_at > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(slow ? 100 : 2000));
    }
    close(fd);
  }).detach();
  return ends[0];
}

struct Read {
  std::vector<std::string> words;
  bool ended = false;
  int error = 0;
  std::string damage;
};

// The words of the source's text, read as the readers read a text split
// across threads; the chunks are read last first, as any thread may take
// any. A reading that gives more than `most` words has gone wrong, and
// stops there.
Read read_ahead(int fd, std::size_t capacity, bool on_thread, bool commas, std::size_t most) {
  Read r;
  ByteSource source;
  EXPECT_TRUE(open_source(&source, fd));
  TextBuffer t;
  EXPECT_TRUE(open_text(&t, std::move(source), capacity));
  t.read_on_thread = on_thread;
  t.commas_separate = commas;
  for (;;) {
    const char *safe = text_whole_words_end(&t, capacity);
    if (safe == t.text.p) {
      if (text_ended(&t))
        break;
      EXPECT_LT(static_cast<std::size_t>(t.text.end - t.text.p), capacity) << "a word fills it";
      text_refill(&t);
      continue;
    }
    for (std::string &w : words_of(t.text.p, safe))
      r.words.push_back(std::move(w));
    if (r.words.size() > most) {
      ADD_FAILURE() << "more words than the text holds";
      break;
    }
    if (!text_begin_read_ahead(&t, safe, false)) {
      t.text.p = safe;
      continue;
    }
    for (unsigned i = text_read_ahead_jobs(&t); i-- > 0;)
      text_read_ahead_job(&t, i);
    text_read_ahead_in_order(&t);
    text_finish_read_ahead(&t);
  }
  r.ended = text_ended(&t);
  const TextSourceState state = text_source_state(&t);
  r.error = state.error;
  r.damage = state.damage.what;
  close_text(&t);
  close(fd);
  return r;
}

TEST(TextBuffer, ReadAheadGivesWholeWordsInOrder) {
  // Numbers of one to thirty characters, separated by blanks, line breaks
  // and, where commas separate, commas and semicolons.
  std::string text, with_commas;
  for (int k = 0; k < 400; ++k) {
    std::string word = std::to_string(k * 7919 % 1000) + std::string(k % 29, '5');
    const char *gap = k % 5 == 0 ? "\n" : k % 3 == 0 ? "  " : " ";
    text += word + gap;
    with_commas += word + (k % 4 == 1 ? "," : k % 4 == 2 ? ";" : gap);
  }
  const std::vector<std::string> words = words_of(text.data(), text.data() + text.size());
  const std::string gzip = compressed("gzip", text);
  struct Case {
    const char *what;
    From from;
    const std::string *bytes;
    bool on_thread, commas;
  } cases[] = {
      {"a file, in chunks", From::file, &text, false, false},
      {"a file with commas, in chunks", From::file, &with_commas, false, true},
      {"a pipe, in order", From::pipe, &text, false, false},
      {"a pipe, on a reading thread", From::pipe, &text, true, false},
      {"a pipe with commas, on a reading thread", From::pipe, &with_commas, true, true},
      {"a slow pipe, on a reading thread", From::slow_pipe, &text, true, false},
      {"gzip data in a file, on a reading thread", From::file, &gzip, true, false},
      {"gzip data through a slow pipe, on a reading thread", From::slow_pipe, &gzip, true, false},
  };
  for (const Case &c : cases)
    for (std::size_t capacity : {40, 41, 57, 64, 100, 333, 1000, 4096, 100000}) {
      // Slow pipes take long: a few sizes are enough to cut their reads anywhere.
      if (c.from == From::slow_pipe && capacity != 41 && capacity != 4096)
        continue;
      Read r =
          read_ahead(source_fd(c.from, *c.bytes), capacity, c.on_thread, c.commas, words.size());
      EXPECT_EQ(r.words, words) << c.what << ", buffer " << capacity;
      EXPECT_TRUE(r.ended) << c.what << ", buffer " << capacity;
      EXPECT_EQ(r.error, 0) << c.what << ", buffer " << capacity;
      EXPECT_EQ(r.damage, "") << c.what << ", buffer " << capacity;
    }
}

// A gzip member's optional header fields, however they fall across reads:
// split at every offset through a pipe, read in order and on a reading
// thread, and as a file whose name runs over several input buffers.
TEST(TextBuffer, CompressedGzipHeaderFieldsAnywhereInTheReads) {
  std::string text;
  for (int k = 0; k < 300; ++k)
    text += std::to_string(k) + " ";
  const std::vector<std::string> words = words_of(text.data(), text.data() + text.size());
  const std::string member =
      gzip_with_fields(text, std::string("BC\x02\x00xy", 6), "grid.txt", "a comment");
  const std::size_t header = 10 + 2 + 6 + 9 + 10 + 2;
  for (std::size_t at = 1; at <= header + 1; ++at)
    for (bool on_thread : {false, true}) {
      Read r = read_ahead(source_fd(From::split_pipe, member + member, at), 1000, on_thread, false,
                          2 * words.size());
      EXPECT_EQ(r.words.size(), 2 * words.size()) << "split at " << at << ", thread " << on_thread;
      EXPECT_EQ(r.damage, "") << "split at " << at << ", thread " << on_thread;
    }
  const std::string long_fields =
      gzip_with_fields(text, std::string(3000, 'e'), std::string(2500000, 'n'), "c");
  for (bool on_thread : {false, true}) {
    Read r = read_ahead(source_fd(From::file, long_fields + long_fields), 4096, on_thread, false,
                        2 * words.size());
    EXPECT_EQ(r.words.size(), 2 * words.size()) << "thread " << on_thread;
    EXPECT_EQ(r.damage, "") << "thread " << on_thread;
  }
  // A header whose own check is wrong, and one cut inside its name.
  std::string bad = member;
  bad[header - 2] ^= 1;
  EXPECT_EQ(read_ahead(source_fd(From::file, bad), 4096, false, false, words.size()).damage,
            "gzip data corrupt: its header's checksum does not match");
  EXPECT_EQ(read_ahead(source_fd(From::file, member.substr(0, 20)), 4096, false, false, 1).damage,
            "gzip data cut short");
}

// Compressed data cut short, read on a reading thread: the words before the
// cut come whole, the word the cut ends in is dropped, and the damage comes
// with the end.
TEST(TextBuffer, DamageReachesTheReaderFromTheReadingThread) {
  std::string text;
  for (int k = 0; k < 20000; ++k)
    text += std::to_string(k * 104729 % 100000) + (k % 8 == 7 ? "\n" : " ");
  const std::vector<std::string> words = words_of(text.data(), text.data() + text.size());
  const std::string gzip = compressed("gzip", text);
  for (std::size_t cut : {gzip.size() / 3, gzip.size() - 9}) {
    Read r =
        read_ahead(source_fd(From::pipe, gzip.substr(0, cut)), 4096, true, false, words.size());
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.damage, "gzip data cut short") << cut;
    ASSERT_LE(r.words.size(), words.size()) << cut;
    EXPECT_GT(r.words.size(), 0u) << cut;
    for (std::size_t i = 0; i < r.words.size(); ++i)
      ASSERT_EQ(r.words[i], words[i]) << "word " << i << ", cut at " << cut;
  }
}

// A file that ends while its chunks are read: the text is what it holds when
// they are read, and ends there.
TEST(TextBuffer, FileEndingWhileItsChunksAreRead) {
  std::string text;
  for (int k = 0; k < 3000; ++k)
    text += std::to_string(k) + " ";
  for (std::size_t end : {std::size_t{1024}, std::size_t{1500}, std::size_t{1501}, text.size()}) {
    int fd = source_fd(From::file, text);
    TextBuffer t;
    ASSERT_TRUE(open_text(&t, fd, 1024));
    ASSERT_TRUE(text_refill(&t));
    const char *safe = text_whole_words_end(&t, 1024);
    ASSERT_TRUE(text_begin_read_ahead(&t, safe, false));
    ASSERT_GT(text_read_ahead_jobs(&t), 1u);
    const std::string kept(safe, t.text.end);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(end)), 0);
    for (unsigned i = 0; i < text_read_ahead_jobs(&t); ++i)
      text_read_ahead_job(&t, i);
    text_finish_read_ahead(&t);
    // The kept word, then what the chunks were planned for, as far as the
    // file went.
    const std::size_t from = 1024 - kept.size(), planned = 1024 + from;
    const std::string want = text.substr(from, std::min(end, planned) - from);
    EXPECT_EQ(std::string(t.text.p, t.text.end), want) << end;
    EXPECT_EQ(text_ended(&t), end < planned) << end;
    EXPECT_EQ(text_source_state(&t).error, 0);
    close_text(&t);
    close(fd);
  }
}

} // namespace
