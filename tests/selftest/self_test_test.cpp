#include "selftest/self_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/run_process.h"

namespace lumaglot {
namespace {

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
  const ProcessResult run = runProcess({LUMAGLOT_BINARY, "--selftest"});
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(isOneLine(run.standardOutput)) << run.standardOutput;
  EXPECT_EQ(run.standardError, "");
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
