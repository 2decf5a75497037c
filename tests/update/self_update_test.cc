#include "update/self_update.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_gitea.h"
#include "update/test_signing.h"
#include "update/update_files.h"

namespace quillory {
namespace {

using fakes::FakeGitea;
using fakes::GiteaAssetEntry;
using testing::SignatureAlgorithm;
using testing::TempDir;
using testing::TestKey;

#if defined(__aarch64__)
constexpr const char* kPlatform = "linux/arm64";
constexpr const char* kAsset = "quillory_linux_arm64";
#else
constexpr const char* kPlatform = "linux/amd64";
constexpr const char* kAsset = "quillory_linux_amd64";
#endif

const std::string kOldBytes = "#!/bin/sh\necho old\n";
const std::string kNewBytes = "#!/bin/sh\necho new\n";
const std::string kReleasePath = FakeGitea::releasePath("acme", "quillory");
const std::string kAssetPath = std::string("/attachments/") + kAsset;
const std::string kSignaturePath = kAssetPath + ".minisig";

// An executable "tool" in a directory of its own, reached through a link that
// plays the part of /proc/self/exe.
class SelfUpdate : public ::testing::Test {
 public:
  void SetUp() override {
    target_ = bin_ / "tool";
    testing::writeFile(target_, kOldBytes, 0755);
    link_ = links_ / "exe";
    ASSERT_EQ(::symlink(target_.c_str(), link_.c_str()), 0);
  }

  UpdateSettings settings(const FakeGitea& gitea) {
    UpdateSettings s;
    s.GiteaURL = gitea.url();
    s.RepoOwner = "acme";
    s.RepoName = "quillory";
    s.ReleasePublicKey = key_.publicKeyLine();
    s.Version = "1.4.0";
    s.ExecutableLink = link_;
    s.Print = [this](std::string_view text) { out_ += text; };
    return s;
  }

  // Release v1.5.0 with the platform asset and its signature.
  void publish(FakeGitea& gitea, const std::string& bytes,
               SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed) {
    gitea.latestRelease("acme", "quillory", "v1.5.0",
                        {{"checksums.txt", gitea.url() + "/attachments/checksums.txt"},
                         {kAsset, gitea.url() + kAssetPath},
                         {std::string(kAsset) + ".minisig", gitea.url() + kSignaturePath}});
    gitea.file(kAssetPath, bytes);
    gitea.file(kSignaturePath, testing::signMinisign(key_, bytes, algorithm));
  }

  void expectUntouched() {
    EXPECT_EQ(testing::listing(bin_.path()), std::vector<std::string>{"tool"});
    EXPECT_EQ(testing::readFile(target_), kOldBytes);
    EXPECT_EQ(testing::fileMode(target_), 0755u);
  }

  void expectReplaced(const std::string& bytes, mode_t mode) {
    EXPECT_EQ(testing::listing(bin_.path()), std::vector<std::string>{"tool"});
    EXPECT_EQ(testing::readFile(target_), bytes);
    EXPECT_EQ(testing::fileMode(target_), mode);
  }

