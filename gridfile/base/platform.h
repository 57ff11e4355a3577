// platform: the calls that POSIX does not have, each standing in for itself
// where the system has it and falling back where it does not (CMakeLists.txt
// finds which; those findings stay inside the library).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// fwrite and ferror without taking the stream's lock, for a stream that one
// thread writes.
std::size_t write_unlocked(const void *p, std::size_t size, std::size_t n, std::FILE *f);
bool error_unlocked(std::FILE *f);

// The name the system keeps for the running program, or null where it keeps
// none.
const char *system_program_name();

// A pipe holds 64 KB by default: its writer then waits on the reader every
// 64 KB. This asks for 1 MB, where the system has the call; nothing else.
void widen_pipe(int fd);

// The physical memory of the machine in bytes, or 0 where the system does
// not tell.
std::uint64_t physical_memory();

// The mmap flag for a mapping that reserves no swap for pages it never
// touches, or 0.
int map_no_reserve();
