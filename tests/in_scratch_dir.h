// A test fixture of the console's loads: each test in a scratch directory of
// its own, with empty grid state, and the dialogue answered.
#pragma once

#include "console.h"
#include "support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

// Each test runs in a scratch directory of its own, with empty grid state.
class InScratchDir : public testing::Test {
protected:
  void SetUp() override {
    home_ = std::filesystem::current_path();
    dir_ = scratch_dir();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    release_grid(&held_); // the grid or the surfaces, which the leak checker sees freed
    std::filesystem::current_path(home_);
    std::filesystem::remove_all(dir_);
  }
  // Answers the dialogue with answer, runs load, and returns what it printed
  // on standard output; what it said on standard error, without the
  // program's name in front, is left in err_.
  std::string load_with(int (*load)(HeldGrid *), const std::string &answer, int *result) {
    feed_stdin(answer);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    *result = load(&held_);
    err_ = testing::internal::GetCapturedStderr();
    std::string program = std::string(program_name()) + ": ";
    if (err_.rfind(program, 0) == 0)
      err_.erase(0, program.size());
    return testing::internal::GetCapturedStdout();
  }

  std::filesystem::path home_;
  std::string dir_;
  std::string err_;
  HeldGrid held_;
};

// What the dialogue asks first.
inline constexpr char prompt[] = "For load from file data.txt input 0 or input filename\n";