  TempDir bin_;
  TempDir links_;
  std::string target_;
  std::string link_;
  TestKey key_ = TestKey::generate();
  std::string out_;
};

TEST_F(SelfUpdate, FailuresBeforeReplacingLeaveEverythingAsItWas) {
  const TestKey other = TestKey::generate();
  const std::string announcement = "Actualizando de 1.4.0 a v1.5.0...\n";
  const struct {
    const char* Name;
    std::function<void(SelfUpdate&, FakeGitea&, UpdateSettings&)> Setup;
    std::string Error;
    std::string Output;
    std::vector<std::string> Paths;
  } kCases[] = {
      {"default settings",
       [](SelfUpdate&, FakeGitea&, UpdateSettings& s) {
         s.GiteaURL = s.RepoOwner = s.RepoName = s.ReleasePublicKey = "";
       },
       "GiteaURL, RepoOwner y RepoName deben estar definidos vía -ldflags",
       "",
       {}},
      {"no repository name",
       [](SelfUpdate&, FakeGitea&, UpdateSettings& s) { s.RepoName = ""; },
       "GiteaURL, RepoOwner y RepoName deben estar definidos vía -ldflags",
       "",
       {}},
      {"version dev",
       [](SelfUpdate& t, FakeGitea& g, UpdateSettings& s) {
         t.publish(g, kNewBytes);
         s.Version = "dev";
       },
       "error comparando versiones: formato de versión inválido: dev",
       "",
       {kReleasePath}},
      {"release 404",
       [](SelfUpdate&, FakeGitea& g, UpdateSettings&) {
         g.latestReleaseAnswer("acme", "quillory", {404, R"({"message":"not found"})"});
       },
       "gitea respondió con código 404",
       "",
       {kReleasePath}},
      {"release 204",
       [](SelfUpdate&, FakeGitea& g, UpdateSettings&) {
         g.latestReleaseAnswer("acme", "quillory", {204, ""});
       },
       "gitea respondió con código 204",
       "",
       {kReleasePath}},
      {"release 500 with a valid body",
       [](SelfUpdate&, FakeGitea& g, UpdateSettings&) {
         g.latestReleaseAnswer("acme", "quillory", {500, R"({"tag_name":"v9.9.9","assets":[]})"});
       },
       "gitea respondió con código 500",
       "",
       {kReleasePath}},
      {"empty body",
       [](SelfUpdate&, FakeGitea& g, UpdateSettings&) {
         g.latestReleaseAnswer("acme", "quillory", {200, ""});
       },
       "error parseando respuesta de Gitea: incomplete JSON",
       "",
       {kReleasePath}},
      {"malformed body",
       [](SelfUpdate&, FakeGitea& g, UpdateSettings&) {
         g.latestReleaseAnswer("acme", "quillory", {200, "{\"tag_name\":"});
       },
       "error parseando respuesta de Gitea: incomplete JSON",
       "",
       {kReleasePath}},
      {"tag of the wrong type",
       [](SelfUpdate&, FakeGitea& g, UpdateSettings&) {
         g.latestReleaseAnswer("acme", "quillory", {200, R"({"tag_name":150,"assets":[]})"});
       },
       "error parseando respuesta de Gitea: json: cannot unmarshal number into field tag_name of type string",
       "",
       {kReleasePath}},
      {"asset of the wrong type",
       [](SelfUpdate&, FakeGitea& g, UpdateSettings&) {
         g.latestReleaseAnswer("acme", "quillory", {200, R"({"tag_name":"v1.5.0","assets":[1]})"});
       },
       "error parseando respuesta de Gitea: json: cannot unmarshal number into field assets of type object",
       "",
       {kReleasePath}},
      {"null assets",
       [](SelfUpdate&, FakeGitea& g, UpdateSettings&) {
         g.latestReleaseAnswer("acme", "quillory", {200, R"({"tag_name":"v1.5.0","assets":null})"});
       },
       std::string("no se encontró asset para la plataforma ") + kPlatform,
       "",
       {kReleasePath}},
      {"missing tag_name",
       [](SelfUpdate&, FakeGitea& g, UpdateSettings&) {
         g.latestReleaseAnswer("acme", "quillory", {200, R"({"assets":[]})"});
       },
       "error comparando versiones: formato de versión inválido: ",
       "",
       {kReleasePath}},
      {"no asset for the platform",
       [](SelfUpdate&, FakeGitea& g, UpdateSettings&) {
         g.latestRelease("acme", "quillory", "v1.5.0", {{"quillory_windows_amd64.exe", g.url() + "/a/win"}});
       },
       std::string("no se encontró asset para la plataforma ") + kPlatform,
       "",
       {kReleasePath}},
      {"first matching asset has no address",
       [](SelfUpdate& t, FakeGitea& g, UpdateSettings&) {
         t.publish(g, kNewBytes);
         g.latestRelease("acme", "quillory", "v1.5.0",
                         {{kAsset, ""},
                          {kAsset, g.url() + kAssetPath},
                          {std::string(kAsset) + ".minisig", g.url() + kSignaturePath}});
       },
       std::string("no se encontró asset para la plataforma ") + kPlatform,
       "",
       {kReleasePath}},
      {"name differs in case",
       [](SelfUpdate& t, FakeGitea& g, UpdateSettings&) {
         t.publish(g, kNewBytes);
         g.latestRelease("acme", "quillory", "v1.5.0",
                         {{"Quillory_Linux_" + std::string(kAsset).substr(15), g.url() + kAssetPath},
                          {std::string(kAsset) + ".minisig", g.url() + kSignaturePath}});
       },
       std::string("no se encontró asset para la plataforma ") + kPlatform,
       "",
       {kReleasePath}},
      {"signature asset missing",
       [](SelfUpdate& t, FakeGitea& g, UpdateSettings&) {
         t.publish(g, kNewBytes);
         g.latestRelease("acme", "quillory", "v1.5.0", {{kAsset, g.url() + kAssetPath}});
       },
       std::string("no se encontró firma para la plataforma ") + kPlatform,
       "",
       {kReleasePath}},
      {"signature download 404",
       [](SelfUpdate& t, FakeGitea& g, UpdateSettings&) {
         t.publish(g, kNewBytes);
         g.file(kSignaturePath, "not found", 404);
       },
       "error descargando firma: código 404",
       "",
       {kReleasePath, kSignaturePath}},
      {"signature by another key",
       [&other](SelfUpdate&, FakeGitea& g, UpdateSettings&) {
         g.latestRelease(
             "acme", "quillory", "v1.5.0",
             {{kAsset, g.url() + kAssetPath}, {std::string(kAsset) + ".minisig", g.url() + kSignaturePath}});
         g.file(kAssetPath, kNewBytes);
         g.file(kSignaturePath, testing::signMinisign(other, kNewBytes, SignatureAlgorithm::Prehashed));
       },
       "error verificando firma: la firma fue hecha con otra clave (id " + other.idText() + ", se esperaba " +
           key_.idText() + ")",
       announcement,
       {kReleasePath, kSignaturePath, kAssetPath}},
      {"signature does not match the content",
       [](SelfUpdate& t, FakeGitea& g, UpdateSettings&) {
         t.publish(g, kNewBytes);
         g.file(kAssetPath, kNewBytes + "tampered");
       },
       "error verificando firma: la firma no corresponde al archivo descargado",
       announcement,
       {kReleasePath, kSignaturePath, kAssetPath}},
      {"empty public key",
       [](SelfUpdate& t, FakeGitea& g, UpdateSettings& s) {
         t.publish(g, kNewBytes);
         s.ReleasePublicKey = "";
       },
       "error verificando firma: clave pública de release no configurada",
       announcement,
       {kReleasePath, kSignaturePath, kAssetPath}},
      {"asset download 404",
       [](SelfUpdate& t, FakeGitea& g, UpdateSettings&) {
         t.publish(g, kNewBytes);
         g.file(kAssetPath, "gone", 404);
       },
       "error descargando asset: código 404",
       announcement,
       {kReleasePath, kSignaturePath, kAssetPath}},
      {"executable link unreadable",
       [](SelfUpdate& t, FakeGitea& g, UpdateSettings& s) {
         t.publish(g, kNewBytes);
         s.ExecutableLink = t.links_ / "missing";
       },
       "error aplicando actualización: readlink " + (links_ / "missing") + ": no such file or directory",
       announcement,
       {kReleasePath, kSignaturePath, kAssetPath}},
  };
  FakeGitea gitea;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    gitea.clear();
    UpdateSettings s = settings(gitea);
    out_.clear();
    c.Setup(*this, gitea, s);
    Result<void> r = doUpdate(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.Error);
    EXPECT_EQ(out_, c.Output);
    EXPECT_EQ(gitea.paths(), c.Paths);
    expectUntouched();
  }
}

TEST_F(SelfUpdate, UpToDateOrOlderReleaseDownloadsNothing) {
  FakeGitea gitea;
  for (const char* tag : {"v1.4.0", "1.4.0", "v1.4.0-rc2", "v1.3.9", "0.99.0"}) {
    SCOPED_TRACE(tag);
    gitea.clear();
    publish(gitea, kNewBytes);
    gitea.latestRelease("acme", "quillory", tag, {{kAsset, gitea.url() + kAssetPath}});
    out_.clear();
    Result<void> r = doUpdate(settings(gitea));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(out_, "Ya estás en la última versión: 1.4.0\n");
    EXPECT_EQ(gitea.paths(), std::vector<std::string>{kReleasePath});
    expectUntouched();
  }
}

TEST_F(SelfUpdate, IgnoresWhatFollowsTheReleaseObject) {
  FakeGitea gitea;
  gitea.latestReleaseAnswer("acme", "quillory", {200, R"({"tag_name":"v1.4.0","assets":null} {"tag_name":"v9.0.0"})"});
  Result<void> r = doUpdate(settings(gitea));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(out_, "Ya estás en la última versión: 1.4.0\n");
  expectUntouched();
}

TEST_F(SelfUpdate, RefusesASignatureAddressOfAnotherScheme) {
  FakeGitea gitea;
  publish(gitea, kNewBytes);
  gitea.latestRelease("acme", "quillory", "v1.5.0",
                      {{kAsset, gitea.url() + kAssetPath}, {std::string(kAsset) + ".minisig", "file:///etc/hostname"}});
  Result<void> r = doUpdate(settings(gitea));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("error descargando firma: Get \"file:///etc/hostname\": "))
      << r.error().text();
  EXPECT_EQ(out_, "");
  EXPECT_EQ(gitea.paths(), std::vector<std::string>{kReleasePath});
  expectUntouched();
}

