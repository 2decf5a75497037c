/*
 * Drives doUpdate from the release query to the replaced file, with a real curl transport, a fake
 * Gitea server and an executable in a temporary directory. The requests and output show the order
 * that the update keeps: release query, version comparison, signature download, announcement,
 * asset download, signature check, replacement. A test publishes a signed release, bends one part
 * of it or of the settings, runs the update, and then compares the error, the printed text, the
 * requested paths or the directory. The fixture's key signs what publish() serves and is also the
 * key given in the settings, so a release is accepted unless a test changes something.
 */
#include "update/self_update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_gitea.h"
#include "update/oversized_answer.h"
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
// Chosen when the tests are compiled, so these names agree with the platform the update code is
// built for. One form appears in messages, the other is the asset name looked for in the release.
constexpr const char* kPlatform = "linux/arm64";
constexpr const char* kAsset = "quillory_linux_arm64";
#else
constexpr const char* kPlatform = "linux/amd64";
constexpr const char* kAsset = "quillory_linux_amd64";
#endif

// Old and new contents are both 19 bytes long, so a comparison of sizes would not tell them apart;
// the checks compare the bytes.
const std::string kOldBytes = "#!/bin/sh\necho old\n";
const std::string kNewBytes = "#!/bin/sh\necho new\n";
const std::string kReleasePath = FakeGitea::releasePath("acme", "quillory");
// Built from the constants above it. Objects in one source file are initialized from top to
// bottom, so moving this or the signature path above what it uses would read a string not yet
// constructed.
const std::string kAssetPath = std::string("/attachments/") + kAsset;
const std::string kSignaturePath = kAssetPath + ".minisig";

// An executable "tool" in a directory of its own, reached through a link that
// plays the part of /proc/self/exe.
class SelfUpdate : public ::testing::Test {
 public:
  // The link lives in a directory apart from the executable, so a listing of bin_ shows just
  // "tool" and whatever an update left beside it.
  void SetUp() override {
    target_ = bin_ / "tool";
    testing::writeFile(target_, kOldBytes, 0755);
    link_ = links_ / "exe";
    ASSERT_EQ(::symlink(target_.c_str(), link_.c_str()), 0);
  }

  // Settings that succeed against publish(). The size bounds keep their defaults unless a test
  // sets them. Print captures this fixture, so the settings must not outlive it.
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

  // Release v1.5.0 (or the given tag) with the platform asset and its signature.
  void publish(FakeGitea& gitea, const std::string& bytes, SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed,
               std::string_view comment = testing::kDefaultTrustedComment, const std::string& tag = "v1.5.0") {
    // checksums.txt comes first and no file is registered for it, so the update has to pick its
    // asset by name and not by position.
    gitea.latestRelease("acme", "quillory", tag,
                        {{"checksums.txt", gitea.url() + "/attachments/checksums.txt"},
                         {kAsset, gitea.url() + kAssetPath},
                         {std::string(kAsset) + ".minisig", gitea.url() + kSignaturePath}});
    // Tests call latestRelease() or file() again after this to replace one answer and keep the
    // rest. The signature is made over the bytes given here, so replacing the asset afterwards
    // makes the two disagree.
    gitea.file(kAssetPath, bytes);
    gitea.file(kSignaturePath, testing::signMinisign(key_, bytes, algorithm, comment));
  }

  // The listing must match exactly, so a leftover .tool.new or .tool.old fails here as surely as a
  // changed executable does.
  void expectUntouched() {
    EXPECT_EQ(testing::listing(bin_.path()), std::vector<std::string>{"tool"});
    EXPECT_EQ(testing::readFile(target_), kOldBytes);
    EXPECT_EQ(testing::fileMode(target_), 0755u);
  }

  // Also demands that neither the new file nor the kept old one remains in the directory after a
  // success.
  void expectReplaced(const std::string& bytes, mode_t mode) {
    EXPECT_EQ(testing::listing(bin_.path()), std::vector<std::string>{"tool"});
    EXPECT_EQ(testing::readFile(target_), bytes);
    EXPECT_EQ(testing::fileMode(target_), mode);
  }

  TempDir bin_;
  TempDir links_;
  std::string target_;
  std::string link_;
  // Made anew for each test, since gtest builds a fresh fixture object each time. Expected texts
  // therefore take key ids from idText() and cannot spell them out.
  TestKey key_ = TestKey::generate();
  // Collects what the update prints over all runs in a test, so loops clear it before each run
  // whose output they compare.
  std::string out_;
  std::unique_ptr<Transport> http_ = newCurlTransport();
};

