#include "words.h"

#include <cstdio>

static std::string quote_until(const char *word, const char *end, bool (*stops)(char)) {
  std::string quote;
  for (const char *w = word; w != end && !stops(*w) && w - word < 40; ++w) {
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

std::string vformat(const char *format, va_list args) {
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

std::string formatted(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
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