TEST_F(SelfUpdate, ReplacesTheExecutableWithTheVerifiedAsset) {
  FakeGitea gitea;
  for (SignatureAlgorithm algorithm : {SignatureAlgorithm::Prehashed, SignatureAlgorithm::Legacy}) {
    SCOPED_TRACE(algorithm == SignatureAlgorithm::Prehashed ? "ED" : "Ed");
    testing::writeFile(target_, kOldBytes, 0755);
    gitea.clear();
    publish(gitea, kNewBytes, algorithm);
    out_.clear();
    Result<void> r = doUpdate(settings(gitea));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(out_, "Actualizando de 1.4.0 a v1.5.0...\nActualizado exitosamente a v1.5.0\n");
    EXPECT_EQ(gitea.paths(), (std::vector<std::string>{kReleasePath, kSignaturePath, kAssetPath}));
    // The previous file is moved away, not rewritten: the new one is a fresh
    // file made with 0755 less the umask.
    expectReplaced(kNewBytes, 0755 & ~testing::currentUmask());
    for (const fakes::RecordedRequest& request : gitea.requests()) {
      EXPECT_EQ(request.Method, "GET");
      EXPECT_FALSE(request.hasHeader("Authorization"));
      EXPECT_EQ(request.Body, "");
    }
  }
}

