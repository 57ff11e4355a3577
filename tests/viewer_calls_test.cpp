/*
 * Runs the viewer's callbacks and compares the GL calls they make, in order and as text, with
 * lists written out in full. record_calls empties the call log, runs one callback and returns the
 * log together with the captured output. The Frame fixture owns the grid and hands the viewer a
 * pointer to it, which display reads when a frame is drawn. The tests of shade, init_gl, reshape
 * and keyboard need no grid, so they stand outside the fixture.
 */
#include "fake_gl.h"
#include "support.h"
#include "viewer.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using Calls = std::vector<std::string>;

// Runs a callback, returning the GL calls it made and what it printed.
template <typename F> Calls record_calls(F callback, std::string *printed) {
  testing::internal::CaptureStdout();
  clear_calls();
  callback();
  // Logs output that no GL call follows: keyboard makes no GL call, yet its log holds "printed 8
  // bytes". When nothing was printed, as with reshape, the log gains no entry. It has to run
  // before the capture ends on the next statement.
  note_printed();
  *printed = testing::internal::GetCapturedStdout();
  return gl_calls;
}

// The surfaces the frames draw: two on the same nodes, shown by the viewer.
class Frame : public testing::Test {
protected:
  // Both za and zb must hold nx * ny heights, row by row: za's size alone sets the length of both
  // arrays, while the loop writes nx * ny nodes.
  void set_surfaces(int nx, int ny, const std::vector<float> &za, const std::vector<float> &zb) {
    free_loaded_grid(&shown_);
    shown_.nx = nx;
    shown_.ny = ny;
    shown_.a = static_cast<SurfaceNode *>(std::calloc(za.size(), sizeof(SurfaceNode)));
    shown_.b = static_cast<SurfaceNode *>(std::calloc(za.size(), sizeof(SurfaceNode)));
    for (int k = 0; k < nx * ny; ++k) {
      // The division is between integers, so it gives the row before the cast: with nx = 3, node 4
      // is column 1, row 1, at x = 1, y = 0.5. The unequal spacings make a swap of x and y show.
      float x = static_cast<float>(k % nx), y = static_cast<float>(k / nx) * 0.5f;
      shown_.a[k] = SurfaceNode(x, y, za[k]);
      shown_.b[k] = SurfaceNode(x, y, zb[k]);
    }
    show_surfaces(&shown_);
  }
  void TearDown() override {
    // The viewer keeps only a pointer, so it must let go before the nodes are freed. This also
    // drops the pointer to the loop's local grid that NoCellsNoDrawing leaves behind.
    show_surfaces(nullptr);
    free_loaded_grid(&shown_);
  }
  LoadedGrid shown_;
};

// One cell: every call of the frame, in order. The heights cover the grey
// rule: 0 white, 128 half, 256 black, beyond 256 and below 0 unclamped; the
// difference panel shows |za - zb|.
TEST_F(Frame, OneCellCallByCall) {
  // By 1 - z/256, -20 gives 1.078125, 64 gives 0.75 and 300 gives -0.171875. The differences are
  // 20, 64, 0 and 0, hence the third panel's greys 0.921875, 0.75, 1 and 1.
  set_surfaces(2, 2, {0, 128, 256, 300}, {-20, 64, 256, 300});
  std::string printed;
  Calls calls = record_calls(display, &printed);
  EXPECT_EQ(printed, "n_x   2\nn_y    2\n");
  const Calls expected = {
      "glClear 0x4100",
      "glClearColor 1 1 1 1",
      "glLoadIdentity",
      "glTranslatef 0 0 -25",
      "printed 17 bytes", // the size report, before the first panel
      "glBegin GL_TRIANGLES",
      "glColor3f 1 1 1",
      "glVertex3f 0 0 0",
      "glColor3f 0.5 0.5 0.5",
      "glVertex3f 1 0 0",
      "glColor3f 0 0 0",
      "glVertex3f 0 0.5 0",
      "glColor3f 0.5 0.5 0.5",
      "glVertex3f 1 0 0",
      "glColor3f 0 0 0",
      "glVertex3f 0 0.5 0",
      "glColor3f -0.171875 -0.171875 -0.171875",
      "glVertex3f 1 0.5 0",
      "glEnd",
      "glTranslatef -10 0 0",
      "glBegin GL_TRIANGLES",
      "glColor3f 1.078125 1.078125 1.078125",
      "glVertex3f 0 0 0",
      "glColor3f 0.75 0.75 0.75",
      "glVertex3f 1 0 0",
      "glColor3f 0 0 0",
      "glVertex3f 0 0.5 0",
      "glColor3f 0.75 0.75 0.75",
      "glVertex3f 1 0 0",
      "glColor3f 0 0 0",
      "glVertex3f 0 0.5 0",
      "glColor3f -0.171875 -0.171875 -0.171875",
      "glVertex3f 1 0.5 0",
      "glEnd",
      "glTranslatef 5 -9 0",
      "glBegin GL_TRIANGLES",
      "glColor3f 0.921875 0.921875 0.921875",
      "glVertex3f 0 0 0",
      "glColor3f 0.75 0.75 0.75",
      "glVertex3f 1 0 0",
      "glColor3f 1 1 1",
      "glVertex3f 0 0.5 0",
      "glColor3f 0.75 0.75 0.75",
      "glVertex3f 1 0 0",
      "glColor3f 1 1 1",
      "glVertex3f 0 0.5 0",
      "glColor3f 1 1 1",
      "glVertex3f 1 0.5 0",
      "glEnd",
      "glutSwapBuffers",
  };
  EXPECT_EQ(calls, expected);
}