TEST_F(SelfUpdate, FailuresBeforeReplacingLeaveEverythingAsItWas) {
  const TestKey other = TestKey::generate();
  const std::string announcement = "Actualizando de 1.4.0 a v1.5.0...\n";
  const struct {
    const char* Name;
    // Runs after the default settings are made and the server is cleared, so it can alter either
    // one, or publish a release first and then spoil a part of it.
    std::function<void(SelfUpdate&, FakeGitea&, UpdateSettings&)> Setup;
    std::string Error;
    // Tells on which side of the announcement the failure fell: empty means the update stopped
    // before starting on the asset.
    std::string Output;
    // Compared as a whole and in order, so one request too many fails just like a missing one.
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
         // A full release is published so that the version is the only obstacle. The query is
         // still made first, and "dev" fails when the two versions are compared.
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
         // A success status other than 200 is refused as well, before the empty body could be
         // reported as bad JSON.
         g.latestReleaseAnswer("acme", "quillory", {204, ""});
       },
       "gitea respondió con código 204",
       "",
       {kReleasePath}},
      {"release 500 with a valid body",
       [](SelfUpdate&, FakeGitea& g, UpdateSettings&) {
         // The body is valid and names a newer version, so this passes only if the status is
         // looked at first.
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
         // Null counts as an empty list and not as a parse error. The tag must be newer than
         // 1.4.0, or the run would end as up to date before any asset is looked for.
         g.latestReleaseAnswer("acme", "quillory", {200, R"({"tag_name":"v1.5.0","assets":null})"});
       },
       std::string("no se encontró asset para la plataforma ") + kPlatform,
       "",
       {kReleasePath}},
      {"missing tag_name",
       [](SelfUpdate&, FakeGitea& g, UpdateSettings&) {
         // An absent tag is read as an empty string, which is why the expected text ends right
         // after the colon.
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
         // The first entry with the right name decides. Its empty address counts as no asset, and
         // the usable entry of the same name behind it is not tried.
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
         // The lack of a signature is found in the release itself, so nothing is downloaded and
         // nothing is announced.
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
         // Set up by hand because publish() signs with the fixture's key, the very one the
         // settings expect.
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
         // Replaces the asset after publish() has signed the original bytes, so the key id matches
         // and only the content is wrong.
         g.file(kAssetPath, kNewBytes + "tampered");
       },
       "error verificando firma: la firma no corresponde al archivo descargado",
       announcement,
       {kReleasePath, kSignaturePath, kAssetPath}},
      {"empty public key",
       [](SelfUpdate& t, FakeGitea& g, UpdateSettings& s) {
         // A missing key is reported at the signature check, after both downloads, and not with
         // the other settings at the start.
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
         // The link is read only when the update is applied, so all three requests have been made
         // by then.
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
    // Drops the previous case's answers and recorded paths; without this, paths() would hold the
    // requests of earlier cases too.
    gitea.clear();
    UpdateSettings s = settings(gitea);
    out_.clear();
    c.Setup(*this, gitea, s);
    Result<void> r = doUpdate(s, *http_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.Error);
    EXPECT_EQ(out_, c.Output);
    EXPECT_EQ(gitea.paths(), c.Paths);
    // No case may change the executable, so it needs no rewriting between cases, unlike in the
    // loops where updates succeed.
    expectUntouched();
  }
}

TEST_F(SelfUpdate, UpToDateOrOlderReleaseDownloadsNothing) {
  FakeGitea gitea;
  // The leading v is optional, and a pre-release of the running version counts as older than it.
  // In "0.99.0" the major number decides: 0 is below 1, although 99 is above 4.
  for (const char* tag : {"v1.4.0", "1.4.0", "v1.4.0-rc2", "v1.3.9", "0.99.0"}) {
    SCOPED_TRACE(tag);
    gitea.clear();
    publish(gitea, kNewBytes);
    // Replaces the v1.5.0 release with one that bears the tag under test. It lists no signature,
    // so going on past the comparison would end in an error and not in success.
    gitea.latestRelease("acme", "quillory", tag, {{kAsset, gitea.url() + kAssetPath}});
    out_.clear();
    Result<void> r = doUpdate(settings(gitea), *http_);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(out_, "Ya estás en la última versión: 1.4.0\n");
    EXPECT_EQ(gitea.paths(), std::vector<std::string>{kReleasePath});
    expectUntouched();
  }
}

