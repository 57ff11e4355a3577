// Test support: scratch files, the console fed to in-process code, and child
// processes run as a user runs them.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// A fresh, empty directory for one test, removed once the test has ended.
std::string scratch_dir();
void write_file(const std::string &path, const std::string &content);

// From now on standard input reads text, then ends.
void feed_stdin(const std::string &text);
// What standard input still holds.
std::string rest_of_stdin();

// A program started with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int input = -1;         // write end of the child's standard input
  int output = -1;        // read end of the child's standard output
  std::string out;        // everything read from it so far
  std::string err;        // its standard error, once it has ended
  long peak_kib = 0;      // the child's peak resident memory, once it has ended
  double cpu_seconds = 0; // the CPU time it used, user and system, once it has ended
  int error_file = -1;    // where its standard error goes
};

struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::string dir;              // working directory
  std::vector<std::string> env; // NAME=value pairs added to this process's environment
  std::string stdout_path = ""; // if given, standard output goes to this file, not a pipe
};

bool start_child(Child *child, const Launch &launch);
void send_input(Child *child, const std::string &text);
void close_input(Child *child);
// Reads output until it contains needle (true) or timeout_ms pass (false).
bool read_output_until(Child *child, const std::string &needle, int timeout_ms);
// Reads output to its end and waits for the child. Returns its exit status,
// 128 + the signal that ended it, or -1 if it did not end in time (it is then
// killed).
int wait_child(Child *child, int timeout_ms);

struct RunResult {
  std::string out;
  int status;
  long peak_kib;
  std::string err;
  double cpu_seconds = 0;
};
// Runs a program to its end with input as its whole standard input.
RunResult run_program(const Launch &launch, const std::string &input, int timeout_ms = 20000);

// The environment that preloads library into a child (under the address
// sanitizer too, whose runtime would otherwise insist on coming first), with
// more pairs after it.
std::vector<std::string> preload_env(const std::string &library,
                                     const std::vector<std::string> &more);

// A parameterised test's name from its description: letters and digits kept,
// every other run of characters made one underscore.
std::string case_name(const char *what);
