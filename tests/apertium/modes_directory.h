// A modes directory of the test's own, made empty before each test and
// removed after it, for tests of what the engine reads from mode files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace lumaglot::testing_support {

class ModesDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    directory = std::filesystem::path(testing::TempDir()) /
                ("lumaglot-modes-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  // A mode file named stem.mode holding the pipeline's one line.
  void addMode(const std::string& stem, const std::string& pipeline = "cat") {
    std::ofstream(directory / (stem + ".mode")) << pipeline << "\n";
  }

  std::filesystem::path directory;
};

}  // namespace lumaglot::testing_support