TEST_F(SelfUpdate, FollowsARedirectedDownload) {
  FakeGitea gitea;
  publish(gitea, kNewBytes);
  gitea.latestRelease("acme", "quillory", "v1.5.0",
                      {{kAsset, gitea.url() + "/acme/quillory/releases/download/v1.5.0/asset"},
                       {std::string(kAsset) + ".minisig", gitea.url() + kSignaturePath}});
  gitea.redirect("/acme/quillory/releases/download/v1.5.0/asset", gitea.url() + "/storage/blob-1", 302);
  gitea.redirect("/storage/blob-1", kAssetPath, 307);
  Result<void> r = doUpdate(settings(gitea));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(gitea.paths(),
            (std::vector<std::string>{kReleasePath, kSignaturePath, "/acme/quillory/releases/download/v1.5.0/asset",
                                      "/storage/blob-1", kAssetPath}));
  expectReplaced(kNewBytes, 0755 & ~testing::currentUmask());
}

TEST_F(SelfUpdate, RemovesAStaleOldFileAndReusesAStaleNewFile) {
  testing::writeFile(bin_ / ".tool.old", "left by an earlier run", 0644);
  testing::writeFile(bin_ / ".tool.new", std::string(4096, 'x'), 0700);
  FakeGitea gitea;
  publish(gitea, kNewBytes);
  Result<void> r = doUpdate(settings(gitea));
  ASSERT_TRUE(r) << r.error().text();
  // The reused file was truncated (no trailing x) and kept its own mode.
  expectReplaced(kNewBytes, 0700);
}

