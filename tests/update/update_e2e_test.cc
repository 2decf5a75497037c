// Runs `quillory update` as a process: the default build, and a copy built
// with release settings whose Gitea host (gitea.invalid) resolves nowhere, so
// that it reaches the stand-in only through HTTP_PROXY.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/fake_gitea.h"
#include "update/test_signing.h"
#include "update/update_files.h"

namespace quillory {
namespace {

using fakes::ChildOptions;
using fakes::ChildProcess;
using fakes::FakeGitea;
using testing::TempDir;

#if defined(__aarch64__)
constexpr const char* kAsset = "quillory_linux_arm64";
#else
constexpr const char* kAsset = "quillory_linux_amd64";
#endif

const std::vector<std::string> kProxyVariables = {"HTTP_PROXY",  "http_proxy",     "HTTPS_PROXY", "https_proxy",
                                                  "NO_PROXY",    "no_proxy",       "ALL_PROXY",   "all_proxy",
                                                  "OUTLINE_URL", "OUTLINE_API_KEY"};

struct Outcome {
  std::string Out;
  std::string Err;
  int Status = -1;
};

Outcome run(const std::string& program, std::vector<std::string> args, const std::string& proxy) {
  ChildOptions options;
  options.Program = program;
  options.Args = std::move(args);
  options.Unset = kProxyVariables;
  if (!proxy.empty()) options.Env["HTTP_PROXY"] = proxy;
  ChildProcess child(options);
  child.closeStdin();
  Outcome result;
  result.Out = child.readRest(std::chrono::seconds(30));
  std::optional<int> status = child.wait(std::chrono::seconds(30));
  result.Status = status ? *status : -1;
  result.Err = child.stderrText();
  return result;
}

// The key baked into the release copy, made the same way the tests sign.
testing::TestKey releaseKey() { return testing::TestKey::fromSeed(0x42, {1, 2, 3, 4, 5, 6, 7, 8}); }

// Release v1.5.0 whose asset is the default build of the program, signed by
// the release copy's key; every address names the unresolvable host.
void publishDefaultBuild(FakeGitea& gitea, const std::string& bytes) {
  const std::string base = "http://gitea.invalid/attachments/";
  gitea.latestRelease("acme", "quillory", "v1.5.0",
                      {{kAsset, base + kAsset}, {std::string(kAsset) + ".minisig", base + kAsset + ".minisig"}});
  gitea.file(std::string("/attachments/") + kAsset, bytes);
  gitea.file(std::string("/attachments/") + kAsset + ".minisig",
             testing::signMinisign(releaseKey(), bytes, testing::SignatureAlgorithm::Prehashed));
}

// A copy of the release build in a directory of its own, named quillory.
std::string installReleaseCopy(const TempDir& dir) {
  const std::string path = dir / "quillory";
  testing::writeFile(path, testing::readFile(QUILLORY_RELEASE_COPY), 0755);
  return path;
}

TEST(UpdateCommand, DefaultBuildRefusesWithoutTouchingTheNetwork) {
  FakeGitea gitea;
  Outcome r = run(QUILLORY_BINARY, {"update", "--force", "extra"}, gitea.url());
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Error: GiteaURL, RepoOwner y RepoName deben estar definidos vía -ldflags\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(gitea.requests().empty());
}

TEST(UpdateCommand, ReleaseCopyCarriesTheTestKey) {
  EXPECT_EQ(releaseKey().publicKeyLine(), QUILLORY_UPDATE_TEST_KEY);
  Outcome r = run(QUILLORY_RELEASE_COPY, {"version"}, "");
  EXPECT_EQ(r.Out, "1.4.0\n");
}

TEST(UpdateCommand, ReplacesItselfAndTheNewExecutableRuns) {
  const std::string newBytes = testing::readFile(QUILLORY_BINARY);
  FakeGitea gitea;
  publishDefaultBuild(gitea, newBytes);
  TempDir dir;
  const std::string program = installReleaseCopy(dir);

  Outcome r = run(program, {"update"}, gitea.url());
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Out, "Actualizando de 1.4.0 a v1.5.0...\nActualizado exitosamente a v1.5.0\n");
  EXPECT_EQ(r.Status, 0);

  std::vector<std::string> targets;
  for (const fakes::RecordedRequest& request : gitea.requests()) targets.push_back(request.Path);
  EXPECT_EQ(targets, (std::vector<std::string>{"http://gitea.invalid/api/v1/repos/acme/quillory/releases/latest",
                                               std::string("http://gitea.invalid/attachments/") + kAsset + ".minisig",
                                               std::string("http://gitea.invalid/attachments/") + kAsset}));

