#include "selftest/self_test.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace lumaglot {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool isOneLine(const std::string& text) {
  return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

// The token variable must make no difference: the self test sets its own.
class SelfTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (GetParam() == nullptr) {
      unsetenv("QUORVANE_BRIDGE_TOKEN");
    } else {
      setenv("QUORVANE_BRIDGE_TOKEN", GetParam(), 1);
    }
  }
  void TearDown() override { unsetenv("QUORVANE_BRIDGE_TOKEN"); }
};

TEST_P(SelfTest, PassesInProcessWithOneLineOnStandardOutput) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool passed = runSelfTest();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(passed) << err;
  EXPECT_TRUE(isOneLine(out)) << out;
  EXPECT_EQ(err, "");
}

TEST_P(SelfTest, ProcessExitsWithZeroAndOneLineOnStandardOutput) {
  // Per process: ctest runs the rows at the same time.
  const std::string prefix = testing::TempDir() + "selftest_" + std::to_string(getpid());
  const std::string out = prefix + "_stdout.txt";
  const std::string err = prefix + "_stderr.txt";
  const std::string command = std::string("'") + LUMAGLOT_BINARY + "' --selftest </dev/null >'" +
                              out + "' 2>'" + err + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(isOneLine(readFile(out))) << readFile(out);
  EXPECT_EQ(readFile(err), "");
}

std::string rowName(const testing::TestParamInfo<const char*>& info) {
  const char* names[] = {"Unset", "Empty", "Other", "SampleToken", "WrongToken"};
  return names[info.index];
}

// The self test's own sample and wrong tokens among them: an environment
// token taking their place would change the outcome.
INSTANTIATE_TEST_SUITE_P(TokenVariable, SelfTest,
                         testing::Values(nullptr, "", "env-token", "selftk-417", "wrong"), rowName);

}  // namespace
}  // namespace lumaglot