TEST_F(SelfUpdate, TrimsADeletedMarkAndCleansTheLinkTarget) {
  ASSERT_EQ(::unlink(link_.c_str()), 0);
  const std::string reported = bin_.path() + "//./sub/../tool (deleted)";
  ASSERT_EQ(::symlink(reported.c_str(), link_.c_str()), 0);
  FakeGitea gitea;
  publish(gitea, kNewBytes);
  Result<void> r = doUpdate(settings(gitea));
  ASSERT_TRUE(r) << r.error().text();
  expectReplaced(kNewBytes, 0755 & ~testing::currentUmask());
}

TEST_F(SelfUpdate, AFailedMoveOfTheTargetLeavesTheNewFileBesideIt) {
  // The link names a file that is not there: the new file is written, the
  // first move fails.
  ASSERT_EQ(::unlink(link_.c_str()), 0);
  const std::string absent = bin_ / "absent";
  ASSERT_EQ(::symlink(absent.c_str(), link_.c_str()), 0);
  FakeGitea gitea;
  publish(gitea, kNewBytes);
  Result<void> r = doUpdate(settings(gitea));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "error aplicando actualización: rename " + absent + " " + (bin_ / ".absent.old") +
                                  ": no such file or directory");
  EXPECT_EQ(testing::listing(bin_.path()), (std::vector<std::string>{".absent.new", "tool"}));
  EXPECT_EQ(testing::readFile(bin_ / ".absent.new"), kNewBytes);
  EXPECT_EQ(testing::readFile(target_), kOldBytes);
}

TEST_F(SelfUpdate, RefusesAnAssetAddressOfAnotherScheme) {
  FakeGitea gitea;
  publish(gitea, kNewBytes);
  gitea.latestRelease(
      "acme", "quillory", "v1.5.0",
      {{kAsset, "file:///etc/hostname"}, {std::string(kAsset) + ".minisig", gitea.url() + kSignaturePath}});
  Result<void> r = doUpdate(settings(gitea));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("error descargando asset: Get \"file:///etc/hostname\": "))
      << r.error().text();
  expectUntouched();
}

TEST_F(SelfUpdate, ReleaseQueryFailuresNameTheAddress) {
  std::string closedURL;
  {
    FakeGitea closed;
    closedURL = closed.url();
  }
  const struct {
    std::string GiteaURL;
    std::string Address;
  } kCases[] = {
      {closedURL, closedURL + "/api/v1/repos/acme/quillory/releases/latest"},
      {closedURL.substr(7), closedURL.substr(7) + "/api/v1/repos/acme/quillory/releases/latest"},
  };
  FakeGitea gitea;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.GiteaURL);
    UpdateSettings s = settings(gitea);
    s.GiteaURL = c.GiteaURL;
    Result<void> r = doUpdate(s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("error consultando Gitea: Get \"" + c.Address + "\": "))
        << r.error().text();
    expectUntouched();
  }
}

TEST_F(SelfUpdate, SendsTheQueryAddressAsWritten) {
  FakeGitea gitea;
  publish(gitea, kNewBytes);
  UpdateSettings s = settings(gitea);
  s.GiteaURL = gitea.url() + "/";
  std::ignore = doUpdate(s);
  ASSERT_FALSE(gitea.paths().empty());
  EXPECT_EQ(gitea.requests().front().Path, "//api/v1/repos/acme/quillory/releases/latest");
}

}  // namespace
}  // namespace quillory
