// What Apertium's own tools give for a text, to compare our sessions with:
// runs a command line (the apertium script, apertium-destxt, ...) with the
// text as its standard input, the way a user would in a shell.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/run_process.h"

namespace lumaglot::testing_support {

inline std::string readWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// Apertium's own script on a megabyte takes half a minute on a quiet machine
// and far longer on a busy one: the reference is not what is under test.
inline std::string runWithInput(const std::string& command, const std::string& input) {
  const ProcessResult result = runProcess({"/bin/sh", "-c", command}, {}, std::chrono::seconds(240), input);
  EXPECT_EQ(result.exitStatus, 0) << command << ": " << result.standardError;
  return result.standardOutput;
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