// Three columns: cells go along the row first, each its own batch, and a row
// is n_x nodes long.
TEST_F(Frame, CellsInRowOrder) {
  set_surfaces(3, 2, {0, 1, 2, 3, 4, 5}, {0, 0, 0, 0, 0, 0});
  std::string printed;
  Calls calls = record_calls(display, &printed);
  EXPECT_EQ(printed, "n_x   3\nn_y    2\n");
  Calls first_panel;
  int batches = 0;
  // Two cells in each of three panels make six batches. The first panel's two cells give 12
  // vertices; later panels repeat the same coordinates, since only the translations move them.
  for (const std::string &c : calls) {
    batches += c == "glBegin GL_TRIANGLES";
    if (c.rfind("glVertex3f", 0) == 0 && first_panel.size() < 12)
      first_panel.push_back(c);
  }
  EXPECT_EQ(batches, 6);
  // The third vertex checks the row length: node 3 lies at (0, 0.5), whereas a stride of n_y = 2
  // would pick node 2, at (2, 0).
  const Calls expected = {
      "glVertex3f 0 0 0",   "glVertex3f 1 0 0",   "glVertex3f 0 0.5 0", "glVertex3f 1 0 0",
      "glVertex3f 0 0.5 0", "glVertex3f 1 0.5 0", "glVertex3f 1 0 0",   "glVertex3f 2 0 0",
      "glVertex3f 1 0.5 0", "glVertex3f 2 0 0",   "glVertex3f 1 0.5 0", "glVertex3f 2 0.5 0",
  };
  EXPECT_EQ(first_panel, expected);
}

// Grids without a cell draw nothing and read no node (the surfaces are
// absent), yet the frame is cleared, translated, reported and swapped.
TEST_F(Frame, NoCellsNoDrawing) {
  struct Size {
    int nx, ny;
  } sizes[] = {{0, 0}, {1, 5}, {5, 1}, {-3, 4}, {4, -3}, {INT32_MIN, INT32_MIN}};
  // One row or one column has nodes but no cell. INT32_MIN is the extreme for the loop bounds: the
  // viewer tests r + 1 < n_y, where n_y - 1 would overflow.
  for (const Size &s : sizes) {
    LoadedGrid sized; // no surfaces
    sized.nx = s.nx;
    sized.ny = s.ny;
    show_surfaces(&sized);
    std::string printed;
    Calls calls = record_calls(display, &printed);
    EXPECT_EQ(printed, "n_x   " + std::to_string(s.nx) + "\nn_y    " + std::to_string(s.ny) + "\n");
    const Calls expected = {"glClear 0x4100",
                            "glClearColor 1 1 1 1",
                            "glLoadIdentity",
                            "glTranslatef 0 0 -25",
                            "printed " + std::to_string(printed.size()) + " bytes",
                            "glTranslatef -10 0 0",
                            "glTranslatef 5 -9 0",
                            "glutSwapBuffers"};
    EXPECT_EQ(calls, expected) << s.nx << " x " << s.ny;
  }
}

