// surfview run as a user runs it: a real window on an Xvfb server that this
// test starts, drawn by Mesa's software renderer, keys typed through XTest.
#include "compress.h"
#include "support.h"

#include <cmath>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

// Xlib's macros (None, Bool, ...) clash with gtest's names: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

std::string display_name;
Display *display = nullptr;

// Starts Xvfb on a display it picks itself, so that two servers started at
// once never take the same one, and waits until it takes connections.
class XvfbServer : public testing::Environment {
public:
  void SetUp() override {
    int number[2];
    ASSERT_EQ(pipe(number), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      close(number[0]);
      std::string fd = std::to_string(number[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten",
             "tcp", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(number[1]);
    // Xvfb writes the display's number once it takes connections.
    char text[16] = {};
    std::size_t got = 0;
    for (ssize_t n; got < sizeof text - 1 && (n = read(number[0], text + got, 1)) == 1;)
      if (text[got++] == '\n')
        break;
    close(number[0]);
    if (got > 1) {
      display_name = std::string(":").append(text, got - 1);
      display = XOpenDisplay(display_name.c_str());
    }
    ASSERT_NE(display, nullptr) << "no Xvfb server could be started (is it installed?)";
  }
  void TearDown() override {
    if (display != nullptr)
      XCloseDisplay(display);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

private:
  pid_t pid_ = -1;
};

testing::Environment *const xvfb = testing::AddGlobalTestEnvironment(new XvfbServer);

const char title[] = "OpenGL example 9";
const std::string prompt = "For load from file data.txt input 0 or input filename\n";

// The viewer's window once it is mapped, or 0 after timeout_ms.
Window find_viewer_window(int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 20) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
      char *name = nullptr;
      XWindowAttributes a;
      if (XFetchName(display, children[i], &name) && std::string(name) == title &&
          XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable)
        found = children[i];
      if (name != nullptr)
        XFree(name);
    }
    if (children != nullptr)
      XFree(children);
    if (found != 0 || timeout_ms == 0)
      return found;
    usleep(20000);
  }
  return 0;
}

// A running viewer in its own scratch directory.
struct Viewer {
  std::string dir = scratch_dir();
  Child child;
  Window window = 0;

