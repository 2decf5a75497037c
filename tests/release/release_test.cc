// The release round trip: scripts/release publishes 1.0.1 to a stand-in
// Gitea, and a copy of the 1.0.0 build updates itself from it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/child_process.h"
#include "release/gitea_standin.h"

namespace quillory::release {
namespace {

namespace fs = std::filesystem;
using fakes::ChildOptions;
using fakes::ChildProcess;

constexpr auto kScriptTimeout = std::chrono::seconds(60);
constexpr const char* kToken = "gitea-token-5b7e1d0c9a";

#if defined(__aarch64__)
constexpr const char* kAsset = "quillory_linux_arm64";
#elif defined(__x86_64__)
constexpr const char* kAsset = "quillory_linux_amd64";
#endif

const std::vector<std::string> kProxyVariables = {"HTTP_PROXY",  "http_proxy",       "HTTPS_PROXY", "https_proxy",
                                                  "ALL_PROXY",   "all_proxy",        "NO_PROXY",    "no_proxy",
                                                  "GITEA_TOKEN", "GITEA_TOKEN_FILE", "MINISIGN_KEY"};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  int Status = -1;
  std::string Out;
  std::string Err;
};

Outcome run(ChildOptions options) {
  ChildProcess child(std::move(options));
  child.closeStdin();
  Outcome r;
  r.Out = child.readRest(kScriptTimeout);
  r.Status = child.wait(kScriptTimeout).value_or(-1);
  r.Err = child.stderrText();
  return r;
}

std::vector<std::string> directoryNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ReleaseRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillory-release-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "bin");
    installed_ = dir_ / "bin" / "quillory";
    fs::copy_file(RELEASE_OLD_BINARY, installed_);
    fs::permissions(installed_, fs::perms(0755));
    std::ofstream(dir_ / "token") << kToken << "\n";
    fs::permissions(dir_ / "token", fs::perms(0600));
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The test's 1.0.1 is an everyday build (shared Boost.JSON and libsodium,
  // the build machine's glibc), so the script is told to accept that, and not
  // to spend minutes making Debian roots when the tests run as root.
  Outcome publish(const std::string& key, const std::string& token_file,
                  std::vector<std::string> extra = {"--allow-unportable"}, std::string script = RELEASE_SCRIPT) {
    ChildOptions options;
    options.Program = script;
    options.Args = {"--version", "1.0.1", "--server", gitea_.url(),       "--repo",       "quillory/quillory",
                    "--key",     key,     "--binary", RELEASE_NEW_BINARY, "--token-file", token_file,
                    "--skip-portability-check"};
    options.Args.insert(options.Args.end(), extra.begin(), extra.end());
    options.Unset = kProxyVariables;
    return run(options);
  }

  // Runs the installed copy the way a user does, with HTTP_PROXY leading the
  // program's requests for http://gitea.invalid to the stand-in.
  Outcome installed(const std::string& command) {
    ChildOptions options;
    options.Program = installed_.string();
    options.Args = {command};
    options.Unset = kProxyVariables;
    options.Env = {{"HTTP_PROXY", gitea_.url()}};
    return run(options);
  }

  GiteaStandIn gitea_{"http://gitea.invalid", "quillory", "quillory", kToken};
  fs::path dir_;
  fs::path installed_;
};

