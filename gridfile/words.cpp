#include "words.h"

#include <cstdio>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define GRIDFILE_COUNT_WITH_AVX2 1
#include <immintrin.h>
#endif

static std::string quote_until(const char *word, const char *end, bool (*stops)(char)) {
  std::string quote;
  // The limit counts bytes read, so forty escaped ones give 160 characters.
  for (const char *w = word; w != end && !stops(*w) && w - word < 40; ++w) {
    // Unsigned, since a negative char would index hex out of bounds; byte 0xe9 becomes \xe9.
    unsigned char c = static_cast<unsigned char>(*w);
    if (c >= 0x20 && c < 0x7f) {
      quote.push_back(static_cast<char>(c));
    } else {
      const char hex[] = "0123456789abcdef";
      quote += {'\\', 'x', hex[c >> 4], hex[c & 15]};
    }
  }
  return quote;
}

std::string quote_word(const char *word, const char *end) {
  return quote_until(word, end, [](char c) { return is_scan_space(c); });
}

std::string quote_line(const char *line, const char *end) {
  return quote_until(line, end, [](char c) { return c == '\n' || c == '\r'; });
}

void note_failure(ReadStop *at, std::string quote, std::uint64_t newlines, const char *word) {
  at->stopped_at_word = true;
  at->failed_at = word;
  at->word = std::move(quote);
  at->line = newlines + 1;
}

std::string word_not_a_number(const ReadStop &at) {
  return "\"" + at.word + "\" on line " + std::to_string(at.line) + " is not a number";
}

// Counts the words that start among 64 bytes whose white space is `space`, a
// bit each, after a byte that was white space where *after_space.
static inline void count_starts(std::uint64_t space, std::uint64_t *words, bool *after_space) {
  const std::uint64_t before = space << 1 | std::uint64_t{*after_space};
  *words += static_cast<std::uint64_t>(__builtin_popcountll(~space & before));
  *after_space = (space >> 63) != 0;
}

#ifdef __SSE2__
// The white space among 16 bytes, a bit each: ' ', or '\t' to '\r', which
// are those at most 4 above '\t'.
static unsigned space_bits(const char *p) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i from_tab = _mm_sub_epi8(c, _mm_set1_epi8('\t'));
  const __m128i controls = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, _mm_set1_epi8(4)), from_tab);
  const __m128i blanks = _mm_cmpeq_epi8(c, _mm_set1_epi8(' '));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(controls, blanks)));
}
#endif

#if GRIDFILE_COUNT_WITH_AVX2
// The same test on 32 bytes at once, for processors that have AVX2: the
// count then costs about a third of what copying the text from the page
// cache does, where 16 bytes a step cost as much as the copy.
__attribute__((target("avx2"))) static std::uint32_t space_bits_32(const char *p) {
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i from_tab = _mm256_sub_epi8(c, _mm256_set1_epi8('\t'));
  const __m256i controls =
      _mm256_cmpeq_epi8(_mm256_min_epu8(from_tab, _mm256_set1_epi8(4)), from_tab);
  const __m256i blanks = _mm256_cmpeq_epi8(c, _mm256_set1_epi8(' '));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(controls, blanks)));
}

__attribute__((target("avx2"))) static const char *
count_words_avx2(const char *p, const char *end, std::uint64_t *words, bool *after_space) {
  for (; end - p >= 64; p += 64)
    count_starts(std::uint64_t{space_bits_32(p)} | std::uint64_t{space_bits_32(p + 32)} << 32,
                 words, after_space);
  return p;
}
#endif

std::uint64_t count_words(const char *p, const char *end, bool narrow) {
  std::uint64_t words = 0;
  bool after_space = true; // whether the byte before p is white space
#if GRIDFILE_COUNT_WITH_AVX2
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (has_avx2 && !narrow)
    p = count_words_avx2(p, end, &words, &after_space);
#else
  (void)narrow;
#endif
#ifdef __SSE2__
  // 64 bytes a step: a word starts at each byte that is not white space
  // where the one before it is.
  for (; end - p >= 64; p += 64)
    count_starts(std::uint64_t{space_bits(p)} | std::uint64_t{space_bits(p + 16)} << 16 |
                     std::uint64_t{space_bits(p + 32)} << 32 |
                     std::uint64_t{space_bits(p + 48)} << 48,
                 &words, &after_space);
#endif
  for (; p != end; ++p) {
    const bool space = is_scan_space(*p);
    words += !space && after_space;
    after_space = space;
  }
  return words;
}