TEST_F(SelfUpdate, IgnoresWhatFollowsTheReleaseObject) {
  FakeGitea gitea;
  // Two objects stand one after the other. Reading the second would find v9.0.0 newer than 1.4.0
  // and then fail for lack of an asset; stopping after the first reports that nothing is to be
  // done.
  gitea.latestReleaseAnswer("acme", "quillory", {200, R"({"tag_name":"v1.4.0","assets":null} {"tag_name":"v9.0.0"})"});
  Result<void> r = doUpdate(settings(gitea), *http_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(out_, "Ya estás en la última versión: 1.4.0\n");
  expectUntouched();
}

TEST_F(SelfUpdate, RefusesASignatureAddressOfAnotherScheme) {
  FakeGitea gitea;
  publish(gitea, kNewBytes);
  gitea.latestRelease("acme", "quillory", "v1.5.0",
                      {{kAsset, gitea.url() + kAssetPath}, {std::string(kAsset) + ".minisig", "file:///etc/hostname"}});
  Result<void> r = doUpdate(settings(gitea), *http_);
  ASSERT_FALSE(r);
  // Only the start is compared; the rest is the transport's own wording. The signature is fetched
  // before the announcement, so the output stays empty.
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
    // The pass before has replaced the executable, so the old bytes are put back; otherwise the
    // second algorithm could do nothing and still pass.
    testing::writeFile(target_, kOldBytes, 0755);
    gitea.clear();
    publish(gitea, kNewBytes, algorithm);
    out_.clear();
    Result<void> r = doUpdate(settings(gitea), *http_);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(out_, "Actualizando de 1.4.0 a v1.5.0...\nActualizado exitosamente a v1.5.0\n");
    EXPECT_EQ(gitea.paths(), (std::vector<std::string>{kReleasePath, kSignaturePath, kAssetPath}));
    // The previous file is replaced, not rewritten: the new one is a fresh
    // file with the executable's mode.
    expectReplaced(kNewBytes, 0755);
    // Downloads of a public release must carry no credentials and no body.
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
  // The first hop gives a full address and the second only a path, which has to be resolved
  // against the server that sent it. Both hops show up in the recorded paths, after the signature.
  gitea.redirect("/acme/quillory/releases/download/v1.5.0/asset", gitea.url() + "/storage/blob-1", 302);
  gitea.redirect("/storage/blob-1", kAssetPath, 307);
  Result<void> r = doUpdate(settings(gitea), *http_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(gitea.paths(),
            (std::vector<std::string>{kReleasePath, kSignaturePath, "/acme/quillory/releases/download/v1.5.0/asset",
                                      "/storage/blob-1", kAssetPath}));
  expectReplaced(kNewBytes, 0755);
}

TEST_F(SelfUpdate, RemovesStaleOldAndNewFiles) {
  testing::writeFile(bin_ / ".tool.old", "left by an earlier run", 0644);
  // At 4096 bytes this is far longer than the 19 of the new executable, so writing into it without
  // cutting it would leave a tail of x. Its mode differs from the executable's 0755 too.
  testing::writeFile(bin_ / ".tool.new", std::string(4096, 'x'), 0700);
  FakeGitea gitea;
  publish(gitea, kNewBytes);
  Result<void> r = doUpdate(settings(gitea), *http_);
  ASSERT_TRUE(r) << r.error().text();
  // A fresh file, not the stale one: no trailing x, and the executable's mode.
  expectReplaced(kNewBytes, 0755);
}

TEST_F(SelfUpdate, NewExecutableTakesTheRunningOnesModeWhateverTheMask) {
  // With this mask a file created with 0755 ends up as 0700, so apart from 0700 itself the modes
  // below survive only if the update sets them explicitly.
  const mode_t mask = ::umask(077);
  FakeGitea gitea;
  for (mode_t mode : {0755, 0750, 0700, 0775, 0711}) {
    SCOPED_TRACE(mode);
    testing::writeFile(target_, kOldBytes, mode);
    gitea.clear();
    publish(gitea, kNewBytes);
    Result<void> r = doUpdate(settings(gitea), *http_);
    // EXPECT and not ASSERT: an early return would skip restoring the mask, which belongs to the
    // whole process and would affect later tests.
    EXPECT_TRUE(r) << r.error().text();
    expectReplaced(kNewBytes, mode);
  }
  ::umask(mask);
}

// Whatever stands at the new file's name (a link to a file elsewhere, a
// dangling link, a second name of another file) is removed, never written
// through; what it led to stays as it was.
TEST_F(SelfUpdate, NeverWritesThroughWhatStandsAtTheNewName) {
  const std::string victim = links_ / "victim";
  const std::string nowhere = links_ / "nowhere";
  const std::string newPath = bin_ / ".tool.new";
  const struct {
    const char* Name;
    // An ASSERT inside the lambda returns from the lambda alone: a failed link marks the test
    // failed, but the loop still runs the update.
    std::function<void()> Plant;
  } kCases[] = {
      {"link to an existing file", [&] { ASSERT_EQ(::symlink(victim.c_str(), newPath.c_str()), 0); }},
      {"dangling link", [&] { ASSERT_EQ(::symlink(nowhere.c_str(), newPath.c_str()), 0); }},
      {"hard link", [&] { ASSERT_EQ(::link(victim.c_str(), newPath.c_str()), 0); }},
  };
  FakeGitea gitea;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    testing::writeFile(target_, kOldBytes, 0755);
    // Must come before Plant, since a hard link needs an existing file. The new name is free by
    // then, because expectReplaced() found only "tool" after the previous case.
    testing::writeFile(victim, "victim's own bytes\n", 0644);
    c.Plant();
    gitea.clear();
    publish(gitea, kNewBytes);
    Result<void> r = doUpdate(settings(gitea), *http_);
    ASSERT_TRUE(r) << r.error().text();
    expectReplaced(kNewBytes, 0755);
    // readFile() on a link would show the bytes it leads to, so the checks above could pass with a
    // link moved into place; this one looks at the entry itself.
    EXPECT_FALSE(std::filesystem::is_symlink(target_));
    EXPECT_EQ(testing::readFile(victim), "victim's own bytes\n");
    EXPECT_EQ(testing::fileMode(victim), 0644u);
    // symlink_status() does not follow links, so this would also notice a link created at that
    // name.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(nowhere)));
    EXPECT_EQ(testing::listing(links_.path()), (std::vector<std::string>{"exe", "victim"}));
  }
}

TEST_F(SelfUpdate, TrimsADeletedMarkAndCleansTheLinkTarget) {
  // SetUp() already made this link, and symlink() refuses a name that exists.
  ASSERT_EQ(::unlink(link_.c_str()), 0);
  // Once the mark is cut off, the path must be tidied as text: "//", "./" and "sub/.." drop out
  // and leave the path of "tool". No directory "sub" exists, so asking the system to resolve the
  // path as it stands would fail.
  const std::string reported = bin_.path() + "//./sub/../tool (deleted)";
  ASSERT_EQ(::symlink(reported.c_str(), link_.c_str()), 0);
  FakeGitea gitea;
  publish(gitea, kNewBytes);
  Result<void> r = doUpdate(settings(gitea), *http_);
  ASSERT_TRUE(r) << r.error().text();
  expectReplaced(kNewBytes, 0755);
}

TEST_F(SelfUpdate, AFailureToKeepTheOldExecutableLeavesTheNewFileBesideIt) {
  // Something at the old name that cannot be removed: the new file is
  // written, keeping the old executable fails, the executable stays.
  ASSERT_EQ(::mkdir((bin_ / ".tool.old").c_str(), 0755), 0);
  // A directory with something in it can be removed neither by unlink() nor by rmdir(), so the old
  // name stays taken.
  testing::writeFile(bin_ / ".tool.old/kept", "x", 0644);
  FakeGitea gitea;
  publish(gitea, kNewBytes);
  Result<void> r = doUpdate(settings(gitea), *http_);
  ASSERT_FALSE(r);
  // The old executable is kept by giving it a second name with a hard link, which fails on a name
  // that exists. The running executable is not moved before that.
  EXPECT_EQ(r.error().text(),
            "error aplicando actualización: link " + target_ + " " + (bin_ / ".tool.old") + ": file exists");
  EXPECT_EQ(testing::listing(bin_.path()), (std::vector<std::string>{".tool.new", ".tool.old", "tool"}));
  EXPECT_EQ(testing::readFile(bin_ / ".tool.new"), kNewBytes);
  EXPECT_EQ(testing::fileMode(bin_ / ".tool.new"), 0755u);
  EXPECT_EQ(testing::readFile(target_), kOldBytes);
  EXPECT_EQ(testing::listing(bin_ / ".tool.old"), std::vector<std::string>{"kept"});
}

TEST_F(SelfUpdate, AnExecutableThatIsGoneIsNotReplaced) {
  ASSERT_EQ(::unlink(link_.c_str()), 0);
  const std::string absent = bin_ / "absent";
  // Reading the link succeeds and gives a path, and the failure comes when that path is examined.
  // The "tool" beside it must not be taken in its place.
  ASSERT_EQ(::symlink(absent.c_str(), link_.c_str()), 0);
  FakeGitea gitea;
  publish(gitea, kNewBytes);
  Result<void> r = doUpdate(settings(gitea), *http_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "error aplicando actualización: stat " + absent + ": no such file or directory");
  expectUntouched();
}

TEST_F(SelfUpdate, ASecondUpdateOfTheDirectoryFailsAtOnceAndChangesNothing) {
  FakeGitea gitea;
  publish(gitea, kNewBytes);
  {
    // What a running update holds.
    const int held = ::open(bin_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A flock() lock belongs to the open file and not to the process, so this one also blocks the
    // update run below, which opens the directory for itself.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    Result<void> r = doUpdate(settings(gitea), *http_);
    ::close(held);
    // The descriptor is closed before the assertions, so an early return cannot leave the
    // directory locked.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "error aplicando actualización: otra actualización ya está en curso en " + bin_.path());
    // The lock is asked for only when the update is applied: the announcement is out by then.
    EXPECT_EQ(out_, "Actualizando de 1.4.0 a v1.5.0...\n");
    expectUntouched();
  }
  // The lock went with its holder and left no file behind.
  out_.clear();
  Result<void> r = doUpdate(settings(gitea), *http_);
  ASSERT_TRUE(r) << r.error().text();
  expectReplaced(kNewBytes, 0755);
}

TEST_F(SelfUpdate, RefusesAnAssetAddressOfAnotherScheme) {
  FakeGitea gitea;
  publish(gitea, kNewBytes);
  // The signature address stays valid, so the run gets past that download and fails on the asset.
  gitea.latestRelease(
      "acme", "quillory", "v1.5.0",
      {{kAsset, "file:///etc/hostname"}, {std::string(kAsset) + ".minisig", gitea.url() + kSignaturePath}});
  Result<void> r = doUpdate(settings(gitea), *http_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("error descargando asset: Get \"file:///etc/hostname\": "))
      << r.error().text();
  expectUntouched();
}

TEST_F(SelfUpdate, ReleaseQueryFailuresNameTheAddress) {
  std::string closedURL;
  {
    FakeGitea closed;
    // The server is gone when the block ends, so its address refuses connections. The inner scope
    // is what stops it before the cases run.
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
    Result<void> r = doUpdate(s, *http_);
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
  // The outcome is left open on purpose: this test looks only at the path the query was sent to.
  std::ignore = doUpdate(s, *http_);
  ASSERT_FALSE(gitea.paths().empty());
  // The slash at the end of GiteaURL and the one that starts the query path both remain; neither
  // is dropped in joining them.
  EXPECT_EQ(gitea.requests().front().Path, "//api/v1/repos/acme/quillory/releases/latest");
}

TEST_F(SelfUpdate, SignatureMustBeForThisAssetAndThisRelease) {
  // The name for the platform these tests were not compiled for, so it is a real asset name that
  // must still be refused.
  const std::string other =
      std::string(kAsset) == "quillory_linux_amd64" ? "quillory_linux_arm64" : "quillory_linux_amd64";
  const std::string file = std::string("file:") + kAsset;
  const std::string announcement = "Actualizando de 1.4.0 a v1.5.0...\n";
  const std::string otherFile = "error verificando firma: la firma corresponde a otro archivo (";
  const std::string otherTag = "error verificando firma: la firma corresponde a otra versión (";
  // The comment is read as words parted by spaces or tabs. A word starting with "file:" or "tag:"
  // must match this asset or this tag exactly, and each repeated one must match too, so a right
  // word does not excuse a wrong one. A comment without such words is accepted, and "xfile:" or
  // "tagged:" do not count. "file: name" is refused because the word ends at the space and names
  // nothing, and "tag:1.5.0" because the tag is v1.5.0.
  const struct {
    std::string Comment;
    std::string Error;  // empty: accepted
  } kCases[] = {
      {"timestamp:1700000000\t" + file + "\thashed", ""},
      {"timestamp:1700000000 " + file + " version:1.5.0 tag:v1.5.0", ""},
      {" tag:v1.5.0\t\t" + file + "  ", ""},
      {"timestamp:1700000000", ""},
      {"", ""},
      {"signed by the release team, xfile:" + other + " tagged:v0.1.0", ""},
      {"timestamp:1700000000\tfile:" + other, otherFile + "file:" + other + ", se esperaba " + kAsset + ")"},
      {file + "x", otherFile + file + "x, se esperaba " + kAsset + ")"},
      {"file: " + std::string(kAsset), otherFile + "file:, se esperaba " + kAsset + ")"},
      {file + " file:" + other, otherFile + "file:" + other + ", se esperaba " + kAsset + ")"},
      {file + " tag:v1.4.1", otherTag + "tag:v1.4.1, se esperaba v1.5.0)"},
      {"tag:v1.5.0 tag:v1.3.0 " + file, otherTag + "tag:v1.3.0, se esperaba v1.5.0)"},
      {"tag:1.5.0", otherTag + "tag:1.5.0, se esperaba v1.5.0)"},
  };
  FakeGitea gitea;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Comment);
    // Accepted cases replace the executable, so the old bytes are put back for the refusals that
    // follow.
    testing::writeFile(target_, kOldBytes, 0755);
    gitea.clear();
    publish(gitea, kNewBytes, SignatureAlgorithm::Prehashed, c.Comment);
    out_.clear();
    Result<void> r = doUpdate(settings(gitea), *http_);
    if (c.Error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      expectReplaced(kNewBytes, 0755);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.Error);
    EXPECT_EQ(out_, announcement);
    expectUntouched();
  }
}

TEST_F(SelfUpdate, DownloadsPastTheirBoundFailAtOnceAndWriteNothing) {
  using testing::OversizedAnswer;
  using Kind = OversizedAnswer::Kind;
  constexpr std::size_t kAssetBound = std::size_t{1} << 20;
  const struct {
    const char* Name;
    bool Signature;  // the signature is oversized, not the asset
    Kind Answer;
    // Unused by the endless answers, which announce no length and can be stopped only by counting
    // what arrives. 4 GiB is 2 to the power 32, which would wrap to 0 in a 32-bit length and look
    // small enough.
    std::size_t Announced;
    std::string Error;  // after the address in quotes
    std::string Output;
  } kCases[] = {
      {"endless asset", false, Kind::Endless, 0, "answer body larger than 1048576 bytes",
       "Actualizando de 1.4.0 a v1.5.0...\n"},
      {"asset announced one byte too long", false, Kind::Announced, kAssetBound + 1,
       "answer body larger than 1048576 bytes", "Actualizando de 1.4.0 a v1.5.0...\n"},
      {"asset announced at 4 GiB", false, Kind::Announced, std::size_t{4} << 30,
       "answer body larger than 1048576 bytes", "Actualizando de 1.4.0 a v1.5.0...\n"},
      {"endless signature", true, Kind::Endless, 0, "answer body larger than 65536 bytes", ""},
      {"signature announced one byte too long", true, Kind::Announced, kMaxSignatureBytes + 1,
       "answer body larger than 65536 bytes", ""},
  };
  FakeGitea gitea;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    OversizedAnswer oversized(c.Answer, c.Announced);
    gitea.clear();
    publish(gitea, kNewBytes);
    // Just one of the two addresses leads to the oversized answer; the other stays on the fake
    // server, so the failure can come only from the download under test.
    const std::string oversizedURL = oversized.url(c.Signature ? "/big.minisig" : "/big");
    gitea.latestRelease(
        "acme", "quillory", "v1.5.0",
        {{kAsset, c.Signature ? gitea.url() + kAssetPath : oversizedURL},
         {std::string(kAsset) + ".minisig", c.Signature ? oversizedURL : gitea.url() + kSignaturePath}});
    UpdateSettings s = settings(gitea);
    s.MaxAssetBytes = kAssetBound;
    out_.clear();
    Result<void> r = doUpdate(s, *http_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string(c.Signature ? "error descargando firma: " : "error descargando asset: ") +
                                    "Get \"" + oversizedURL + "\": " + c.Error);
    EXPECT_EQ(out_, c.Output);
    // A transfer that was given up must not be tried again.
    EXPECT_EQ(oversized.requests(), 1u);
    // The transfer was given up, not read to the stand-in's end.
    EXPECT_FALSE(oversized.gaveUp()) << oversized.written() << " bytes were read";
    expectUntouched();
  }
}

