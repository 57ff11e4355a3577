// words: reading a run of text word by word into numbers, as fscanf reads
// them one after another, and where the reading stands.
#pragma once

#include "numscan.h"

#include <cstdarg>
#include <cstdint>
#include <string>

inline const char *scan(const char *p, const char *end, double *v) {
  return scan_double(p, end, v);
}
inline const char *scan(const char *p, const char *end, float *v) { return scan_float(p, end, v); }
inline bool scan(ScanText *t, double *v) { return scan_double(t, v); }
inline bool scan(ScanText *t, float *v) { return scan_float(t, v); }

// Where the reading stands: the next value's index among all the numbers of
// the records, how many are wanted, and the word that stopped it, if any.
struct Progress {
  std::uint64_t values = 0, limit = 0;
  bool failed = false;
  std::string word;
  std::uint64_t line = 0;
};

// A word as the warnings quote it: its first 40 characters at most, up to
// white space or end, with every byte that is not printable ASCII written as
// \xHH, so that no text from a file reaches the terminal as control codes.
std::string quote_word(const char *word, const char *end);
// The same for a line: up to its line break.
std::string quote_line(const char *line, const char *end);
// printf into a string, for the lines that say what was read.
std::string vformat(const char *format, va_list args);
std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Notes that the reading stopped at a word after `newlines` line breaks.
void note_failure(Progress *at, std::string quote, std::uint64_t newlines);

// The words of [p, end), which starts and ends at white space or the ends of
// the text, up to `most` numbers, each handed to put. Stops at the first word
// in which a number cannot be read, noting it in failed_word. Where `most`
// were read before the end, `rest` is where the reading got, and `inside` the
// start of the word it got to if that is part way into a word; such a rest is
// read on by passing both back.
struct WordsRead {
  std::uint64_t values = 0, newlines = 0;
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
    }
    do {
      Real v;
      const char *after = scan(p, end, &v);
      if (after == nullptr) {
        r.failed_word = word;
        return r;
      }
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
