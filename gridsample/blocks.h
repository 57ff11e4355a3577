// blocks: the points of a large text at hand answered on several cores, with
// the lines written in the order of the points, exactly as answering one
// point after another writes them.
#pragma once

#include "records.h"

// Sets up for up to `threads` threads; with one, no text is answered in
// blocks. stop_blocks ends the threads and releases what they used.
void start_blocks(unsigned threads);
void stop_blocks();

// Whether enough text is at hand in t for answering it in a block to pay;
// what the file has ready is read first, without waiting for more.
bool block_pays(TextBuffer *t);

// Answers the pairs of numbers from t's position up to the last white space
// at hand and moves t (its line count included) past them. Their lines are
// written to standard output while the next block is read, or by
// write_answered, which must come before anything else is written there. What follows a word that
// is not exactly one number is left unread, from that word on, and so is a last x whose y is not at
// hand: reading on from there, one point at a time, answers it or says what is wrong as it does for
// any text.
void answer_block(TextBuffer *t);
void write_answered();