  // Ends the viewer if a test left it running, and waits until its window has
  // gone, so that the next test finds its own.
  ~Viewer() {
    if (child.pid > 0 && child.output >= 0)
      wait_child(&child, 1000);
    for (int waited = 0; waited < 5000 && find_viewer_window(0) != 0; waited += 20)
      usleep(20000);
    std::filesystem::remove_all(dir);
  }
  bool start(const std::string &input, bool close_stdin,
             const std::vector<std::string> &args = {}) {
    // Mesa's driver leaks its frame buffers at exit; that is not the viewer's
    // to answer for, so only a sanitizer build's other programs look for leaks.
    Launch launch{SURFVIEW, args, dir, {"DISPLAY=" + display_name, "LIBGL_ALWAYS_SOFTWARE=1"}};
    launch.env.push_back("ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1");
    if (!start_child(&child, launch))
      return false;
    send_input(&child, input);
    if (close_stdin)
      close_input(&child);
    window = find_viewer_window(20000);
    return window != 0;
  }
  // Waits until the viewer has been quiet for half a second: the redraws that
  // mapping the window brings are done and on the screen.
  void settle() {
    std::size_t seen;
    do {
      seen = child.out.size();
      read_output_until(&child, "\x01", 500);
    } while (child.out.size() != seen);
  }
  // Types one key, with shift where it needs it.
  void press(KeySym key, bool shift = false) {
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    KeyCode shift_code = XKeysymToKeycode(display, XK_Shift_L);
    if (shift)
      XTestFakeKeyEvent(display, shift_code, True, 0);
    KeyCode code = XKeysymToKeycode(display, key);
    XTestFakeKeyEvent(display, code, True, 0);
    XTestFakeKeyEvent(display, code, False, 0);
    if (shift)
      XTestFakeKeyEvent(display, shift_code, False, 0);
    XSync(display, False);
  }
  // The grey of the window's pixel (red, green and blue must agree).
  int grey_at(int x, int y) {
    XImage *image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
      return -1;
    unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
    return r == g && g == b ? r : -1000 - r;
  }
};

// Where the projection puts eye-space point (x, y) on the plane z = -25 in
// the 1200 x 800 window: 45 degrees of view in y, aspect 1.5.
struct Pixel {
  int x, y;
};
Pixel pixel_of(double x, double y) {
  double half_height = 25 * std::tan(22.5 * M_PI / 180), half_width = half_height * 1.5;
  return {static_cast<int>(std::lround((x / half_width + 1) * 600)),
          static_cast<int>(std::lround((1 - y / half_height) * 400))};
}

std::string size_report(int nx, int ny) {
  return "n_x   " + std::to_string(nx) + "\nn_y    " + std::to_string(ny) + "\n";
}

// out must be head, then the size report one or more times, then tail.
void expect_console(const std::string &out, const std::string &head, const std::string &report,
                    const std::string &tail) {
  ASSERT_EQ(out.substr(0, head.size()), head);
  std::size_t at = head.size();
  int reports = 0;
  while (out.compare(at, report.size(), report) == 0) {
    at += report.size();
    ++reports;
  }
  EXPECT_GE(reports, 1) << out;
  EXPECT_EQ(out.substr(at), tail) << out;
}

// Constant heights on a 4 x 4 square of eye space per panel: 32 (grey
// 0.875), 160 (grey 0.375), so a difference of 128 (grey 0.5).
const char square[] = "2 2\n0 0 32 160\n4 0 32 160\n0 4 32 160\n4 4 32 160\n";

TEST(Surfview, DrawsThreePanelsAndAnswersKeys) {
  Viewer v;
  write_file(v.dir + "/test.txt", square);
  ASSERT_TRUE(v.start("5 0\n", false));
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(display, v.window, &a));
  EXPECT_EQ(a.width, 1200);
  EXPECT_EQ(a.height, 800);
  ASSERT_TRUE(read_output_until(&v.child, size_report(2, 2), 20000)) << v.child.out;
  usleep(300000); // let the first swap reach the screen

  struct Probe {
    const char *what;
    double x, y; // eye space
    int grey;
  } probes[] = {
      {"first panel", 2, 2, 223},
      {"second panel, 10 to the left", -8, 2, 96},
      {"difference panel", -3, -7, 128},
      {"between the upper panels", -3, 2, 255},
      {"above the difference panel", -3, -4, 255},
      {"top right corner", 14, 9.5, 255},
  };
  for (const Probe &p : probes) {
    Pixel px = pixel_of(p.x, p.y);
    EXPECT_NEAR(v.grey_at(px.x, px.y), p.grey, 1) << p.what << " at " << px.x << ", " << px.y;
  }

  // Taking the focus may bring a redraw of GLUT's own; let it pass first.
  XSetInputFocus(display, v.window, RevertToParent, CurrentTime);
  XSync(display, False);
  v.settle();
  std::size_t before = v.child.out.size();
  v.press(XK_a);
  ASSERT_TRUE(read_output_until(&v.child, "b *** c\n", 10000)) << "the echo must arrive at once";
  usleep(200000);
  EXPECT_EQ(v.child.out.size(), before + 8) << "a key other than q must not redraw";
  v.press(XK_q);
  EXPECT_EQ(wait_child(&v.child, 10000), 0);
  expect_console(v.child.out, prompt + "file open\n", size_report(2, 2), "b *** c\nr *** s\n");
}

struct Session {
  const char *what;
  std::string file; // written as test.txt when not empty
  std::string input;
  bool close_stdin;
  std::string said; // after the prompt
  int nx, ny;
  KeySym key;
  bool shift;
  std::string echo;
  // The gist of the one line on standard error after "surfview: "; empty:
  // nothing may be said there.
  std::string warning = "";
  std::vector<std::string> args = {};
};

void PrintTo(const Session &s, std::ostream *os) { *os << s.what; }

