#include "support.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The scratch directories made during the test that runs, removed once it
// has ended, whether its assertions held or not.
std::vector<std::string> made;

class ScratchRemover : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo &) override {
    for (const std::string &dir : made) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
    made.clear();
  }
};

// Listening from before the first test: gtest_main only adds its own.
const bool listening = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ScratchRemover);
  return true;
}();

} // namespace

// A fresh directory under TMPDIR.
static std::string fresh_dir() {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/gridtest.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

std::string scratch_dir() {
  made.push_back(fresh_dir());
  return made.back();
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream(path, std::ios::binary) << content;
}

void feed_stdin(const std::string &text) {
  // One file for every test of the process, removed with the process.
  static const std::string dir = fresh_dir();
  static const struct Remove {
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove;
  static const std::string path = dir + "/stdin";
  write_file(path, text);
  if (std::freopen(path.c_str(), "r", stdin) == nullptr)
    std::abort();
}

std::string rest_of_stdin() {
  std::string rest;
  int c;
  while ((c = std::getchar()) != EOF)
    rest.push_back(static_cast<char>(c));
  return rest;
}

bool start_child(Child *child, const Launch &launch) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
    return false;
  // Standard error goes to an unnamed file, read once the child has ended.
  const char *tmp = std::getenv("TMPDIR");
  child->error_file = open(tmp != nullptr ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (child->error_file < 0)
    return false;
  pid_t pid = fork();
  if (pid < 0)
    return false;
  if (pid == 0) {
    // A process group of its own, so that whatever it starts ends with it.
    setpgid(0, 0);
    dup2(in[0], 0);
    if (launch.stdout_path.empty())
      dup2(out[1], 1);
    else if (int fd = open(launch.stdout_path.c_str(), O_WRONLY); fd < 0 || dup2(fd, 1) < 0)
      _exit(126);
    dup2(child->error_file, 2);
    if (!launch.dir.empty() && chdir(launch.dir.c_str()) != 0)
      _exit(126);
    for (const std::string &pair : launch.env)
      putenv(const_cast<char *>(pair.c_str()));
    std::vector<char *> argv{const_cast<char *>(launch.program.c_str())};
    for (const std::string &a : launch.args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(launch.program.c_str(), argv.data());
    _exit(127);
  }
  setpgid(pid, pid); // as the child does, whichever runs first
  close(in[0]);
  close(out[1]);
  signal(SIGPIPE, SIG_IGN); // a child that ends early must not take the test with it
  child->pid = pid;
  child->input = in[1];
  child->output = out[0];
  return true;
}

void send_input(Child *child, const std::string &text) {
  // The output is read meanwhile: a child that answers as it reads would
  // otherwise wait on a full output pipe while this waits on its input.
  std::size_t done = 0;
  char buffer[1 << 16];
  bool output_open = child->output >= 0;
  // Written without waiting for room, so that output is read in between.
  int flags = fcntl(child->input, F_GETFL);
  fcntl(child->input, F_SETFL, flags | O_NONBLOCK);
  while (done < text.size()) {
    pollfd ends[2] = {{child->input, POLLOUT, 0}, {child->output, POLLIN, 0}};
    // Once the output has ended it is left out, or poll would report it at once every time and the
    // loop would spin.
    if (poll(ends, output_open ? 2 : 1, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (output_open && ends[1].revents != 0) {
      ssize_t got = read(child->output, buffer, sizeof buffer);
      if (got > 0)
        child->out.append(buffer, static_cast<std::size_t>(got));
      else
        output_open = false; // at its end: only the input is left to wait on
    }
    if (ends[0].revents == 0)
      continue;
    ssize_t n = write(child->input, text.data() + done, text.size() - done);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    // A child that has closed its input gives EPIPE here, and the rest of the text is dropped.
    if (n <= 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  fcntl(child->input, F_SETFL, flags);
}

void close_input(Child *child) {
  if (child->input >= 0)
    close(child->input);
  child->input = -1;
}

// Reads what is there within wait_ms; false once the output has ended.
static bool read_some(Child *child, int wait_ms) {
  if (child->output < 0)
    return false;
  pollfd p{child->output, POLLIN, 0};
  // True here means only that the output is still open, not that bytes arrived.
  if (poll(&p, 1, wait_ms) <= 0)
    return true;
  char buf[65536];
  ssize_t n = read(child->output, buf, sizeof buf);
  if (n <= 0) {
    close(child->output);
    child->output = -1;
    return false;
  }
  child->out.append(buf, static_cast<std::size_t>(n));
  return true;
}

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as waiting forever.
static int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Searches everything gathered so far, so text read by an earlier call matches at once.
bool read_output_until(Child *child, const std::string &needle, int timeout_ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (child->out.find(needle) == std::string::npos) {
    int left = ms_left(deadline);
    if (left == 0 || !read_some(child, left))
      return child->out.find(needle) != std::string::npos;
  }
  return true;
}

int wait_child(Child *child, int timeout_ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (ms_left(deadline) > 0 && read_some(child, ms_left(deadline))) {
  }
  close_input(child);
  int status = 0;
  rusage usage{};
  // Waited for without being reaped, so that its process group, and what
  // it started there and left running (a shell's writer, a program the
  // shell ran when a time bound ended the shell), can be ended while its id
  // is still the child's.
  siginfo_t info{};
  bool ended = false;
  for (;;) {
    info.si_pid = 0;
    ended = waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == child->pid;
    if (ended || ms_left(deadline) == 0)
      break;
    usleep(10000);
  }
  kill(-child->pid, SIGKILL);
  wait4(child->pid, &status, 0, &usage);
  if (!ended)
    status = -1;
  else
    status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (child->output >= 0)
    close(child->output);
  child->output = -1;
  child->peak_kib = usage.ru_maxrss;
  child->cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (child->error_file >= 0) {
    char buf[65536];
    ssize_t n;
    lseek(child->error_file, 0, SEEK_SET);
    while ((n = read(child->error_file, buf, sizeof buf)) > 0)
      child->err.append(buf, static_cast<std::size_t>(n));
    close(child->error_file);
    child->error_file = -1;
  }
  return status;
}

// Status -2 means the child never started; timeout_ms counts from when the input has been sent.
RunResult run_program(const Launch &launch, const std::string &input, int timeout_ms) {
  Child child;
  if (!start_child(&child, launch))
    return {"", -2, 0, ""};
  send_input(&child, input);
  close_input(&child);
  int status = wait_child(&child, timeout_ms);
  return {child.out, status, child.peak_kib, child.err, child.cpu_seconds};
}

// Each run of other characters becomes one underscore, with none at either end: "cut, in half!"
// gives "cut_in_half".
std::string case_name(const char *what) {
  std::string name;
  for (const char *p = what; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p)))
      name.push_back(*p);
    else if (!name.empty() && name.back() != '_')
      name.push_back('_');
  }
  while (!name.empty() && name.back() == '_')
    name.pop_back();
  return name;
}

// Options already in ASAN_OPTIONS are kept in front of the added one. Entries in more come last,
// so in start_child they replace an earlier entry of the same name.
std::vector<std::string> preload_env(const std::string &library,
                                     const std::vector<std::string> &more) {
  const char *asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> env{"LD_PRELOAD=" + library,
                               "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                                   ":verify_asan_link_order=0"};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}