TEST_F(ReleaseRoundTrip, PublishedReleaseIsInstalledByUpdate) {
  ASSERT_EQ(installed("version").Out, "1.0.0\n");

  Outcome published = publish(RELEASE_TRUSTED_KEY, (dir_ / "token").string());
  ASSERT_EQ(published.Status, 0) << published.Out << published.Err;
  EXPECT_EQ(published.Out.find(kToken), std::string::npos);
  EXPECT_EQ(published.Err.find(kToken), std::string::npos);

  const std::vector<StoredRelease> releases = gitea_.releases();
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].TagName, "v1.0.1");
  ASSERT_EQ(releases[0].Assets.size(), 2u);
  EXPECT_EQ(releases[0].Assets[0].Name, kAsset);
  EXPECT_EQ(releases[0].Assets[1].Name, std::string(kAsset) + ".minisig");
  EXPECT_TRUE(releases[0].Assets[0].Content == readFile(RELEASE_NEW_BINARY)) << "the asset is not the 1.0.1 binary";
  const std::string& signature = releases[0].Assets[1].Content;
  std::size_t trusted = signature.find("\ntrusted comment: ");
  ASSERT_NE(trusted, std::string::npos) << signature;
  const std::string comment = signature.substr(trusted + 1, signature.find('\n', trusted + 1) - trusted - 1);
  EXPECT_EQ(comment, std::string("trusted comment: file:") + kAsset + " tag:v1.0.1");
  EXPECT_NE(published.Out.find(std::string(kAsset) + ": needs "), std::string::npos) << published.Out;
  EXPECT_NE(published.Out.find("newest glibc symbol version GLIBC_2."), std::string::npos) << published.Out;
  for (const SeenRequest& request : gitea_.requests()) {
    SCOPED_TRACE(request.Path);
    EXPECT_EQ(request.Authorization, std::string("token ") + kToken);
  }

  Outcome updated = installed("update");
  ASSERT_EQ(updated.Status, 0) << updated.Out << updated.Err;
  EXPECT_EQ(updated.Out, "Actualizando de 1.0.0 a v1.0.1...\nActualizado exitosamente a v1.0.1\n");
  EXPECT_EQ(installed("version").Out, "1.0.1\n");
  EXPECT_EQ(directoryNames(dir_ / "bin"), std::vector<std::string>{"quillory"});
  EXPECT_TRUE(readFile(installed_) == readFile(RELEASE_NEW_BINARY));
}

TEST_F(ReleaseRoundTrip, ReleaseSignedWithAnotherKeyIsRefused) {
  const std::string before = readFile(installed_);
  Outcome published = publish(RELEASE_OTHER_KEY, (dir_ / "token").string());
  ASSERT_EQ(published.Status, 0) << published.Out << published.Err;

  Outcome updated = installed("update");
  EXPECT_EQ(updated.Status, 1) << updated.Out << updated.Err;
  EXPECT_EQ(updated.Err.rfind("Error: ", 0), 0u) << updated.Err;
  EXPECT_EQ(updated.Out.find("Actualizado exitosamente"), std::string::npos) << updated.Out;
  EXPECT_TRUE(readFile(installed_) == before) << "the executable changed";
  EXPECT_EQ(directoryNames(dir_ / "bin"), std::vector<std::string>{"quillory"});
  EXPECT_EQ(installed("version").Out, "1.0.0\n");
}

// What the binary needs from the system is checked before anything is sent.
// The script reads the glibc floor from the README beside it, so a copy of
// it runs in a tree whose README states each floor.
TEST_F(ReleaseRoundTrip, BinaryThatNeedsMoreThanTheReadmeSaysIsNotPublished) {
  fs::create_directories(dir_ / "tree" / "scripts");
  fs::copy_file(RELEASE_SCRIPT, dir_ / "tree" / "scripts" / "release");
  const struct {
    const char* Readme;
    std::string Error;
  } kCases[] = {
      {"It runs on any Linux with **glibc 2.17 or newer** and libcurl.\n", "newer than the floor 2.17 in README.md"},
      {"It runs on any Linux with glibc and libcurl.\n", "README.md states no glibc floor"},
      // The test's binary is an everyday build, with shared Boost.JSON.
      {"It runs on any Linux with **glibc 99.0 or newer** and libcurl.\n",
       std::string(kAsset) + " needs libraries beyond glibc: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Readme);
    std::ofstream(dir_ / "tree" / "README.md") << c.Readme;
    Outcome published =
        publish(RELEASE_TRUSTED_KEY, (dir_ / "token").string(), {}, (dir_ / "tree" / "scripts" / "release").string());
    EXPECT_NE(published.Status, 0);
    EXPECT_NE(published.Err.find(c.Error), std::string::npos) << published.Err;
    EXPECT_TRUE(gitea_.requests().empty());
    EXPECT_EQ(published.Out.find("Signing"), std::string::npos) << published.Out;
  }
}

TEST_F(ReleaseRoundTrip, RejectedTokenPublishesNothingAndIsNotPrinted) {
  std::ofstream(dir_ / "wrong") << "wrong-" << kToken << "\n";
  Outcome published = publish(RELEASE_TRUSTED_KEY, (dir_ / "wrong").string());
  EXPECT_NE(published.Status, 0);
  EXPECT_NE(published.Err.find("401"), std::string::npos) << published.Err;
  EXPECT_EQ(published.Out.find(kToken), std::string::npos);
  EXPECT_EQ(published.Err.find(kToken), std::string::npos);
  EXPECT_TRUE(gitea_.releases().empty());
}

}  // namespace
}  // namespace quillory::release
