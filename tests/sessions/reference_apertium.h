// What Apertium's own tools give for a text, to compare our sessions with:
// runs a command line (the apertium script, apertium-destxt, ...) with the
// text as its standard input, the way a user would in a shell.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace lumaglot::testing_support {

inline std::string readWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

inline std::string runWithInput(const std::string& command, const std::string& input) {
  static std::atomic<int> counter{0};
  const std::string base = ::testing::TempDir() + "lumaglot-reference-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter++);
  std::ofstream(base + ".in", std::ios::binary) << input;
  const std::string line = command + " < '" + base + ".in' > '" + base + ".out' 2>/dev/null";
  const int status = std::system(line.c_str());
  std::string output = readWholeFile(base + ".out");
  std::remove((base + ".in").c_str());
  std::remove((base + ".out").c_str());
  EXPECT_EQ(status, 0) << line;
  return output;
}

// About 1 MB of English prose from the licence texts every Debian system has.
inline std::string licenceCorpus(std::size_t bytes) {
  std::string corpus;
  for (const char* name : {"GPL-3", "LGPL-2.1", "Apache-2.0", "MPL-2.0", "GFDL-1.3", "Artistic", "GPL-2"}) {
    corpus += readWholeFile(std::string("/usr/share/common-licenses/") + name);
  }
  const std::string once = corpus;
  while (!once.empty() && corpus.size() < bytes) corpus += once;
  corpus.resize(bytes);
  // Cut at a character boundary: the licences are ASCII but for a few signs.
  while (!corpus.empty() && (static_cast<unsigned char>(corpus.back()) & 0xC0) == 0x80) corpus.pop_back();
  if (!corpus.empty() && static_cast<unsigned char>(corpus.back()) >= 0xC0) corpus.pop_back();
  return corpus;
}

}  // namespace lumaglot::testing_support
