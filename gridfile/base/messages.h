// messages: printf into a string, for the lines every part of the system
// says of what it read and found.
#pragma once

#include <cstdarg>
#include <string>

std::string vformat(const char *format, va_list args);
std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
