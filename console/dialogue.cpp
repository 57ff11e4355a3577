#include "console.h"

#include "numscan.h"
#include "platform.h"
#include "words.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

static std::string noted_name;

void note_program_name(const char *argv0) {
  const char *slash = std::strrchr(argv0, '/');
  noted_name = slash != nullptr ? slash + 1 : argv0;
}

const char *program_name() {
  if (const char *name = system_program_name(); name != nullptr)
    return name;
  return noted_name.empty() ? "gridfile" : noted_name.c_str();
}

void say_line(const char *name, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string what = vformat(format, args);
  va_end(args);
  if (name != nullptr)
    std::fprintf(stderr, "%s: %s: %s\n", program_name(), name, what.c_str());
  else
    std::fprintf(stderr, "%s: %s\n", program_name(), what.c_str());
}

// Reads one word from standard input as "%s" does (white space before it
// skipped, the character that ends it left unread), but no more than most
// characters of it. Returns false when input ends before a word starts.
static bool read_word(std::string *word, std::size_t most) {
  int c;
  do
    c = std::getchar();
  while (c != EOF && is_scan_space(c));
  if (c == EOF)
    return false;
  while (c != EOF && !is_scan_space(c)) {
    word->push_back(static_cast<char>(c));
    if (word->size() == most)
      return true;
    c = std::getchar();
  }
  if (c != EOF)
    std::ungetc(c, stdin);
  return true;
}

FILE *open_data_file(const char *default_name, std::string *tried) {
  std::printf("For load from file data.txt input 0 or input filename\n");
  std::string s;
  // Standard output carries the dialogue's own lines only; why there is no
  // name to try goes to standard error.
  if (!read_word(&s, PATH_MAX)) {
    say_line(nullptr, "no file name given");
    return nullptr;
  }
  if (s.size() == PATH_MAX) { // PATH_MAX counts the terminating null
    say_line(nullptr, "file name too long, more than %d characters", PATH_MAX - 1);
    return nullptr;
  }
  *tried = s[0] == '0' ? std::string(default_name) : s;
  FILE *f = std::fopen(tried->c_str(), "r");
  if (f == nullptr) {
    std::printf("%s file don't exist\n", tried->c_str());
    return nullptr;
  }
  std::printf("file open\n");
  return f;
}

void warn_if_arguments(int argc, char **argv, const char *default_name) {
  if (argc < 2)
    return;
  std::string words;
  for (int i = 1; i < argc; ++i)
    words += std::string(i > 1 ? " '" : "'") + argv[i] + "'";
  say_line(nullptr, "%s ignored: the data file is chosen at the prompt, 0 for %s or its name",
           words.c_str(), default_name);
}