const Session sessions[] = {
    {"integer and answer on two lines", square, "5\n0\n", false, "file open\n", 2, 2, XK_Q, true,
     "R *** S\n"},
    {"a file name where the integer is due", square, "test.txt\n", false, "file open\n", 2, 2,
     XK_Escape, false, "\x1c *** \x1d\n"},
    {"an xz file", compressed("xz", square), "5 0\n", false, "file open\n", 2, 2, XK_q, false,
     "r *** s\n"},
    {"a missing file", "", "5 nothing.txt\n", false, "nothing.txt file don't exist\n", 0, 0, XK_q,
     false, "r *** s\n"},
    {"a refused header", "0 0\n", "5 0\n", false, "file open\n", 0, 0, XK_q, false, "r *** s\n",
     "test.txt: grid size must be at least 1 x 1"},
    {"a 4000-character name", "", "5 " + std::string(4000, 'n') + "\n", false,
     std::string(4000, 'n') + " file don't exist\n", 0, 0, XK_q, false, "r *** s\n"},
    {"a directory", "", "5 .\n", false, "file open\n", 0, 0, XK_q, false, "r *** s\n",
     ".: cannot be read as a grid file"},
    {"input closed before the name", square, "5", true, "", 0, 0, XK_q, false, "r *** s\n",
     "no file name given"},
    {"input closed before the integer", square, "", true, "", 0, 0, XK_q, false, "r *** s\n",
     "no file name given"},
    {"a single-surface file of three numbers a node", "2 2 0 0 1 1 0 2 0 1 3 1 1 4", "5 0\n", false,
     "file open\n", 2, 2, XK_q, false, "r *** s\n",
     "test.txt: only 3 of 4 nodes read: the text ends there; it holds 3 numbers a node"},
    {"a TIFF image", std::string("II*\0\x08\0\0\0", 8), "5 0\n", false, "file open\n", 0, 0, XK_q,
     false, "r *** s\n",
     "test.txt: no grid size at the start of the file: it holds a TIFF image (GeoTIFF perhaps), "
     "which is not read: surfview reads text, \"n_x n_y\" and then \"x y z_first z_second\" a "
     "node (gdal_translate -of XYZ gives a raster's x y z)\n"},
    {"a grid spanning 400 units", "2 2 0 0 1 1 400 0 1 1 0 400 1 1 400 400 1 1", "5 0\n", false,
     "file open\n", 2, 2, XK_q, false, "r *** s\n", "test.txt: the grid spans x from 0 to 400"},
    {"GLUT's options taken, other arguments ignored",
     square,
     "5 0\n",
     false,
     "file open\n",
     2,
     2,
     XK_q,
     false,
     "r *** s\n",
     "'extra' 'words' ignored: the data file is chosen at the prompt, 0 for test.txt or its name\n",
     {"-sync", "extra", "words"}},
};

class SurfviewSession : public testing::TestWithParam<Session> {};

TEST_P(SurfviewSession, ConsoleAndExit) {
  const Session &s = GetParam();
  Viewer v;
  if (!s.file.empty())
    write_file(v.dir + "/test.txt", s.file);
  ASSERT_TRUE(v.start(s.input, s.close_stdin, s.args));
  ASSERT_TRUE(read_output_until(&v.child, size_report(s.nx, s.ny), 20000)) << v.child.out;
  if (s.nx == 0) {
    v.settle();
    for (Pixel px : {pixel_of(2, 2), pixel_of(-8, 2), pixel_of(-3, -7)})
      EXPECT_EQ(v.grey_at(px.x, px.y), 255) << "an empty viewer stays white";
  }
  v.press(s.key, s.shift);
  EXPECT_EQ(wait_child(&v.child, 10000), 0);
  expect_console(v.child.out, prompt + s.said, size_report(s.nx, s.ny), s.echo);
  std::string err = v.child.err;
  err.erase(0, err.find("surfview: ") == std::string::npos ? 0 : err.find("surfview: "));
  if (s.warning.empty()) {
    EXPECT_EQ(err.find("surfview: "), std::string::npos) << err;
  } else {
    EXPECT_EQ(err.rfind("surfview: " + s.warning, 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, SurfviewSession, testing::ValuesIn(sessions),
                         [](const auto &info) { return case_name(info.param.what); });

} // namespace