  EXPECT_EQ(testing::listing(dir.path()), std::vector<std::string>{"quillory"});
  EXPECT_TRUE(testing::readFile(program) == newBytes) << "the executable does not hold the release's bytes";
  EXPECT_EQ(testing::fileMode(program), 0755 & ~testing::currentUmask());
  Outcome after = run(program, {"version"}, "");
  EXPECT_EQ(after.Out, "dev\n");
  EXPECT_EQ(after.Status, 0);
}

TEST(UpdateCommand, StartedThroughALinkReplacesTheLinkedFile) {
  const std::string newBytes = testing::readFile(QUILLORY_BINARY);
  FakeGitea gitea;
  publishDefaultBuild(gitea, newBytes);
  TempDir dir;
  TempDir links;
  const std::string program = installReleaseCopy(dir);
  const std::string link = links / "quillory";
  ASSERT_EQ(::symlink(program.c_str(), link.c_str()), 0);

  Outcome r = run(link, {"update"}, gitea.url());
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(testing::listing(dir.path()), std::vector<std::string>{"quillory"});
  EXPECT_TRUE(testing::readFile(program) == newBytes) << "the linked file was not replaced";
  EXPECT_EQ(testing::listing(links.path()), std::vector<std::string>{"quillory"});
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), program);
}

TEST(UpdateCommand, AlreadyUpToDate) {
  FakeGitea gitea;
  gitea.latestRelease("acme", "quillory", "v1.4.0", {{kAsset, "http://gitea.invalid/attachments/x"}});
  TempDir dir;
  const std::string program = installReleaseCopy(dir);
  Outcome r = run(program, {"update"}, gitea.url());
  EXPECT_EQ(r.Out, "Ya estás en la última versión: 1.4.0\n");
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(gitea.requests().size(), 1u);
  EXPECT_TRUE(testing::readFile(program) == testing::readFile(QUILLORY_RELEASE_COPY));
}

// The sanitizer options of a sanitized run may name a suppressions file in
// the checkout, which another user cannot read when the checkout is private
// (a clone in /root): such a child gets a copy in readable, a directory it
// may enter.
void giveReadableSuppressions(ChildOptions& options, const TempDir& readable) {
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string text = value;
    const std::string key = "suppressions=";
    std::size_t at = text.rfind(key, 0) == 0 ? 0 : text.find(":" + key);
    if (at == std::string::npos) continue;
    const std::size_t start = at + (at == 0 ? 0 : 1) + key.size();
    const std::size_t end = std::min(text.find(':', start), text.size());
    const std::string copy = readable / (std::string(name) + ".supp");
    testing::writeFile(copy, testing::readFile(text.substr(start, end - start)), 0644);
    text.replace(start, end - start, copy);
    options.Env[name] = text;
  }
}

// Root may write anywhere, so the run drops to the unprivileged user nobody
// (setpriv) in a directory owned by root; other users run it as themselves in
// a directory without write permission.
TEST(UpdateCommand, UnwritableDirectoryFailsAtCreatingTheNewFile) {
  const bool root = ::geteuid() == 0;
  if (root && !std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  FakeGitea gitea;
  publishDefaultBuild(gitea, testing::readFile(QUILLORY_BINARY));
  TempDir dir;
  const std::string program = installReleaseCopy(dir);
  ASSERT_EQ(::chmod(dir.path().c_str(), root ? 0755 : 0555), 0);

  ChildOptions options;
  options.Unset = kProxyVariables;
  options.Env["HTTP_PROXY"] = gitea.url();
  TempDir readable;
  if (root) {
    ASSERT_EQ(::chmod(readable.path().c_str(), 0755), 0);
    giveReadableSuppressions(options, readable);
    options.Program = "/usr/bin/setpriv";
    options.Args = {"--reuid=65534", "--regid=65534", "--clear-groups", program, "update"};
  } else {
    options.Program = program;
    options.Args = {"update"};
  }
  ChildProcess child(options);
  child.closeStdin();
  const std::string out = child.readRest(std::chrono::seconds(30));
  std::optional<int> status = child.wait(std::chrono::seconds(30));
  EXPECT_EQ(out, "Actualizando de 1.4.0 a v1.5.0...\n");
  EXPECT_EQ(child.stderrText(),
            "Error: error aplicando actualización: open " + dir.path() + "/.quillory.new: permission denied\n");
  EXPECT_EQ(status, std::optional<int>(1));
  EXPECT_EQ(testing::listing(dir.path()), std::vector<std::string>{"quillory"});
  EXPECT_TRUE(testing::readFile(program) == testing::readFile(QUILLORY_RELEASE_COPY));
  EXPECT_EQ(testing::fileMode(program), 0755u);
}

TEST(UpdateCommand, SignatureByAnotherKeyChangesNothing) {
  const std::string bytes = testing::readFile(QUILLORY_BINARY);
  FakeGitea gitea;
  publishDefaultBuild(gitea, bytes);
  const testing::TestKey other = testing::TestKey::generate();
  gitea.file(std::string("/attachments/") + kAsset + ".minisig",
             testing::signMinisign(other, bytes, testing::SignatureAlgorithm::Prehashed));
  TempDir dir;
  const std::string program = installReleaseCopy(dir);
  Outcome r = run(program, {"update"}, gitea.url());
  EXPECT_EQ(r.Out, "Actualizando de 1.4.0 a v1.5.0...\n");
  EXPECT_EQ(r.Err, "Error: error verificando firma: la firma fue hecha con otra clave (id " + other.idText() +
                       ", se esperaba 0807060504030201)\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(testing::listing(dir.path()), std::vector<std::string>{"quillory"});
  EXPECT_TRUE(testing::readFile(program) == testing::readFile(QUILLORY_RELEASE_COPY));
}

}  // namespace
}  // namespace quillory
