// scripts/install-native-host.sh: the manifests it writes, run in a temporary
// HOME, and the hosts they name, started as each browser starts them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "native_host.h"
#include "tests/support/run_process.h"

namespace lumaglot {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_native::frame;
using testing_native::NativeHost;

// Chromium extension IDs are 32 letters from a to p. The second ID is the first one reversed, so
// the two cannot be mistaken for each other in a manifest.
const std::string chromeID = "abcdefghijklmnopabcdefghijklmnop";
const std::string otherChromeID = "ponmlkjihgfedcbaponmlkjihgfedcba";
const std::string firefoxID = "lumaglot-test@example.org";
// Serves as both the manifest's file name and its "name" field, which have to agree for a browser
// to find the host.
const std::string hostName = "io.lumaglot.bridge";

// Gives each test a HOME of its own, so the script never writes to the user's real browser
// profiles and leftovers of one test cannot reach another.
class InstallNativeHost : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/lumaglot-install-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home = pattern;
  }
  // Removes symbolic links without following them, so the link one test makes to the real binary
  // goes and the binary stays.
  void TearDown() override { fs::remove_all(home); }

  // The script's exit status as "exit N" ("still running" when it was
  // stopped at the deadline); what it wrote to standard error is kept.
  std::string run(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"/bin/bash",
                                     std::string(LUMAGLOT_SOURCE_DIR) + "/scripts/install-native-host.sh"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // HOME is what sends the script's default manifest paths into the temporary directory.
    const ProcessResult result =
        runProcess(command, {{"HOME", home.string()}, {"QUORVANE_BRIDGE_TOKEN", std::nullopt}});
    // Kept before any return, so a failed assertion can print it whatever the outcome was.
    scriptErrors = result.standardError;
    // The timeout is looked at first, then a negative status becomes "killed"; a status of 1 gives
    // "exit 1". A hang or a crash therefore never equals an expected exit.
    if (result.timedOut) return "still running";
    return result.exitStatus < 0 ? "killed" : "exit " + std::to_string(result.exitStatus);
  }

  fs::path chromiumManifest() const { return home / ".config/chromium/NativeMessagingHosts" / (hostName + ".json"); }
  fs::path chromeManifest() const {
    return home / ".config/google-chrome/NativeMessagingHosts" / (hostName + ".json");
  }
  fs::path firefoxManifest() const { return home / ".mozilla/native-messaging-hosts" / (hostName + ".json"); }

  // Directories are skipped, so empty ones left behind do not count as files. The iterator's order
  // is unspecified: callers compare a size, an empty list or a single entry, never a longer list.
  std::vector<fs::path> filesUnderHome() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      if (!entry.is_directory()) files.push_back(entry.path());
    }
    return files;
  }

  fs::path home;
  std::string scriptErrors;
};

// Reports a missing or malformed file as a JSON string instead of throwing, so the is_object check
// in expectCommonFields fails and prints the reason.
json readManifest(const fs::path& path) {
  std::ifstream file(path);
  if (!file) return "missing: " + path.string();
  std::stringstream text;
  text << file.rdbuf();
  // The false turns parse exceptions off; bad input comes back as a discarded value.
  const json value = json::parse(text.str(), nullptr, false);
  return value.is_discarded() ? json("not JSON: " + text.str()) : value;
}

// A failing ASSERT here leaves this helper and not the test that called it.
void expectCommonFields(const json& manifest) {
  ASSERT_TRUE(manifest.is_object()) << manifest;
  EXPECT_EQ(manifest.value("name", ""), hostName) << manifest;
  EXPECT_TRUE(manifest.contains("description") && manifest["description"].is_string()) << manifest;
  EXPECT_EQ(manifest.value("type", ""), "stdio") << manifest;
  // Must hold before the next line, where get would throw for a missing or non-string path.
  ASSERT_TRUE(manifest.contains("path") && manifest["path"].is_string()) << manifest;
  EXPECT_TRUE(fs::path(manifest["path"].get<std::string>()).is_absolute()) << manifest;
}

