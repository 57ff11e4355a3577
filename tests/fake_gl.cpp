/*
 * Defines GL, GLU and GLUT functions under their real names, so that code linked with them draws
 * nothing and leaves a text log instead. Each one formats its arguments through record(), which
 * calls note_printed() before it appends the line, so calls and console output share one order.
 * The state kept between calls is the log and the last seen end of stdout. A test calls
 * clear_calls() first, runs the code, then note_printed() to catch output after the final call.
 */
#include "fake_gl.h"

#include <GL/glut.h>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

std::vector<std::string> gl_calls;

namespace {

off_t printed_before = 0; // bytes on stdout when the last call was logged

// Floats in %.9g and doubles in %.17g name their values exactly.
void record(const char *format, ...) __attribute__((format(printf, 1, 2)));
void record(const char *format, ...) {
  // A longer line would be cut at 255 characters; the longest here, four doubles of at most 24
  // characters each, stays well below.
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  note_printed();
  gl_calls.emplace_back(line);
}

const char *enum_name(GLenum e) {
  switch (e) {
  case GL_TRIANGLES:
    return "GL_TRIANGLES";
  case GL_DEPTH_TEST:
    return "GL_DEPTH_TEST";
  case GL_LEQUAL:
    return "GL_LEQUAL";
  case GL_PERSPECTIVE_CORRECTION_HINT:
    return "GL_PERSPECTIVE_CORRECTION_HINT";
  case GL_NICEST:
    return "GL_NICEST";
  case GL_PROJECTION:
    return "GL_PROJECTION";
  case GL_MODELVIEW:
    return "GL_MODELVIEW";
  default:
    // Values without a case all log alike, so a newly used constant needs its own case to be told
    // apart.
    return "?";
  }
}

} // namespace

void clear_calls() {
  gl_calls.clear();
  std::fflush(stdout);
  // Output from before the clear lies below this mark and is not counted later.
  printed_before = lseek(1, 0, SEEK_END);
}

void note_printed() {
  // lseek sees just what has left stdio's buffer.
  std::fflush(stdout);
  off_t now = lseek(1, 0, SEEK_END);
  // On a pipe or terminal lseek gives -1 and nothing is noted. A move from 40 to 62 logs "printed
  // 22 bytes"; a file that shrank logs nothing and lowers the mark.
  if (now > printed_before && printed_before >= 0)
    gl_calls.push_back("printed " + std::to_string(now - printed_before) + " bytes");
  printed_before = now;
}

extern "C" {
// Colour and depth bits together log as 0x4100.
void glClear(GLbitfield mask) { record("glClear 0x%x", mask); }
void glClearColor(GLfloat r, GLfloat g, GLfloat b, GLfloat a) {
  record("glClearColor %.9g %.9g %.9g %.9g", r, g, b, a);
}
void glClearDepth(GLclampd depth) { record("glClearDepth %.17g", depth); }
void glEnable(GLenum cap) { record("glEnable %s", enum_name(cap)); }
void glDepthFunc(GLenum func) { record("glDepthFunc %s", enum_name(func)); }
void glHint(GLenum target, GLenum mode) {
  record("glHint %s %s", enum_name(target), enum_name(mode));
}
void glViewport(GLint x, GLint y, GLsizei w, GLsizei h) {
  record("glViewport %d %d %d %d", x, y, w, h);
}
void glMatrixMode(GLenum mode) { record("glMatrixMode %s", enum_name(mode)); }
void glLoadIdentity() { record("glLoadIdentity"); }
void glTranslatef(GLfloat x, GLfloat y, GLfloat z) {
  record("glTranslatef %.9g %.9g %.9g", x, y, z);
}
void glBegin(GLenum mode) { record("glBegin %s", enum_name(mode)); }
void glEnd() { record("glEnd"); }
void glColor3f(GLfloat r, GLfloat g, GLfloat b) { record("glColor3f %.9g %.9g %.9g", r, g, b); }
void glVertex3f(GLfloat x, GLfloat y, GLfloat z) { record("glVertex3f %.9g %.9g %.9g", x, y, z); }
// A near plane passed as 0.1f logs as 0.10000000149011612, the float's value widened to double,
// not as 0.1.
void gluPerspective(GLdouble fovy, GLdouble aspect, GLdouble near, GLdouble far) {
  record("gluPerspective %.17g %.17g %.17g %.17g", fovy, aspect, near, far);
}
void glutSwapBuffers() { record("glutSwapBuffers"); }
}