TEST(Shade, WhiteAtZeroBlackAt256Unclamped) {
  struct Case {
    float value, grey;
  } cases[] = {{0, 1}, {128, 0.5f}, {256, 0}, {300, -0.171875f}, {-20, 1.078125f}, {64, 0.75f}};
  // Each case is a whole number over 256, which a float holds exactly, so plain equality is right
  // here.
  for (const Case &c : cases)
    EXPECT_EQ(shade(c.value), c.grey) << c.value;
  // Worked out in double precision and rounded once: 1 - 1/256/3 is not
  // what single-precision arithmetic gives.
  EXPECT_EQ(shade(1.0f / 3.0f), static_cast<float>(1.0 - static_cast<double>(1.0f / 3.0f) / 256.0));
}

TEST(InitGl, SetsTheWindowStateOnce) {
  std::string printed;
  int result = 0;
  Calls calls = record_calls([&] { result = init_gl(); }, &printed);
  EXPECT_EQ(result, 1);
  // The alpha of 1.5 is logged as it was passed, unclamped; display later sets 1 for the frames
  // that follow.
  const Calls expected = {"glClearColor 1 1 1 1.5", "glClearDepth 1", "glEnable GL_DEPTH_TEST",
                          "glDepthFunc GL_LEQUAL",
                          "glHint GL_PERSPECTIVE_CORRECTION_HINT GL_NICEST"};
  EXPECT_EQ(calls, expected);
}

TEST(Reshape, ViewportAndProjection) {
  struct Case {
    int width, height;
    const char *viewport, *perspective;
  } cases[] = {
      {1200, 800, "glViewport 0 0 1200 800", "gluPerspective 45 1.5 0.10000000149011612 100"},
      {600, 0, "glViewport 0 0 600 1", "gluPerspective 45 600 0.10000000149011612 100"},
      {0, 400, "glViewport 0 0 0 400", "gluPerspective 45 0 0.10000000149011612 100"},
      {1001, 3, "glViewport 0 0 1001 3",
       "gluPerspective 45 333.66666666666669 0.10000000149011612 100"},
  };
  for (const Case &c : cases) {
    std::string printed;
    Calls calls = record_calls([&] { reshape(c.width, c.height); }, &printed);
    const Calls expected = {c.viewport,    "glMatrixMode GL_PROJECTION", "glLoadIdentity",
                            c.perspective, "glMatrixMode GL_MODELVIEW",  "glLoadIdentity"};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(printed, "");
  }
}

TEST(Keyboard, EchoesTheNextTwoCodes) {
  struct Case {
    unsigned char key;
    // The key is promoted to int before the addition and %c converts back to unsigned char: 255
    // gives 256 and 257, printed as codes 0 and 1. Echoes with a zero byte need the explicit
    // length 8, as the string would otherwise end at that byte.
    std::string echo;
  } cases[] = {{'a', "b *** c\n"},
               {255, std::string("\0 *** \1\n", 8)},
               {254, std::string("\xff *** \0\n", 8)},
               {' ', "! *** \"\n"}};
  for (const Case &c : cases) {
    std::string printed;
    Calls calls = record_calls([&] { keyboard(c.key, 10, 20); }, &printed);
    EXPECT_EQ(printed, c.echo) << int{c.key};
    EXPECT_EQ(calls, Calls{"printed 8 bytes"}) << "key " << int{c.key} << " must not draw";
  }
}

// The exit keys echo first, then end the process with status 0; the echo
// reaches a file because exit flushes the streams.
TEST(Keyboard, ExitKeysEndWithStatusZero) {
  struct Case {
    unsigned char key;
    std::string echo;
  } cases[] = {{'q', "r *** s\n"}, {'Q', "R *** S\n"}, {27, "\x1c *** \x1d\n"}};
  for (const Case &c : cases) {
    // EXPECT_EXIT runs its statement in a child process, so the echo goes to a file the parent can
    // read afterwards. Mode "w" empties it for each key, and a failed freopen aborts, which does
    // not count as exit status 0.
    std::string out = scratch_dir() + "/echo";
    EXPECT_EXIT(
        {
          if (std::freopen(out.c_str(), "w", stdout) == nullptr)
            std::abort();
          keyboard(c.key, 0, 0);
        },
        testing::ExitedWithCode(0), "");
    std::stringstream echoed;
    echoed << std::ifstream(out).rdbuf();
    EXPECT_EQ(echoed.str(), c.echo) << int{c.key};
  }
}

} // namespace
