// hugepages: whether and when the nodes of a grid are advised to be huge
// pages (2 MB), which makes lookups at scattered points miss the TLB less.
// The rule, and the figures it rests on, are in hugepages.cpp. And the
// nodes' pages made ready before they are filled, and given back before
// they are freed.
#pragma once

#include <cstddef>

// Whether nodes about to be filled are advised before the fill (each fault
// then takes a 2 MB page) rather than after it (the kernel gathers their
// pages into huge ones in the background).
bool huge_pages_before_fill();

// Asks for huge pages for the whole 2 MB pages inside a block of memory,
// where there are at least two. Nothing where the system has no such call.
void ask_for_huge_pages(void *block, std::size_t size);

// Has the pages of a block of fresh memory given to the process, writable,
// before they are first written: what the first write to each would do,
// all at once. Nothing where the system has no such call.
void make_ready_for_writing(void *block, std::size_t size);

// Gives the system back the whole pages inside a large block of memory that
// is about to be freed, on several cores: the pages are then read as zero.
// Nothing for a small block, on one core, or where the system has no such
// call; the block is freed as before either way.
void give_back_pages(void *block, std::size_t size);
