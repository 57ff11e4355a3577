// words: reading a run of text word by word into numbers, as fscanf reads
// them one after another, and where the reading stands.
#pragma once

#include "messages.h"
#include "numscan.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

inline const char *scan(const char *p, const char *end, double *v) {
  return scan_double(p, end, v);
}
inline const char *scan(const char *p, const char *end, float *v) { return scan_float(p, end, v); }
inline bool scan(ScanText *t, double *v) { return scan_double(t, v); }
inline bool scan(ScanText *t, float *v) { return scan_float(t, v); }

// Where a reading of numbers stands and, once it has stopped, why: the
// word that stopped it, or a failed read, or else the end of the text or of
// what was wanted.
struct ReadStop {
  std::uint64_t numbers = 0;    // numbers read, those of a last incomplete record included
  std::uint64_t limit = 0;      // numbers wanted, where only so many are
  std::size_t stored = 0;       // complete records stored, where records are read
  bool stopped_at_word = false; // a word held no number where one was due
  std::string word;             // that word, cut to its first 40 characters
  std::uint64_t line = 0;       // its line, counting from 1
  // Where the last number wanted ends, once all `limit` are read: a pointer
  // into the text at hand as parsing finds it, an offset in the whole text
  // once the reader has made it one.
  const char *wanted_end = nullptr;
  std::uint64_t wanted_end_offset = 0;
  // Where the word that held no number starts, the same two ways.
  const char *failed_at = nullptr;
  std::uint64_t failed_offset = 0;
};

// A word as the warnings quote it: its first 40 characters at most, up to
// white space or end, with every byte that is not printable ASCII written as
// \xHH, so that no text from a file reaches the terminal as control codes.
std::string quote_word(const char *word, const char *end);
// The same for a line: up to its line break.
std::string quote_line(const char *line, const char *end);
// Notes that the reading stopped at a word after `newlines` line breaks.
void note_failure(ReadStop *at, std::string quote, std::uint64_t newlines, const char *word);
// The word it stopped at, as every message says it: "\"W\" on line N is
// not a number".
std::string word_not_a_number(const ReadStop &at);

// Cuts [p, end) into `count` pieces of about equal size, each but the last
// ending at white space (a long word is passed over once), and hands each
// to piece(i, begin, end, room): room is the values it can hold at one a
// bytes_a_number bytes of its text (two: every number, with the blank after
// it; four: every number but the shortest).
template <typename Piece>
void cut_into_pieces(const char *p, const char *end, unsigned count, std::size_t bytes_a_number,
                     Piece piece) {
  const std::size_t size = static_cast<std::size_t>(end - p);
  const char *cut = p;
  for (unsigned i = 0; i < count; ++i) {
    const char *begin = cut;
    cut = i + 1 == count ? end : skip_word(std::max(cut, p + size / count * (i + 1)), end);
    piece(i, begin, cut, static_cast<std::size_t>(cut - begin) / bytes_a_number + 1);
  }
}

// The words in [p, end): the runs of characters that are not white space,
// the first counted as one where p is inside a word. With the widest vectors
// the processor has, or with 16 bytes at a time where `narrow`.
std::uint64_t count_words(const char *p, const char *end, bool narrow = false);

// The words of [p, end), which starts and ends at white space or the ends of
// the text, up to `most` numbers, each handed to put. Stops at the first word
// in which a number cannot be read, noting it in failed_word. Where `most`
// were read before the end, `rest` is where the reading got, and `inside` the
// start of the word it got to if that is part way into a word; such a rest is
// read on by passing both back. put may take the words begun so far in this
// call as well as the value.
struct WordsRead {
  std::uint64_t values = 0, newlines = 0, words = 0;
  const char *failed_word = nullptr;
  const char *rest = nullptr, *inside = nullptr;
};

template <typename Real, typename Put>
WordsRead parse_words(const char *p, const char *end, std::uint64_t most, Put put,
                      const char *inside = nullptr) {
  WordsRead r;
  while (r.values < most) {
    const char *word = inside;
    inside = nullptr;
    if (word == nullptr) {
      while (p != end && is_scan_space(*p)) {
        r.newlines += *p == '\n';
        ++p;
      }
      if (p == end)
        return r;
      word = p;
      ++r.words;
    }
    do {
      Real v;
      const char *after = scan(p, end, &v);
      if (after == nullptr) {
        r.failed_word = word;
        return r;
      }
      if constexpr (std::is_invocable_v<Put, Real, std::uint64_t>)
        put(v, r.words);
      else
        put(v);
      ++r.values;
      p = after;
    } while (r.values < most && p != end && !is_scan_space(*p));
    if (r.values == most && p != end && !is_scan_space(*p))
      r.inside = word;
  }
  r.rest = p;
  return r;
}