// Starts the host named by the manifest with the browser's own arguments and
// asks it for its health report.
void expectHostAnswersHealth(const std::vector<std::string>& browserArguments, const std::string& path) {
  NativeHost host(browserArguments, {}, path);
  // With oneShot set, the host is expected to exit by itself after the reply: the test sends
  // nothing more before waiting.
  ASSERT_TRUE(host.send(frame(R"({"action":"health","oneShot":true})")));
  const std::optional<std::string> reply = host.readReply();
  ASSERT_TRUE(reply.has_value());
  const json report = json::parse(*reply, nullptr, false);
  EXPECT_EQ(report.value("ok", false), true) << *reply;
  EXPECT_EQ(report.value("engine", ""), "apple-translation") << *reply;
  EXPECT_EQ(host.waitForExit(), "exit 0");
  // Compared after the exit, when the host can write nothing further.
  EXPECT_EQ(host.standardError(), "");
}

TEST_F(InstallNativeHost, WritesEachBrowsersManifestAndTheHostsAnswer) {
  // One ID is given bare and one as a full origin; both must end up in the same origin form.
  ASSERT_EQ(run({"install", "--binary", LUMAGLOT_BINARY, chromeID, "chrome-extension://" + otherChromeID + "/",
                 firefoxID}),
            "exit 0")
      << scriptErrors;

  for (const fs::path& path : {chromiumManifest(), chromeManifest()}) {
    SCOPED_TRACE(path.string());
    const json manifest = readManifest(path);
    expectCommonFields(manifest);
    EXPECT_EQ(manifest.value("path", ""), LUMAGLOT_BINARY);
    // JSON arrays compare in order, so the origins have to follow the order of the arguments.
    EXPECT_EQ(manifest.value("allowed_origins", json()),
              json({"chrome-extension://" + chromeID + "/", "chrome-extension://" + otherChromeID + "/"}));
    EXPECT_FALSE(manifest.contains("allowed_extensions"));
    // Chromium starts the host with the caller's origin and nothing else.
    expectHostAnswersHealth({"chrome-extension://" + chromeID + "/"}, manifest.value("path", ""));
  }

  const json manifest = readManifest(firefoxManifest());
  expectCommonFields(manifest);
  EXPECT_EQ(manifest.value("allowed_extensions", json()), json({firefoxID}));
  EXPECT_FALSE(manifest.contains("allowed_origins"));
  const fs::path launcher = manifest.value("path", "");
  // Firefox's manifest names a launcher placed beside it, whereas the Chromium ones name the
  // binary directly.
  EXPECT_EQ(launcher.parent_path(), firefoxManifest().parent_path());
  EXPECT_EQ(::access(launcher.c_str(), X_OK), 0);
  // Firefox starts it with the manifest's path and the add-on's ID.
  expectHostAnswersHealth({firefoxManifest().string(), firefoxID}, launcher);
}

TEST_F(InstallNativeHost, OddBinaryPathIsWrittenIntact) {
  // The double quotes and the backslash need escaping in JSON; the spaces, the apostrophe and the
  // literal $HOME would be split or expanded if a shell read them unquoted.
  const fs::path odd = home / "it's a \"lumaglot\" \\ $HOME";
  // A link gives the real binary this name, so the host can still be started through it.
  fs::create_symlink(LUMAGLOT_BINARY, odd);
  ASSERT_EQ(run({"install", "--binary", odd.string(), chromeID, firefoxID}), "exit 0") << scriptErrors;
  // The link's own path is expected, not its target: the script must not resolve it.
  EXPECT_EQ(readManifest(chromiumManifest()).value("path", ""), odd.string());
  expectHostAnswersHealth({firefoxManifest().string(), firefoxID}, readManifest(firefoxManifest()).value("path", ""));
}

