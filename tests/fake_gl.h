// A recording stand-in for the GL, GLU and GLUT entry points the viewer calls:
// each call appends one line, its name and its arguments, to gl_calls.
#pragma once

#include <string>
#include <vector>

extern std::vector<std::string> gl_calls;