// An asset whose answer ends before its announced length fails where the
// asset is applied, after the executable's link is read, and writes nothing.
TEST_F(SelfUpdate, AnAssetCutShortFailsWhileApplying) {
  FakeGitea gitea;
  for (bool linkReadable : {true, false}) {
    SCOPED_TRACE(linkReadable ? "link readable" : "link unreadable");
    // Announces 4096 bytes, sends 1024 and closes the connection.
    testing::OversizedAnswer cut(testing::OversizedAnswer::Kind::Announced, 4096);
    gitea.clear();
    publish(gitea, kNewBytes);
    gitea.latestRelease("acme", "quillory", "v1.5.0",
                        {{kAsset, cut.url("/cut")}, {std::string(kAsset) + ".minisig", gitea.url() + kSignaturePath}});
    UpdateSettings s = settings(gitea);
    if (!linkReadable) s.ExecutableLink = links_ / "missing";
    out_.clear();
    Result<void> r = doUpdate(s, *http_);
    ASSERT_FALSE(r);
    // The broken transfer is not reported as a download error: it surfaces while applying, and an
    // unreadable link is reported ahead of it.
    const std::string expected = linkReadable ? "error aplicando actualización: Get \"" + cut.url("/cut") + "\": "
                                              : "error aplicando actualización: readlink " + (links_ / "missing") +
                                                    ": no such file or directory";
    EXPECT_TRUE(r.error().text().starts_with(expected)) << r.error().text();
    EXPECT_EQ(out_, "Actualizando de 1.4.0 a v1.5.0...\n");
    expectUntouched();
  }
}

// The status decides before the body: an answer other than 200 is reported by
// its status, also when its body is cut short or passes the bound.
TEST_F(SelfUpdate, AStatusOtherThan200IsReportedWhateverItsBody) {
  using testing::OversizedAnswer;
  using Kind = OversizedAnswer::Kind;
  // Which of the three requests gets the broken answer; the other two are answered as usual.
  enum class Where { Release, Signature, Asset };
  const struct {
    const char* Name;
    Where At;
    Kind Answer;
    std::size_t Announced;
    int Status;
    std::string Error;
    std::string Output;
  } kCases[] = {
      {"release query cut short", Where::Release, Kind::Announced, 4096, 404, "gitea respondió con código 404", ""},
      {"release query endless", Where::Release, Kind::Endless, 0, 502, "gitea respondió con código 502", ""},
      {"release query announced too long", Where::Release, Kind::Announced, std::size_t{1} << 30, 500,
       "gitea respondió con código 500", ""},
      {"signature cut short", Where::Signature, Kind::Announced, 4096, 404, "error descargando firma: código 404", ""},
      {"signature endless", Where::Signature, Kind::Endless, 0, 403, "error descargando firma: código 403", ""},
      {"asset cut short", Where::Asset, Kind::Announced, 4096, 404, "error descargando asset: código 404",
       "Actualizando de 1.4.0 a v1.5.0...\n"},
      {"asset endless", Where::Asset, Kind::Endless, 0, 500, "error descargando asset: código 500",
       "Actualizando de 1.4.0 a v1.5.0...\n"},
  };
  FakeGitea gitea;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    OversizedAnswer broken(c.Answer, c.Announced, c.Status);
    gitea.clear();
    publish(gitea, kNewBytes);
    UpdateSettings s = settings(gitea);
    s.MaxAssetBytes = std::size_t{1} << 20;
    if (c.At == Where::Release) s.GiteaURL = broken.url("");
    if (c.At != Where::Release) {
      const bool signature = c.At == Where::Signature;
      gitea.latestRelease("acme", "quillory", "v1.5.0",
                          {{kAsset, signature ? gitea.url() + kAssetPath : broken.url("/asset")},
                           {std::string(kAsset) + ".minisig",
                            signature ? broken.url("/asset.minisig") : gitea.url() + kSignaturePath}});
    }
    out_.clear();
    Result<void> r = doUpdate(s, *http_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.Error);
    // Failures of the release query or the signature print nothing; those of the asset come after
    // the announcement.
    EXPECT_EQ(out_, c.Output);
    expectUntouched();
  }
}

TEST_F(SelfUpdate, DownloadsUpToTheirBoundAreWhole) {
  // The first line has 10 bytes, so the whole comes to exactly 4096.
  const std::string bytes = "#!/bin/sh\n" + std::string(4096 - 10, '#');
  FakeGitea gitea;
  publish(gitea, bytes);
  UpdateSettings s = settings(gitea);
  // Both bounds equal the size of what is served, so a bound is the largest size allowed and not
  // the first one refused. Together with the case announced one byte too long, this fixes the
  // limit from both sides.
  s.MaxAssetBytes = bytes.size();
  // Signed again only to measure it. publish() used the same bytes, algorithm and comment, so the
  // served signature has the same length.
  s.MaxSignatureBytes = testing::signMinisign(key_, bytes, SignatureAlgorithm::Prehashed).size();
  Result<void> r = doUpdate(s, *http_);
  ASSERT_TRUE(r) << r.error().text();
  expectReplaced(bytes, 0755);
}

TEST_F(SelfUpdate, ControlCharactersFromTheReleaseAreShownEscaped) {
  // A tag that would clear the screen, home the cursor and print a line of
  // its own, with a C1 control (U+009B, CSI) among them.
  const std::string tag = "v1.5.0-\x1b[2J\x1b[H\nActualizado exitosamente a v9.9.9\r\t\x7f\xc2\x9b\x01ñ";
  const std::string tagShown = "v1.5.0-\\x1b[2J\\x1b[H\\nActualizado exitosamente a v9.9.9\\r\\t\\x7f\\u009b\\x01ñ";
  FakeGitea gitea;
  publish(gitea, kNewBytes, SignatureAlgorithm::Prehashed, testing::kDefaultTrustedComment, tag);
  Result<void> r = doUpdate(settings(gitea), *http_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(out_, "Actualizando de 1.4.0 a " + tagShown + "...\nActualizado exitosamente a " + tagShown + "\n");
  expectReplaced(kNewBytes, 0755);

  // Errors quote text from the release too. In the first case the escape sequence sits before the
  // first number and spoils the version; in the second the version is fine, but the signature
  // names v1.5.0 while the tag has more after it.
  const struct {
    const char* Name;
    std::string Tag;
    std::string Comment;
    std::string Error;
  } kCases[] = {
      {"tag that is no version", "v\x1b[31m1.5.0\n", std::string(testing::kDefaultTrustedComment),
       "error comparando versiones: strconv.ParseInt: parsing \"\\x1b[31m1\": invalid syntax"},
      {"tag the signature does not name", "v1.5.0-\x1b]0;owned\x07", std::string("tag:v1.5.0 file:") + kAsset,
       "error verificando firma: la firma corresponde a otra versión (tag:v1.5.0, se esperaba "
       "v1.5.0-\\x1b]0;owned\\x07)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    // The successful update above has replaced the executable, and expectUntouched() compares with
    // the old bytes.
    testing::writeFile(target_, kOldBytes, 0755);
    gitea.clear();
    publish(gitea, kNewBytes, SignatureAlgorithm::Prehashed, c.Comment, c.Tag);
    Result<void> r = doUpdate(settings(gitea), *http_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.Error);
    expectUntouched();
  }

  // An address from the release quoted in an error.
  gitea.clear();
  publish(gitea, kNewBytes);
  // The scheme is one the transport refuses, so the address ends up in the error, where its
  // control characters must be escaped as well.
  gitea.latestRelease(
      "acme", "quillory", "v1.5.0",
      {{kAsset, "gopher://x/\x1b[2J\n"}, {std::string(kAsset) + ".minisig", gitea.url() + kSignaturePath}});
  r = doUpdate(settings(gitea), *http_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("error descargando asset: Get \"gopher://x/\\x1b[2J\\n\": "))
      << r.error().text();
  expectUntouched();
}

}  // namespace
}  // namespace quillory
