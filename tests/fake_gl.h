// A recording stand-in for the GL, GLU and GLUT entry points the viewer calls:
// each call appends one line, its name and its arguments, to gl_calls.
#pragma once

#include <string>
#include <vector>

//
// Output on stdout is noted in the log where it falls: a line "printed N
// bytes" before the first call after it, when stdout is a file (as under
// gtest's capture). note_printed() notes what came after the last call.
extern std::vector<std::string> gl_calls;
void clear_calls();
void note_printed();