TEST_F(InstallNativeHost, GivenDirectoryTakesOnlyThatBrowsersManifest) {
  const fs::path userDataHosts = home / "profile/NativeMessagingHosts";
  ASSERT_EQ(run({"install", "--binary", LUMAGLOT_BINARY, "--chromium-dir", userDataHosts.string(), chromeID}),
            "exit 0")
      << scriptErrors;
  // A single file in the whole HOME also proves that the default Chromium and Chrome directories
  // were left alone.
  EXPECT_EQ(filesUnderHome(), std::vector<fs::path>{userDataHosts / (hostName + ".json")});
  expectCommonFields(readManifest(userDataHosts / (hostName + ".json")));
}

TEST_F(InstallNativeHost, ChromeIDsAloneSetUpChromiumAndChrome) {
  ASSERT_EQ(run({"install", "--binary", LUMAGLOT_BINARY, chromeID}), "exit 0") << scriptErrors;
  EXPECT_TRUE(fs::exists(chromiumManifest()));
  EXPECT_TRUE(fs::exists(chromeManifest()));
  EXPECT_FALSE(fs::exists(firefoxManifest()));
}

TEST_F(InstallNativeHost, UninstallRemovesManifestsAndLauncher) {
  ASSERT_EQ(run({"install", "--binary", LUMAGLOT_BINARY, chromeID, firefoxID}), "exit 0") << scriptErrors;
  // Three manifests and the Firefox launcher.
  ASSERT_EQ(filesUnderHome().size(), 4u);
  ASSERT_EQ(run({"uninstall"}), "exit 0") << scriptErrors;
  EXPECT_EQ(filesUnderHome(), std::vector<fs::path>{});
}

struct Refusal {
  const char* name;
  std::vector<std::string> arguments;
};

// Found by argument-dependent lookup, so it has to stay in the namespace of Refusal.
void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }

class InstallNativeHostRefuses : public InstallNativeHost, public testing::WithParamInterface<Refusal> {};

// Nothing is written when any argument is unusable: no ID can add JSON to a
// manifest or reach a path.
TEST_P(InstallNativeHostRefuses, AndWritesNothing) {
  // These arguments are valid by themselves, so a refusal comes from what the row appends.
  // MissingBinary passes --binary a second time, and the valid first path must not rescue it.
  std::vector<std::string> arguments{"install", "--binary", LUMAGLOT_BINARY, chromeID};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  EXPECT_EQ(run(arguments), "exit 1");
  EXPECT_NE(scriptErrors, "");
  EXPECT_EQ(filesUnderHome(), std::vector<fs::path>{});
}

// ShortID has 16 letters instead of 32, and LetterBeyondP has the right length but starts with q.
// JSONInID starts with a valid ID, then would close the string and the array and add a second
// "path". FirefoxWithoutAddOnID fails because the one ID given is a Chrome one.
INSTANTIATE_TEST_SUITE_P(
    Arguments, InstallNativeHostRefuses,
    testing::Values(Refusal{"ShortID", {"abcdefghijklmnop"}},
                    Refusal{"UpperCaseID", {"ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"}},
                    Refusal{"LetterBeyondP", {"qbcdefghijklmnopabcdefghijklmnop"}},
                    Refusal{"JSONInID", {chromeID + R"(/"],"path":"/bin/sh)"}},
                    Refusal{"WildcardOrigin", {"chrome-extension://*/"}},
                    Refusal{"OtherScheme", {"moz-extension://" + chromeID + "/"}},
                    Refusal{"QuoteInAddOnID", {R"(a"b@example.org)"}},
                    Refusal{"PathInAddOnID", {"a@example.org/../../x"}},
                    Refusal{"NewlineInAddOnID", {"a@example.org\nb"}},
                    Refusal{"BadUUID", {"{1234}"}},
                    Refusal{"HostNameWithPath", {"--name", "../evil"}},
                    Refusal{"HostNameUpperCase", {"--name", "IO.Lumaglot"}},
                    Refusal{"UnknownBrowser", {"--browser", "safari"}},
                    Refusal{"FirefoxWithoutAddOnID", {"--browser", "firefox"}},
                    Refusal{"MissingBinary", {"--binary", "/nonexistent/lumaglot"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaglot
