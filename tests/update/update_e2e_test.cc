// Runs `quillory update` as a process: the default build, and a copy built
// with release settings whose Gitea host (gitea.invalid) resolves nowhere, so
// that it reaches the stand-in only through HTTP_PROXY.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/fake_gitea.h"
#include "update/oversized_answer.h"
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

Outcome run(const std::string& program, std::vector<std::string> args, const std::string& proxy,
            std::map<std::string, std::string> env = {}) {
  ChildOptions options;
  options.Program = program;
  options.Args = std::move(args);
  options.Unset = kProxyVariables;
  options.Env = std::move(env);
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

// Release v1.5.0 (or the given tag) whose asset is the default build of the
// program, signed by the release copy's key; every address names the
// unresolvable host.
void publishDefaultBuild(FakeGitea& gitea, const std::string& bytes, const std::string& tag = "v1.5.0") {
  const std::string base = "http://gitea.invalid/attachments/";
  gitea.latestRelease("acme", "quillory", tag,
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
  EXPECT_EQ(testing::fileMode(program), 0755u);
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

const std::string kOldVersion = "1.4.0\n";
const std::string kNewVersion = "dev\n";

TEST(UpdateCommand, ASecondRunWhileTheDirectoryIsLockedFailsAtOnce) {
  FakeGitea gitea;
  publishDefaultBuild(gitea, testing::readFile(QUILLORY_BINARY));
  TempDir dir;
  const std::string program = installReleaseCopy(dir);
  const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  Outcome r = run(program, {"update"}, gitea.url());
  ::close(held);
  EXPECT_EQ(r.Out, "Actualizando de 1.4.0 a v1.5.0...\n");
  EXPECT_EQ(r.Err, "Error: error aplicando actualización: otra actualización ya está en curso en " + dir.path() + "\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(testing::listing(dir.path()), std::vector<std::string>{"quillory"});
  EXPECT_TRUE(testing::readFile(program) == testing::readFile(QUILLORY_RELEASE_COPY));
}

// Whichever way two runs at once meet, each either updates or is refused by
// the other's lock, and the directory ends with the new executable alone.
TEST(UpdateCommand, TwoRunsAtOnceLeaveOneWholeExecutable) {
  const std::string newBytes = testing::readFile(QUILLORY_BINARY);
  FakeGitea gitea;
  publishDefaultBuild(gitea, newBytes);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const std::string program = installReleaseCopy(dir);
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < 2; ++i) {
      ChildOptions options;
      options.Program = program;
      options.Args = {"update"};
      options.Unset = kProxyVariables;
      options.Env["HTTP_PROXY"] = gitea.url();
      children.push_back(std::make_unique<ChildProcess>(options));
      children.back()->closeStdin();
    }
    for (auto& child : children) {
      const std::string out = child->readRest(std::chrono::seconds(30));
      const std::optional<int> status = child->wait(std::chrono::seconds(30));
      const std::string err = child->stderrText();
      if (status == std::optional<int>(0)) {
        EXPECT_EQ(out, "Actualizando de 1.4.0 a v1.5.0...\nActualizado exitosamente a v1.5.0\n");
        EXPECT_EQ(err, "");
      } else {
        EXPECT_EQ(status, std::optional<int>(1));
        EXPECT_EQ(out, "Actualizando de 1.4.0 a v1.5.0...\n");
        EXPECT_EQ(err,
                  "Error: error aplicando actualización: otra actualización ya está en curso en " + dir.path() + "\n");
      }
    }
    EXPECT_EQ(testing::listing(dir.path()), std::vector<std::string>{"quillory"});
    EXPECT_TRUE(testing::readFile(program) == newBytes) << "the executable does not hold the release's bytes";
    EXPECT_EQ(run(program, {"version"}, "").Out, kNewVersion);
  }
}

TEST(UpdateCommand, DownloadsPastTheShippedBoundsFailAndWriteNothing) {
  using testing::OversizedAnswer;
  const struct {
    const char* Name;
    bool Signature;
    OversizedAnswer::Kind Answer;
    std::size_t Announced;
    std::string Error;
  } kCases[] = {
      {"asset one byte past 256 MiB", false, OversizedAnswer::Kind::Announced, (std::size_t{256} << 20) + 1,
       "Error: error descargando asset: Get \"%s\": answer body larger than 268435456 bytes\n"},
      {"endless signature", true, OversizedAnswer::Kind::Endless, 0,
       "Error: error descargando firma: Get \"%s\": answer body larger than 65536 bytes\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string bytes = testing::readFile(QUILLORY_BINARY);
    FakeGitea gitea;
    publishDefaultBuild(gitea, bytes);
    OversizedAnswer oversized(c.Answer, c.Announced);
    const std::string base = "http://gitea.invalid/attachments/";
    const std::string url = oversized.url("/big");
    gitea.latestRelease("acme", "quillory", "v1.5.0",
                        {{kAsset, c.Signature ? base + kAsset : url},
                         {std::string(kAsset) + ".minisig", c.Signature ? url : base + kAsset + ".minisig"}});
    TempDir dir;
    const std::string program = installReleaseCopy(dir);
    // The stand-in on 127.0.0.1 is reached directly, the rest through the proxy.
    Outcome r = run(program, {"update"}, gitea.url(), {{"NO_PROXY", "127.0.0.1"}});
    std::string error = c.Error;
    error.replace(error.find("%s"), 2, url);
    EXPECT_EQ(r.Err, error);
    EXPECT_EQ(r.Out, c.Signature ? "" : "Actualizando de 1.4.0 a v1.5.0...\n");
    EXPECT_EQ(r.Status, 1);
    EXPECT_FALSE(oversized.gaveUp()) << oversized.written() << " bytes were read";
    EXPECT_EQ(testing::listing(dir.path()), std::vector<std::string>{"quillory"});
    EXPECT_TRUE(testing::readFile(program) == testing::readFile(QUILLORY_RELEASE_COPY));
  }
}

TEST(UpdateCommand, ControlCharactersInTheTagAreShownEscaped) {
  const std::string bytes = testing::readFile(QUILLORY_BINARY);
  FakeGitea gitea;
  publishDefaultBuild(gitea, bytes, "v1.5.0-\x1b[2J\x1b[1;1H\nActualizado exitosamente a v9.9.9\x1b[8m");
  TempDir dir;
  const std::string program = installReleaseCopy(dir);
  Outcome r = run(program, {"update"}, gitea.url());
  const std::string shown = "v1.5.0-\\x1b[2J\\x1b[1;1H\\nActualizado exitosamente a v9.9.9\\x1b[8m";
  EXPECT_EQ(r.Out, "Actualizando de 1.4.0 a " + shown + "...\nActualizado exitosamente a " + shown + "\n");
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Status, 0);

  // The same tag refused by a signature made for another tag.
  gitea.file(std::string("/attachments/") + kAsset + ".minisig",
             testing::signMinisign(releaseKey(), bytes, testing::SignatureAlgorithm::Prehashed,
                                   std::string("file:") + kAsset + " tag:v1.5.0"));
  const std::string again = installReleaseCopy(dir);
  r = run(again, {"update"}, gitea.url());
  EXPECT_EQ(r.Out, "Actualizando de 1.4.0 a " + shown + "...\n");
  EXPECT_EQ(r.Err, "Error: error verificando firma: la firma corresponde a otra versión (tag:v1.5.0, se esperaba " +
                       shown + ")\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(testing::listing(dir.path()), std::vector<std::string>{"quillory"});
}

// Under strace, whose fault injection makes a chosen system call of the
// replacement fail, or kills the process as it makes it.
class UpdateUnderStrace : public ::testing::Test {
 public:
  static constexpr const char* kStrace = "/usr/bin/strace";
  // The calls' names on every architecture; "?" lets strace skip the names
  // an architecture lacks. Each name counts its own calls.
  static constexpr const char* kLink = "?link,?linkat";
  static constexpr const char* kRename = "?rename,?renameat,?renameat2";
  static constexpr const char* kUnlink = "?unlink,?unlinkat";
  static constexpr const char* kStat = "?stat,?newfstatat,?fstatat64,?statx";

  void SetUp() override {
    if (!std::filesystem::exists(kStrace)) GTEST_SKIP() << "strace is not installed";
    Outcome probe = run(kStrace, {"-o", "/dev/null", "/bin/true"}, "");
    if (probe.Status != 0) GTEST_SKIP() << "strace cannot trace here: " << probe.Err;
    publishDefaultBuild(gitea_, newBytes_);
  }

  // One update of a fresh copy with the given injections ("SET:ACTION"),
  // counting only the calls on the given file names (in the copy's directory,
  // or absolute) when there are any: the sanitizers' runtimes make calls of
  // their own.
  Outcome update(const std::vector<std::string>& injections, const std::vector<std::string>& names = {}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(entry);
    program_ = installReleaseCopy(dir_);
    std::string traced;
    // Quiet about paths too: strace says where /proc/self/exe leads for itself.
    std::vector<std::string> args = {
        "-f", "-e", "quiet=attach,personality,exit,path-resolution", "-o", "/dev/null", "-e", "signal=none"};
    for (const std::string& name : names) args.insert(args.end(), {"-P", name.front() == '/' ? name : path(name)});
    for (const std::string& injection : injections) {
      const std::string set = injection.substr(0, injection.find(':'));
      traced += (traced.empty() ? "" : ",") + set;
      args.insert(args.end(), {"-e", "inject=" + injection});
    }
    args.insert(args.end(), {"-e", "trace=" + traced, program_, "update"});
    // LeakSanitizer cannot work under ptrace; the runs without strace keep it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    return run(kStrace, args, gitea_.url(),
               {{"ASAN_OPTIONS", (asan != nullptr ? std::string(asan) + ":" : "") + "detect_leaks=0"}});
  }

  std::string path(const std::string& name) const { return dir_ / name; }
  std::string versionAtTarget() { return run(program_, {"version"}, "").Out; }

  const std::string newBytes_ = testing::readFile(QUILLORY_BINARY);
  const std::string oldBytes_ = testing::readFile(QUILLORY_RELEASE_COPY);
  FakeGitea gitea_;
  TempDir dir_;
  std::string program_;
};

// A kill at each step of the replacement leaves a whole executable at the
// target's path, the old one or the new one, and what the next run cleans up.
TEST_F(UpdateUnderStrace, AKillAtAnyStepLeavesAWholeExecutable) {
  const struct {
    const char* Name;
    std::string Injection;
    std::string On;  // the file name the counted calls use, if one
    std::vector<std::string> Left;
    bool Replaced;
  } kCases[] = {
      {"taking the lock", "flock:signal=SIGKILL", "", {"quillory"}, false},
      {"removing a stale new file", std::string(kUnlink) + ":signal=SIGKILL", ".quillory.new", {"quillory"}, false},
      {"syncing the new file", "fsync:signal=SIGKILL", "", {".quillory.new", "quillory"}, false},
      {"keeping the old executable", std::string(kLink) + ":signal=SIGKILL", "", {".quillory.new", "quillory"}, false},
      {"moving the new one over the target",
       std::string(kRename) + ":signal=SIGKILL",
       "",
       {".quillory.new", ".quillory.old", "quillory"},
       false},
      {"removing the old one",
       std::string(kUnlink) + ":signal=SIGKILL:when=2",
       ".quillory.old",
       {".quillory.old", "quillory"},
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    Outcome r = c.On.empty() ? update({c.Injection}) : update({c.Injection}, {c.On});
    EXPECT_EQ(r.Status, 128 + SIGKILL) << r.Err;
    EXPECT_EQ(r.Out, "Actualizando de 1.4.0 a v1.5.0...\n");
    EXPECT_EQ(testing::listing(dir_.path()), c.Left);
    EXPECT_TRUE(testing::readFile(program_) == (c.Replaced ? newBytes_ : oldBytes_));
    EXPECT_EQ(versionAtTarget(), c.Replaced ? kNewVersion : kOldVersion);
    // What is left is whole: the new file complete with the executable's
    // mode, the old one as it was.
    if (std::filesystem::exists(path(".quillory.new"))) {
      EXPECT_TRUE(testing::readFile(path(".quillory.new")) == newBytes_);
      EXPECT_EQ(testing::fileMode(path(".quillory.new")), 0755u);
    }
    if (std::filesystem::exists(path(".quillory.old"))) {
      EXPECT_TRUE(testing::readFile(path(".quillory.old")) == oldBytes_);
    }
    if (!c.Replaced) {
      Outcome next = run(program_, {"update"}, gitea_.url());
      EXPECT_EQ(next.Status, 0) << next.Err;
      EXPECT_EQ(testing::listing(dir_.path()), std::vector<std::string>{"quillory"});
      EXPECT_EQ(versionAtTarget(), kNewVersion);
    }
  }
}

// Each step of the replacement failing in turn, and a file system without
// hard links (where the new executable replaces the old one with no old file).
TEST_F(UpdateUnderStrace, EachFailedStepLeavesTheExecutableAndSaysWhy) {
  const std::string noLinks = std::string(kLink) + ":error=EPERM";
  const struct {
    const char* Name;
    std::vector<std::string> Injections;
    std::string Error;  // %d is the directory
    std::vector<std::string> Left;
    std::vector<std::string> On = {};  // the only files whose calls count, if any
  } kCases[] = {
      {"no hard links, all else well", {noLinks}, "", {"quillory"}},
      // As NFS answers a lock on a directory, which it cannot open for writing.
      {"a directory that cannot be locked", {"flock:error=EBADF"}, "", {"quillory"}},
      {"lock", {"flock:error=EIO"}, "flock %d: input/output error", {"quillory"}},
      // Both the running file and the file at its path out of reach.
      {"the executable's mode",
       {std::string(kStat) + ":error=EIO"},
       "stat %d/quillory: input/output error",
       {"quillory"},
       {"/proc/self/exe", "quillory"}},
      {"the new file's mode",
       {"fchmod:error=EPERM"},
       "chmod %d/.quillory.new: operation not permitted",
       {".quillory.new", "quillory"},
       {".quillory.new"}},
      {"sync", {"fsync:error=EIO"}, "sync %d/.quillory.new: input/output error", {".quillory.new", "quillory"}},
      {"keeping the old executable",
       {std::string(kLink) + ":error=EIO"},
       "link %d/quillory %d/.quillory.old: input/output error",
       {".quillory.new", "quillory"}},
      {"moving the new one",
       {std::string(kRename) + ":error=EIO"},
       "rename %d/.quillory.new %d/quillory: input/output error",
       {".quillory.new", "quillory"}},
      {"no hard links, moving the new one",
       {noLinks, std::string(kRename) + ":error=EIO"},
       "rename %d/.quillory.new %d/quillory: input/output error",
       {".quillory.new", "quillory"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    Outcome r = update(c.Injections, c.On);
    EXPECT_EQ(testing::listing(dir_.path()), c.Left);
    if (c.Error.empty()) {
      EXPECT_EQ(r.Status, 0) << r.Err;
      EXPECT_EQ(r.Out, "Actualizando de 1.4.0 a v1.5.0...\nActualizado exitosamente a v1.5.0\n");
      EXPECT_TRUE(testing::readFile(program_) == newBytes_);
      EXPECT_EQ(versionAtTarget(), kNewVersion);
      continue;
    }
    std::string error = "Error: error aplicando actualización: " + c.Error + "\n";
    for (std::size_t at; (at = error.find("%d")) != std::string::npos;) error.replace(at, 2, dir_.path());
    EXPECT_EQ(r.Err, error);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "Actualizando de 1.4.0 a v1.5.0...\n");
    EXPECT_TRUE(testing::readFile(program_) == oldBytes_);
    EXPECT_EQ(versionAtTarget(), kOldVersion);
  }
}

}  // namespace
}  // namespace quillory
